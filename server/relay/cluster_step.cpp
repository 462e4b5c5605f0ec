#include "server/relay/cluster_step.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/text_format.h"
#include "protocol/trace_writer.h"
#include "protocol/user_list.h"
#include "protocol/user_names.h"
#include "server/relay/conference_step.h"

namespace orvex {

namespace {

using step::Outgoing;

// Report: what a step across nodes prints and logs once the lock is gone.
struct Report {
  std::string lines;      // printed and logged
  std::string durations;  // printed (traces on or off) and logged
  std::vector<Outgoing> notices;

  void deliver(const ServerContext& srv) {
    step::writeAllOutgoing(notices);
    std::string text = lines + durations;
    if (text.empty()) return;
    srv.log(text);
    if (srv.tracePackets || !durations.empty()) writeAll(stdout, srv.tracePackets ? text : durations, true);
  }
};

Packet departureNotice(int32_t from, int32_t to, DepartureReason why) {
  Packet p = makePacket(END_CALL, from, to);
  markDeparture(p, why);
  return p;
}

// localStream: the connection of a client of this node, or null.
std::shared_ptr<RecordWriter> localStream(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock) {
  const int64_t local = srv.clientList->getClientID(id);
  return local == 0 ? nullptr : srv.clientList->getClientStream(local);
}

// failCall: a call between here and there can no longer be carried
// between the nodes: it ends at both ends, marked why.
void failCall(const ServerContext& srv, int32_t here, int32_t there, DepartureReason why, Report& report)
    ORVEX_EXCLUDES(srv.registryLock) {
  {
    MutexLock lock(srv.registryLock);
    if (!srv.connectionList->isCallRunning(here, there)) return;
    srv.connectionList->terminateConnection(here, there, report.durations);
    report.notices.push_back(Outgoing{departureNotice(there, here, why), localStream(srv, here)});
  }
  appendf(report.lines, "Call between client %d and client %d of another node ended: %s\n", here, there,
          departureText(why));
  if (why == DepartureReason::kRelayFault) ++srv.metrics->callsFailedAcrossNodes;
  srv.cluster->resetLegs(here, there);
  static_cast<void>(srv.cluster->send(there, NodeKind::kEndCall, departureNotice(here, there, why)));
}

// askHere: a caller elsewhere asks a client of this node.
void askHere(const ServerContext& srv, const Packet& question, Report& report) ORVEX_EXCLUDES(srv.registryLock) {
  const int32_t caller = getSrc(question);
  const int32_t callee = getDest(question);
  std::shared_ptr<RecordWriter> conn;
  {
    MutexLock lock(srv.registryLock);
    conn = localStream(srv, callee);
    const bool busy = srv.connectionList->isConnected(callee) != 0 || step::inConference(srv, callee);
    if (conn && (busy || srv.clientList->getClientCertificate(callee) == nullptr)) conn.reset();
    if (conn) srv.askedCallees->ask(callee, caller);
  }
  if (conn && conn->writeRecord(&question, sizeof question) > 0) return;
  if (conn) {
    MutexLock lock(srv.registryLock);
    srv.askedCallees->forget(callee, caller);
  }
  appendf(report.lines, "Call from client %d of another node refused: client %d is busy or not here\n", caller, callee);
  // As a refusal by the callee.
  static_cast<void>(srv.cluster->send(caller, NodeKind::kCallAnswer, makePacket(CALL, callee, caller)));
}

// answerHere: the answer of a callee elsewhere to a caller of this node.
void answerHere(const ServerContext& srv, const Packet& answer) ORVEX_EXCLUDES(srv.registryLock) {
  const int32_t callee = getSrc(answer);
  const int32_t caller = getDest(answer);
  std::shared_ptr<RecordWriter> conn;
  bool asked = false;
  {
    MutexLock lock(srv.registryLock);
    conn = localStream(srv, caller);
    asked = conn && srv.askedCallees->answer(callee, caller);
    if (asked && answer.status == 1) srv.connectionList->startConnection(caller, callee);
  }
  if (asked) {
    if (answer.status == 1) srv.cluster->resetLegs(caller, callee);
    static_cast<void>(conn->writeRecord(&answer, sizeof answer));
    return;
  }
  // Nobody here waits for it, but the callee's node took the call as
  // running: it ends there.
  if (answer.status == 1) {
    static_cast<void>(srv.cluster->send(callee, NodeKind::kEndCall,
                                        departureNotice(caller, callee, DepartureReason::kConnectionEnded)));
  }
}

void dataHere(const ServerContext& srv, const Packet& p, bool inSequence, Report& report)
    ORVEX_EXCLUDES(srv.registryLock) {
  const int32_t from = getSrc(p);
  const int32_t to = getDest(p);
  std::shared_ptr<RecordWriter> conn;
  {
    MutexLock lock(srv.registryLock);
    if (!srv.connectionList->isCallRunning(to, from)) return;  // ended here first
    conn = localStream(srv, to);
  }
  if (!inSequence) {
    failCall(srv, to, from, DepartureReason::kRelayFault, report);
    return;
  }
  if (conn && conn->writeRecord(&p, sizeof p) > 0) ++srv.metrics->packetsRelayed;
}

void endHere(const ServerContext& srv, const Packet& p) ORVEX_EXCLUDES(srv.registryLock) {
  const int32_t from = getSrc(p);
  const int32_t to = getDest(p);
  std::shared_ptr<RecordWriter> conn;
  {
    MutexLock lock(srv.registryLock);
    if (!srv.connectionList->isCallRunning(to, from)) return;
    // The sender's node printed the duration.
    std::string silent;
    srv.connectionList->terminateConnection(to, from, silent);
    conn = localStream(srv, to);
  }
  srv.cluster->resetLegs(to, from);
  if (conn) static_cast<void>(conn->writeRecord(&p, sizeof p));
}

}  // namespace

void handleNodeMessage(const ServerContext& srv, NodeKind kind, const Packet& p, bool inSequence) {
  if (srv.cluster == nullptr) return;
  Report report;
  switch (kind) {
    case NodeKind::kCallAsk:
      if (p.type == CALL_REQUEST) askHere(srv, p, report);
      break;
    case NodeKind::kCallAnswer:
      if (p.type == CALL) answerHere(srv, p);
      break;
    case NodeKind::kData:
      if (p.type == DATA) dataHere(srv, p, inSequence, report);
      break;
    case NodeKind::kEndCall:
      if (p.type == END_CALL) endHere(srv, p);
      break;
  }
  report.deliver(srv);
}

void endRemoteClient(const ServerContext& srv, int32_t id, DepartureReason why) {
  if (srv.cluster == nullptr) return;
  Report report;
  std::vector<int32_t> ended;
  {
    MutexLock lock(srv.registryLock);
    if (srv.clientList->getClientID(id) != 0) return;  // a client of this node holds it now
    for (const int32_t local : srv.connectionList->endCallsOf(id, report.durations)) {
      report.notices.push_back(Outgoing{departureNotice(id, local, why), localStream(srv, local)});
      ended.push_back(local);
    }
    for (const int32_t caller : srv.askedCallees->forgetClient(id)) {
      report.notices.push_back(Outgoing{makePacket(CALL, id, caller), localStream(srv, caller)});
    }
  }
  for (const int32_t local : ended) {
    appendf(report.lines, "Call between client %d and client %d of another node ended: %s\n", local, id,
            departureText(why));
    srv.cluster->resetLegs(local, id);
  }
  report.deliver(srv);
}

namespace step {

bool heldElsewhere(const ServerContext& srv, int32_t id) {
  if (srv.cluster == nullptr || srv.clientList->getClientID(id) != 0) return false;
  return srv.cluster->registry().holder(id) == IdHolder::kOtherNode;
}

Packet callQuestion(const Packet& call, const std::string& callerName) {
  // src and dest as the caller wrote them.
  Packet question = makePacket(CALL_REQUEST, getSrc(call), getDest(call), 1);
  // The caller's payload travels with the question (for instance an offer
  // the callee may answer), and beside it the name of the certificate the
  // server verified for the caller, in its place whatever the caller wrote
  // there.
  std::memcpy(question.payload, call.payload, sizeof question.payload);
  clearCallerName(question);
  putCallerName(question, callerName);
  return question;
}

bool callAcross(Step& st) {
  if (st.srv.cluster == nullptr) return false;
  const int32_t callee = getDest(st.work);
  std::string callerName;
  {
    MutexLock lock(st.srv.registryLock);
    if (st.sender == 0 || !heldElsewhere(st.srv, callee)) return false;
    if (inConference(st.srv, st.sender)) {
      st.logText += "client or ssl or cert is 0\n";
      refuse(st);
      return true;
    }
    callerName = st.srv.clientList->getClientName(st.sender);
    st.srv.askedCallees->ask(callee, st.sender);
  }
  appendf(st.out, "\n\tServer asking client %x of another node for call receiving\n", static_cast<unsigned>(callee));
  if (st.srv.cluster->send(callee, NodeKind::kCallAsk, callQuestion(st.work, callerName))) {
    st.sendReply = false;
    return true;
  }
  {
    MutexLock lock(st.srv.registryLock);
    st.srv.askedCallees->forget(callee, st.sender);
  }
  appendf(st.logText, "Call to client %d refused: its node cannot be reached\n", callee);
  refuse(st);
  return true;
}

bool answerAcross(Step& st) {
  if (st.srv.cluster == nullptr) return false;
  const Packet& p = st.work;
  const int32_t caller = getDest(p);
  bool accepted = false;
  {
    MutexLock lock(st.srv.registryLock);
    if (st.sender == 0 || !heldElsewhere(st.srv, caller)) return false;
    if (!st.srv.askedCallees->answer(st.sender, caller)) {
      refuse(st);
      return true;
    }
    if (p.status == 1) {
      st.srv.connectionList->startConnection(st.sender, caller);
      accepted = true;
    }
  }
  if (accepted) st.srv.cluster->resetLegs(st.sender, caller);
  Packet answer = st.work;
  answer.type = CALL;
  if (st.srv.cluster->send(caller, NodeKind::kCallAnswer, answer)) {
    st.sendReply = false;
    return true;
  }
  if (accepted) {
    MutexLock lock(st.srv.registryLock);
    std::string silent;
    st.srv.connectionList->terminateConnection(st.sender, caller, silent);
  }
  appendf(st.logText, "Answer to client %d refused: its node cannot be reached\n", caller);
  refuse(st);
  return true;
}

bool relayAcross(Step& st, bool endsCall) {
  if (st.srv.cluster == nullptr || st.routed) return false;
  const int32_t other = getDest(st.work);
  std::string duration;
  {
    MutexLock lock(st.srv.registryLock);
    if (st.sender == 0 || !heldElsewhere(st.srv, other)) return false;
    if (!st.srv.connectionList->isCallRunning(st.sender, other)) {
      appendf(st.out, "No call between %d and %d\n", st.sender, other);
      refuse(st);
      return true;
    }
    if (endsCall) st.srv.connectionList->terminateConnection(st.sender, other, duration);
  }
  (st.srv.tracePackets ? st.out : st.calls) += duration;
  st.logText += duration;
  st.sendReply = false;
  Packet p;
  std::memcpy(&p, st.readBuf, sizeof p);
  if (endsCall) st.srv.cluster->resetLegs(st.sender, other);
  if (st.srv.cluster->send(other, endsCall ? NodeKind::kEndCall : NodeKind::kData, p)) {
    ++st.srv.metrics->packetsRelayed;
    return true;
  }
  if (endsCall) return true;  // ended here; the other node's watch ends it there
  // A packet that cannot leave is a gap in the call: it ends, with a reason.
  Report report;
  failCall(st.srv, st.sender, other, DepartureReason::kRelayFault, report);
  report.deliver(st.srv);
  return true;
}

bool listAcross(Step& st) {
  if (st.srv.cluster == nullptr || st.sender == 0) return false;
  const bool withNames = asksForNames(st.work);
  std::vector<int32_t> ids;
  std::vector<std::pair<int32_t, std::string>> names;
  for (ListedUser& u : st.srv.cluster->registry().users()) {
    if (u.id == st.sender) continue;
    ids.push_back(u.id);
    if (withNames) names.emplace_back(u.id, std::move(u.name));
  }
  if (st.srv.tracePackets) appendf(st.out, "\n\tClient List: %zu clients of the cluster\n", ids.size());
  std::vector<Packet> reply = idListPackets(ids, st.srv.serverId, getSrc(st.work), withNames);
  if (withNames) {
    for (const Packet& p : namePackets(names, st.srv.serverId, getSrc(st.work))) reply.push_back(p);
  }
  st.work = reply.front();
  st.follow.assign(reply.begin() + 1, reply.end());
  return true;
}

}  // namespace step
}  // namespace orvex
