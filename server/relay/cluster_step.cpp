#include "server/relay/cluster_step.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/text_format.h"
#include "protocol/trace_writer.h"
#include "protocol/user_list.h"
#include "protocol/user_names.h"
#include "server/config/limits.h"
#include "server/relay/cluster_conferences.h"
#include "server/relay/conference_step.h"

namespace orvex {

namespace {

using step::Outgoing;

// What a node's delivery thread writes to a client of this node: the thread
// serves a quarter of the node's clients, so a client that takes nothing for
// kNodeDeliveryStall is cut off, not waited for.
constexpr int kNodeDeliveryMs = static_cast<int>(kNodeDeliveryStall.count());

bool writeFromNode(RecordWriter& conn, const Packet& p) {
  return conn.writeRecordWithin(&p, sizeof p, kNodeDeliveryMs) > 0;
}

// Report: what a step across nodes writes, prints and logs once the lock
// is gone.
struct Report {
  std::string lines;      // logged, and printed with the packet traces
  std::string durations;  // call durations and conference lines: printed and logged either way
  std::vector<Outgoing> notices;

  void deliver(const ServerContext& srv) {
    step::writeAllOutgoing(notices, kNodeDeliveryMs);
    std::string text = lines + durations;
    if (text.empty()) return;
    srv.log(text);
    if (srv.tracePackets || !durations.empty()) writeAll(stdout, srv.tracePackets ? text : durations, true);
  }
};

// localStream: the connection of a client of this node, or null.
std::shared_ptr<RecordWriter> localStream(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock) {
  const int64_t local = srv.clientList->getClientID(id);
  if (local == 0 || step::isStandIn(srv, id)) return nullptr;
  return srv.clientList->getClientStream(local);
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
  if (conn && writeFromNode(*conn, question)) return;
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
    static_cast<void>(writeFromNode(*conn, answer));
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
  if (conn && writeFromNode(*conn, p)) ++srv.metrics->packetsRelayed;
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
  if (conn) static_cast<void>(writeFromNode(*conn, p));
}

// endsMembership: a packet from a conference's home that tells member
// `to` its conference is over for it.
bool endsMembership(const Packet& p, int32_t to) {
  if (p.type != CONF_MEMBERS) return false;
  const auto event = static_cast<MembersEvent>(p.payload[kMembersEventOffset]);
  return event == MembersEvent::kEnded ||
         (event == MembersEvent::kLeft && loadBe32(p.payload + kMembersSubjectOffset) == to);
}

// deliverHere: a conference's home writes to a client of this node. An
// invitation makes that node the client's home, unless the client cannot
// take it: then the home hears a decline in the client's name.
void deliverHere(const ServerContext& srv, const Packet& p, const std::string& from, int32_t to)
    ORVEX_EXCLUDES(srv.registryLock) {
  Packet out = p;
  // The home's own word (src its server id) is this server's to the client.
  if (srv.cluster->registry().holder(getSrc(p)) == IdHolder::kNone) setSrc(out, srv.serverId);
  std::shared_ptr<RecordWriter> conn;
  std::optional<InviteFailure> decline;
  {
    MutexLock lock(srv.registryLock);
    conn = localStream(srv, to);
    if (!conn) return;
    ClusterConferences& cc = *srv.clusterConferences;
    const std::string home = cc.homeOf(to);
    const bool invitation = p.type == CONF_INVITE && p.status == 1;
    if (invitation && (home.empty() || home != from)) {
      if (srv.connectionList->isConnected(to) != 0 || !home.empty() || srv.conferenceList->busy(to)) {
        decline = InviteFailure::kBusy;
      } else if ((srv.clientList->features(to) & kFeatureConferences) == 0) {
        decline = InviteFailure::kRefused;
      } else {
        cc.setHome(to, from);
      }
    } else if (home.empty() && (p.type == CONF_MEMBERS &&
                                p.payload[kMembersEventOffset] == static_cast<uint8_t>(MembersEvent::kCreated))) {
      // The other end of a call across nodes, made a founder.
      cc.setHome(to, from);
      cc.setJoined(to);
    } else if (home != from) {
      return;  // not from the home of its conference
    } else if (endsMembership(p, to)) {
      cc.clearHome(to);
    }
    if (p.type == CONF_MEMBERS) {
      if (const auto m = readMembers(p)) cc.noteConference(to, m->conference, m->identity);
    } else if (p.type == CONF_INVITE && p.status == 1) {
      const Invite inv = readInvite(p);
      cc.noteConference(to, inv.conference, inv.identity);
    }
  }
  if (decline) {
    Packet answer = p;
    setSrc(answer, to);
    setDest(answer, getSrc(p));
    answer.status = 0;
    std::memset(answer.payload + kConfIdentityOffset, 0, sizeof answer.payload - kConfIdentityOffset);
    answer.payload[kConfReasonOffset] = static_cast<uint8_t>(*decline);
    static_cast<void>(srv.cluster->sendToNode(from, NodeKind::kConfUp, answer, to));
    return;
  }
  static_cast<void>(writeFromNode(*conn, out));
}

// dropStandIn: a member of another node is no longer in a conference
// here: its stand-in goes; a member that leaves is told to the others.
void dropStandIn(const ServerContext& srv, const std::shared_ptr<ServletContext>& ctx, DepartureReason why)
    ORVEX_EXCLUDES(srv.registryLock) {
  Report report;
  {
    MutexLock lock(srv.registryLock);
    for (const int32_t gone : srv.clientList->removeConnection(ctx->self.get())) {
      step::departConferences(srv, gone, why, report.notices, report.durations);
    }
  }
  report.deliver(srv);
}

// upHere: a member of another node speaks in its conference here, through
// its stand-in; once it is in none, the stand-in goes.
void upHere(const ServerContext& srv, const Packet& p) ORVEX_EXCLUDES(srv.registryLock) {
  const int32_t member = getSrc(p);
  std::shared_ptr<ServletContext> ctx;
  {
    MutexLock lock(srv.registryLock);
    ctx = srv.clusterConferences->proxy(member);
  }
  if (!ctx || !isConferenceType(p.type)) return;
  static_cast<void>(handlePacket(srv, *ctx, reinterpret_cast<const uint8_t*>(&p), sizeof p));
  {
    MutexLock lock(srv.registryLock);
    if (srv.conferenceList->busy(member)) return;
    ctx = srv.clusterConferences->takeProxy(member);
  }
  if (ctx) dropStandIn(srv, ctx, DepartureReason::kOther);
}

// goneHere: a member of another node has lost its connection there.
void goneHere(const ServerContext& srv, const Packet& p) ORVEX_EXCLUDES(srv.registryLock) {
  std::shared_ptr<ServletContext> ctx;
  {
    MutexLock lock(srv.registryLock);
    ctx = srv.clusterConferences->takeProxy(getSrc(p));
  }
  // The member's node sends its departure's reason; a byte that names none
  // is an ended connection.
  DepartureReason why = departureOf(p.status);
  if (why == DepartureReason::kOther) why = DepartureReason::kConnectionEnded;
  if (ctx) dropStandIn(srv, ctx, why);
}

}  // namespace

void handleNodeMessage(const ServerContext& srv, const NodeMessageIn& in) {
  if (srv.cluster == nullptr) return;
  const Packet& p = in.packet;
  const std::string& from = in.from;
  const bool inSequence = in.inSequence;
  Report report;
  switch (in.kind) {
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
    case NodeKind::kConfDeliver:
      if (srv.clusterConferences != nullptr) deliverHere(srv, p, from, in.recipient);
      break;
    case NodeKind::kConfUp:
      if (srv.clusterConferences != nullptr) upHere(srv, p);
      break;
    case NodeKind::kConfGone:
      if (srv.clusterConferences != nullptr) goneHere(srv, p);
      break;
  }
  report.deliver(srv);
}

void endRemoteHome(const ServerContext& srv, const std::string& node) {
  if (srv.clusterConferences == nullptr) return;
  Report report;
  {
    MutexLock lock(srv.registryLock);
    for (const ClusterConferences::HomeGone& g : srv.clusterConferences->takeHomesAt(node)) {
      // As the home would have said it: the conference is over.
      Members m;
      m.conference = g.conference;
      m.identity = g.identity;
      m.event = MembersEvent::kEnded;
      m.subject = g.id;
      m.members = {g.id};
      report.notices.push_back(Outgoing{membersPacket(srv.serverId, g.id, m), localStream(srv, g.id)});
      appendf(report.durations, "Conference %u of client %d ended: its node %s is gone\n", g.conference, g.id,
              node.c_str());
    }
  }
  report.deliver(srv);
}

void endRemoteClient(const ServerContext& srv, int32_t id, DepartureReason why) {
  if (srv.cluster == nullptr) return;
  Report report;
  std::vector<int32_t> ended;
  std::shared_ptr<ServletContext> standIn;
  {
    MutexLock lock(srv.registryLock);
    if (srv.clusterConferences != nullptr) standIn = srv.clusterConferences->takeProxy(id);
  }
  // Its conferences here go on without it.
  if (standIn) dropStandIn(srv, standIn, why);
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

bool sendUp(Step& st) {
  if (st.srv.clusterConferences == nullptr || st.sender == 0 || !isConferenceType(st.work.type)) return false;
  std::string home;
  {
    MutexLock lock(st.srv.registryLock);
    ClusterConferences& cc = *st.srv.clusterConferences;
    bool joined = false;
    home = cc.homeOf(st.sender, &joined);
    if (home.empty()) return false;
    if (st.work.type == CONF_LEAVE) {
      cc.clearHome(st.sender);
    } else if (st.work.type == CONF_INVITE && !joined) {
      // An invitee's answer: a member from now on, or nothing.
      if (st.work.status == 1) {
        cc.setJoined(st.sender);
      } else {
        cc.clearHome(st.sender);
      }
    }
  }
  Packet p;
  std::memcpy(&p, st.readBuf, sizeof p);
  st.sendReply = false;
  if (!st.srv.cluster->sendToNode(home, NodeKind::kConfUp, p, st.sender)) {
    appendf(st.logText, "Conference packet of client %d dropped: its conference's node cannot be reached\n", st.sender);
  }
  return true;
}

bool heldElsewhere(const ServerContext& srv, int32_t id) {
  if (srv.cluster == nullptr) return false;
  if (srv.clientList->getClientID(id) != 0 && !isStandIn(srv, id)) return false;
  return srv.cluster->registry().holder(id) == IdHolder::kOtherNode;
}

bool isStandIn(const ServerContext& srv, int32_t id) {
  return srv.clusterConferences != nullptr && srv.clusterConferences->proxy(id) != nullptr;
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
