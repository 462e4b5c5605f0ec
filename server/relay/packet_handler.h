// The servlet's packet step, apart from sockets and from the server object:
// one record in, its replies, questions and relays out through RecordWriter
// objects. The servlet's read loop (SSLServer::Servlet) calls it for every
// record it reads; tests and the fuzz target call it with fake connections
// and registries of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/conference_wire.h"
#include "protocol/departure.h"
#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"
#include "server/config/server_config.h"
#include "server/relay/asked_callees.h"
#include "server/relay/client_list.h"
#include "server/relay/cluster_port.h"
#include "server/relay/conference_list.h"
#include "server/relay/connection_list.h"
#include "server/relay/metrics.h"
#include "server/tls/record_writer.h"

namespace orvex {

class ClusterConferences;

// LogSink: takes the log lines of one packet step as one block of text.
using LogSink = std::function<void(const std::string& text)>;

// CrlSource: the DER encodings of the CRLs in use (protocol/crl_packets.h),
// as the TLS context in use was built with them; null or empty without a
// CRL file. Called for each CRL request, on the servlet's thread.
using CrlSource = std::function<std::shared_ptr<const std::string>()>;

// ServerContext: the part of the server that the packet step uses, the same
// for every servlet. The registries are not owned (none is null); they are
// used only under registryLock, and outlive every servlet that holds the
// context.
struct ServerContext {
  Mutex& registryLock;
  ClientList* clientList ORVEX_PT_GUARDED_BY(registryLock);
  ConnectionList* connectionList ORVEX_PT_GUARDED_BY(registryLock);
  AskedCallees* askedCallees ORVEX_PT_GUARDED_BY(registryLock);
  ConferenceList* conferenceList ORVEX_PT_GUARDED_BY(registryLock);
  LogSink log;             // the server's log
  int32_t serverId;        // written into src of the server's replies, host order
  ServerMetrics* metrics;  // counters only (atomics); not owned
  bool tracePackets;       // false: only call durations of the relay path printed
  // maxPerCertificate: registrations at once with one client certificate.
  int maxPerCertificate = kMaxPerCertificate;
  // maxConference: members of one conference and invitations to it
  // outstanding, together (ORVEX_MAX_CONFERENCE).
  int maxConference = kMaxConference;
  CrlSource crls{};  // unset: the server has no CRLs to hand out
  // cluster: the other nodes of the cluster (server/relay/cluster_port.h);
  // null for a single server. Not owned; it outlives every servlet.
  ClusterPort* cluster = nullptr;
  // clusterConferences: conferences across the nodes (cluster_conferences.h);
  // null for a single server, used under registryLock.
  ClusterConferences* clusterConferences ORVEX_PT_GUARDED_BY(registryLock) = nullptr;
};

// RelayRoute: the last DATA relay that passed every check under the lock:
// this servlet's sender id, the receiver, and the receiver's connection. It
// holds while neither registry has changed since (their versions), so the
// next DATA with the same src and dest goes without the lock. The
// connection is held weakly: a receiver that has gone is not kept open.
struct RelayRoute {
  uint64_t clientsVersion = 0;
  uint64_t callsVersion = 0;
  int32_t srcField = 0;  // src and dest as on the wire
  int32_t destField = 0;
  int32_t sender = 0;  // 0: no route
  int32_t receiver = 0;
  std::weak_ptr<RecordWriter> conn;
};

// FrameRoute: as RelayRoute, for the CONF_FRAME fan-out: the sender's
// conference and the connections of its other members, as the last frame
// that passed the checks under the lock found them. It holds while neither
// the client registry nor the conference registry has changed since, so
// the next frame with the same src and dest goes without the lock and
// without an allocation.
struct FrameRoute {
  uint64_t clientsVersion = 0;
  uint64_t conferencesVersion = 0;
  int32_t srcField = 0;  // src and dest as on the wire
  int32_t destField = 0;
  int32_t sender = 0;  // 0: no route
  std::size_t receivers = 0;
  std::array<std::weak_ptr<RecordWriter>, kMaxConferenceMembers - 1> conns;
};

// ServletContext: what one servlet keeps between packets.
struct ServletContext {
  std::shared_ptr<RecordWriter> self;  // this servlet's own connection
  X509Ptr peerCertificate;             // from ShowCerts; stored with each registration
  // peerName: peerCertificate's common name, taken at the connection's first
  // registration and kept for the others (a certificate does not change
  // within a connection).
  std::optional<std::string> peerName;
  int failedReads = 0;  // ends the servlet when above kMaxFailedReads
  // departure: why the connection ended, for the END_CALL that endServlet
  // sends the other end of each of its calls.
  DepartureReason departure = DepartureReason::kConnectionEnded;
  // othersWriteMs: how long a write of this servlet's conference steps to
  // another client's connection may wait (RecordWriter::writeRecordWithin);
  // -1, a servlet's own, waits as long as it takes: the sender waits and
  // nothing is dropped. A stand-in's steps run on a node's delivery thread,
  // which may not wait on one client.
  int othersWriteMs = -1;
  RelayRoute route;
  FrameRoute frameRoute;
  // traceBatch: when set, each packet's traces are appended here instead of
  // being written at once; the owner writes them (in order, before anything
  // else of this connection reaches standard output).
  std::string* traceBatch = nullptr;
};

// kMaxFailedReads: the servlet ends once failedReads exceeds this.
constexpr int kMaxFailedReads = 4;

enum class StepResult {
  kContinue,  // read the next record
  kEnd,       // the servlet ends (after TERMINATE)
};

// REGISTER: a connection holds at most one id, and at most
// srv.maxPerCertificate connections hold one with the same certificate; a
// REGISTER beyond either gets the refusal of a full registry and a log line.
//
// The conference types (protocol/conference_wire.h) are handled as
// server/relay/conference_step.h says: they take the lock the same way, and
// a CONF_FRAME on a standing FrameRoute takes none.
//
// handlePacket: handles one record of n bytes (1 to 1024; more is cut to
// 1024, missing bytes count as 0) received on ctx.self. Writes the reply to
// ctx.self and questions, answers and relays to other registered
// connections; takes srv.registryLock for each registry step and never holds
// it while writing; writes the packet's traces to standard output in one
// write and its log lines to srv.log. Sets ctx.failedReads to 0, or above
// kMaxFailedReads for TERMINATE.
[[nodiscard]] StepResult handlePacket(const ServerContext& srv, ServletContext& ctx, const uint8_t* bytes,
                                      std::size_t n) ORVEX_EXCLUDES(srv.registryLock);

// endServlet: ends every registration made on ctx.self (under the lock):
// the ids are free again, their calls end (durations printed and logged),
// the other end of each such call gets END_CALL from the departed id,
// marked with ctx.departure (protocol/departure.h), and
// a caller still waiting for a departed callee's answer gets a refusal
// (CALL, status 0) from it. A member leaves its conference (the others get
// CONF_MEMBERS kLeft with ctx.departure), an invitation it was to answer
// fails as kUnavailable to its inviter, and the answers to those it made
// are told to nobody. Those writes happen after the lock is released.
// Releases the peer certificate. The caller then closes the connection.
void endServlet(const ServerContext& srv, ServletContext& ctx) ORVEX_EXCLUDES(srv.registryLock);

}  // namespace orvex
