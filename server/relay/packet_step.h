// The inside of the packet step (packet_handler.h), shared by the files
// that handle its message types: the buffers and outputs of one packet, and
// the checks every handler makes of a sender and an addressee. Not for use
// outside server/relay: handlePacket and endServlet are the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/thread_annotations.h"
#include "server/relay/packet_handler.h"
#include "server/tls/record_writer.h"

namespace orvex::step {

// Step: the buffers and outputs of handling one packet.
struct Step {
  const ServerContext& srv;
  ServletContext& ctx;
  uint8_t readBuf[kPacketSize];  // the record as received, zero-filled
  std::size_t bytesRead;
  Packet work;  // the copy that becomes the reply
  uint8_t reply[kPacketSize];
  bool replyIsText = false;
  bool sendReply = true;
  bool routed = false;         // sender and receiver from ctx.route
  bool frameRouted = false;    // sender and receivers from ctx.frameRoute
  int32_t sender = 0;          // accepted sender id, or 0
  std::string ownOut;          // traces, one write after the step
  std::string& out;            // ownOut, or the servlet's batch (ctx.traceBatch)
  std::string logText;         // log lines, one write after the step
  std::vector<Packet> follow;  // packets of the same reply after the first (names, CRLs)
  std::string calls;           // call and conference lines when packets are not traced

  // The traces of a step (two 100-byte dumps and a few lines) fit in this
  // much without the string growing several times over.
  Step(const ServerContext& s, ServletContext& c)
      : srv(s), ctx(c), out(c.traceBatch != nullptr && s.tracePackets ? *c.traceBatch : ownOut) {
    if (s.tracePackets && &out == &ownOut) ownOut.reserve(2048);
  }
};

// Outgoing: a packet for another connection, collected under the lock and
// written after it is released.
struct Outgoing {
  Packet packet;
  std::shared_ptr<RecordWriter> to;  // null: nobody to tell
};

// writeAllOutgoing: each packet to its connection, in order (the lock not
// held), each waiting up to waitMs (RecordWriter::writeRecordWithin).
void writeAllOutgoing(const std::vector<Outgoing>& outgoing, int waitMs = -1);

// refuse: turns st.work into the refusal of the packet received.
void refuse(Step& st);

// dumpRead: the record as received, into the traces (with traces on).
void dumpRead(Step& st);

// registeredSender: the id that src names when it is registered on this
// servlet's own connection, else 0.
int64_t registeredSender(const Step& st) ORVEX_REQUIRES(st.srv.registryLock);

// Addressee: the client that a packet's dest names, as the registry knows it.
struct Addressee {
  int64_t id = 0;                      // 0: not registered
  std::shared_ptr<RecordWriter> conn;  // set only when the packet may go there
  std::string reason;                  // why not, when there is a text for it
};

enum class Need { kConnection, kConnectionAndCertificate };

// findAddressee: the one check of another client before the server writes
// to it: the sender is accepted, dest is registered, has a connection and,
// where asked, a certificate on record. Taking hold of the connection here,
// under the lock, keeps it alive for the write that follows.
Addressee findAddressee(const Step& st, Need need) ORVEX_REQUIRES(st.srv.registryLock);

// shownName: a certificate's name for a log line, gated and whole.
std::string shownName(const std::string& name);

}  // namespace orvex::step
