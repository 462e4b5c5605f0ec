// The packet step's paths across the nodes of a cluster: a CALL, its
// answer, DATA and END_CALL whose other end is a client of another node,
// and what another node sends here (ClusterPort, cluster_port.h).
//
// The rules are the single server's, checked at both ends: only a callee
// that was asked answers, and only once; busy ends; only the two ends of a
// running call exchange DATA and END_CALL. Each node records a call between
// one of its clients and a client elsewhere in its own ConnectionList, from
// the answer on. The node whose client hung up (or whose client's
// departure ended the call) prints and logs the duration; the other ends
// its record silently, so a call's duration appears once.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/departure.h"
#include "protocol/packet.h"
#include "protocol/thread_annotations.h"
#include "server/relay/cluster_port.h"
#include "server/relay/packet_step.h"

namespace orvex {

// handleNodeMessage: a packet from another node, in the order that node
// sent them. inSequence is false for DATA after a gap or a repeat in its
// leg's numbering: that call then ends at both ends, with one clear line.
// NodeMessageIn: what arrived: the kind, the packet, whether DATA came in
// its leg's order, the node it came from, and for kConfDeliver the client
// it is for.
struct NodeMessageIn {
  NodeKind kind;
  const Packet& packet;
  bool inSequence;
  const std::string& from;
  int32_t recipient;
};
void handleNodeMessage(const ServerContext& srv, const NodeMessageIn& in) ORVEX_EXCLUDES(srv.registryLock);

// endRemoteClient: id, which a client of another node held, is free (that
// node freed it or died): its calls with clients here end, the ends here
// get END_CALL marked with why, and callers here that waited for its
// answer get a refusal. Durations are printed and logged here.
void endRemoteClient(const ServerContext& srv, int32_t id, DepartureReason why) ORVEX_EXCLUDES(srv.registryLock);

// endRemoteHome: node, gone, held conferences that clients here were in:
// each of them hears its conference end.
void endRemoteHome(const ServerContext& srv, const std::string& node) ORVEX_EXCLUDES(srv.registryLock);

namespace step {

// heldElsewhere: id is no client of this node, and a client of another
// node of the cluster holds it.
bool heldElsewhere(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock);
// isStandIn: id is registered here as the stand-in of a conference member
// of another node (cluster_conferences.h).
bool isStandIn(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock);

// sendUp: a conference packet of a client whose conference is at another
// node goes there; true when it went (or could not: it is never handled
// here).
bool sendUp(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// callAcross / answerAcross / relayAcross: a CALL, a CALL_REQUEST answer,
// or a DATA or END_CALL whose other end is a client of another node. True
// when the step is done (passed on or refused); false when the other end
// is no client elsewhere, for the single server's path.
bool callAcross(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);
bool answerAcross(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);
bool relayAcross(Step& st, bool endsCall) ORVEX_EXCLUDES(st.srv.registryLock);

// listAcross: the USER_LIST reply of a node: every client of the cluster
// but the asker, from this node's mirror of the claims, over as many
// packets as the ids take, the names after them when asked. False for a
// single server.
bool listAcross(Step& st);

// callQuestion: the CALL_REQUEST put to a callee for call, with the name
// of the certificate the caller's server verified in its place.
Packet callQuestion(const Packet& call, const std::string& callerName);

}  // namespace step
}  // namespace orvex
