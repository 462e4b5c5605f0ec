#include "server/relay/packet_handler.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/cert_names.h"
#include "protocol/crl_packets.h"
#include "protocol/departure.h"
#include "protocol/foreign_text.h"
#include "protocol/packet.h"
#include "protocol/text_format.h"
#include "protocol/trace_writer.h"
#include "protocol/user_list.h"
#include "protocol/user_names.h"
#include "server/relay/cluster_conferences.h"
#include "server/relay/cluster_step.h"
#include "server/relay/conference_step.h"
#include "server/relay/packet_step.h"
#include "server/tls/cert_facts.h"

namespace orvex {

namespace {

constexpr char kRegistered[] = "New User Registered";
constexpr char kRegistrationFailed[] = "New User Registration Failed";
constexpr char kTerminate[] = "Terminate Session\n\n";
constexpr std::size_t kDumpBytes = 100;

using step::Addressee;
using step::dumpRead;
using step::findAddressee;
using step::Need;
using step::Outgoing;
using step::refuse;
using step::registeredSender;
using step::shownName;
using step::Step;

// routeVersions: the versions of both registries, read without the lock;
// they are atomics that change only under it.
std::pair<uint64_t, uint64_t> routeVersions(const ServerContext& srv) ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  return {srv.clientList->version(), srv.connectionList->version()};
}

// takeRoute: for DATA on the route that the last relay checked, when
// nothing in either registry has changed since: the sender and receiver
// stand as they were checked, so the registry lock is not needed.
bool takeRoute(Step& st) {
  const RelayRoute& r = st.ctx.route;
  if (st.work.type != DATA || r.sender == 0) return false;
  if (rawSrc(st.work) != r.srcField || rawDest(st.work) != r.destField) return false;
  if (routeVersions(st.srv) != std::make_pair(r.clientsVersion, r.callsVersion)) return false;
  st.sender = r.sender;
  st.routed = true;
  return true;
}

// namesSender: the types whose src must name the sender's own registration.
bool namesSender(uint8_t type) { return (type >= 1 && type <= 7) || (type >= CRL && type <= CONF_LEAVE); }

void resolveSender(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  if (!namesSender(st.work.type)) return;
  MutexLock lock(st.srv.registryLock);
  const int64_t id = registeredSender(st);
  if (id == 0) return;
  st.srv.clientList->setActive(id);
  st.sender = static_cast<int32_t>(id);
}

// Registration: what the registry said to a REGISTER.
struct Registration {
  int32_t id = 0;               // the new id, or 0: refused
  int32_t heldAlready = 0;      // the id this connection holds already
  int32_t sameCertificate = 0;  // registrations with this certificate already
  bool unavailable = false;     // the cluster could not hand out an id now
};

// registerInCluster: as registerClient, the id claimed across the cluster.
// The claim waits for NATS, so it is made without the lock, between two
// holds of it that make the same checks: a second connection of this
// certificate that claimed meanwhile cannot pass the cap with this one.
Registration registerInCluster(Step& st, const std::string& name) ORVEX_EXCLUDES(st.srv.registryLock) {
  Registration r;
  X509* cert = st.ctx.peerCertificate.get();
  ClientList& clients = *st.srv.clientList;
  const auto checks = [&]() ORVEX_REQUIRES(st.srv.registryLock) {
    r.heldAlready = clients.idOnConnection(st.ctx.self.get());
    r.sameCertificate = clients.countWithCertificate(cert);
    return r.heldAlready == 0 && r.sameCertificate < st.srv.maxPerCertificate;
  };
  {
    MutexLock lock(st.srv.registryLock);
    if (!checks()) return r;
  }
  IdRegistry& ids = st.srv.cluster->registry();
  int32_t id = 0;
  const ClaimStatus claimed = ids.claim(ClaimFacts{name, certificateDigest(cert)}, id);
  if (claimed != ClaimStatus::kClaimed) {
    r.unavailable = claimed == ClaimStatus::kUnavailable;
    return r;
  }
  {
    MutexLock lock(st.srv.registryLock);
    if (checks() && clients.addAt(id, id, cert, name, st.ctx.self, st.srv.tracePackets ? &st.out : nullptr)) {
      r.id = id;
      return r;
    }
  }
  ids.release(id);
  return r;
}

Registration registerClient(Step& st, const std::string& name) ORVEX_EXCLUDES(st.srv.registryLock) {
  if (st.srv.cluster != nullptr) return registerInCluster(st, name);
  Registration r;
  X509* cert = st.ctx.peerCertificate.get();
  // The checks, getNewID and add as one step, so that each client's key is
  // its id and two connections of one certificate cannot both pass the cap.
  MutexLock lock(st.srv.registryLock);
  ClientList& clients = *st.srv.clientList;
  r.heldAlready = clients.idOnConnection(st.ctx.self.get());
  if (r.heldAlready != 0) return r;
  r.sameCertificate = clients.countWithCertificate(cert);
  if (r.sameCertificate >= st.srv.maxPerCertificate) return r;
  const int64_t id = clients.getNewID();
  r.id = clients.add(id, cert, name, st.ctx.self, st.srv.tracePackets ? &st.out : nullptr);
  return r;
}

void handleRegister(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  const Packet& p = st.work;
  const std::size_t textLen = strnlen(reinterpret_cast<const char*>(p.payload), sizeof p.payload);
  st.logText += "Client Register New msg: \"";
  appendForeign(st.logText, std::string_view(reinterpret_cast<const char*>(p.payload), textLen));
  st.logText += "\"\n";
  if (!st.ctx.peerName) {
    st.ctx.peerName = commonName(st.ctx.peerCertificate.get(), kMaxCertNameBytes);
  }
  const std::string& name = *st.ctx.peerName;
  const Registration reg = registerClient(st, name);
  const int32_t r = reg.id;
  appendf(st.out, "New user: cid = %d\n", r);
  ++(r != 0 ? st.srv.metrics->registrations : st.srv.metrics->registrationsRefused);
  if (r != 0) {
    appendf(st.logText, "Registered client %d: %s\n", r, shownName(name).c_str());
  } else if (reg.heldAlready != 0) {
    // One id per connection: otherwise one client could take every id.
    appendf(st.logText, "Registration refused: this connection holds client %d already (%s)\n", reg.heldAlready,
            shownName(name).c_str());
  } else if (reg.sameCertificate >= st.srv.maxPerCertificate) {
    appendf(st.logText,
            "Registration refused: %d connections are registered with the certificate of %s "
            "(serial %s) already, the most that ORVEX_MAX_PER_CERTIFICATE allows\n",
            reg.sameCertificate, shownName(name).c_str(), serialText(st.ctx.peerCertificate.get()).c_str());
  } else if (reg.unavailable) {
    appendf(st.logText, "Registration refused: the cluster cannot hand out ids now (%s)\n", shownName(name).c_str());
  }
  if (r != 0) {
    st.work.status = 1;
    std::memcpy(st.work.payload, kRegistered, sizeof kRegistered);
    setDest(st.work, r);
  } else {
    st.work.status = 0;
    std::memcpy(st.work.payload, kRegistrationFailed, sizeof kRegistrationFailed);
  }
  setSrc(st.work, st.srv.serverId);
}

// listedIds: the ids of a user list of len bytes, in its order.
std::vector<int32_t> listedIds(const uint8_t* list, int32_t len) {
  std::vector<int32_t> ids;
  ids.reserve(static_cast<std::size_t>(len / 4));
  for (int32_t at = 0; at + 4 <= len; at += 4) ids.push_back(loadBe32(list + at));
  return ids;
}

// listedNames: the name packets that follow the user list of ids.
std::vector<Packet> listedNames(const Step& st, const std::vector<int32_t>& ids) ORVEX_REQUIRES(st.srv.registryLock) {
  std::vector<std::pair<int32_t, std::string>> names;
  names.reserve(ids.size());
  for (const int32_t id : ids) names.emplace_back(id, st.srv.clientList->getClientName(id));
  return namePackets(names, st.srv.serverId, getSrc(st.work));
}

void handleUserList(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  if (st.sender == 0) {
    refuse(st);
    return;
  }
  if (step::listAcross(st)) return;
  const bool withNames = asksForNames(st.work);
  std::unique_ptr<uint8_t[]> list;
  int32_t len = 0;
  std::vector<int32_t> ids;
  std::vector<Packet> names;
  {
    MutexLock lock(st.srv.registryLock);
    list = st.srv.clientList->getClientList(st.sender, len, st.out);
    ids = listedIds(list.get(), len);
    if (withNames) names = listedNames(st, ids);
  }
  if (st.srv.tracePackets) {
    appendf(st.out, "\n\tClient List:");
    appendDump(st.out, list.get(), static_cast<std::size_t>(len), DumpStyle::kPlain);
    appendf(st.out, "\n");
  }
  std::vector<Packet> idPackets = idListPackets(ids, st.srv.serverId, getSrc(st.work), withNames);
  // The first id packet is the reply built from the request, whose other
  // header bytes it carries back as every reply does; the rest of the ids,
  // then the names, follow in packets of the same reply.
  Packet& p = st.work;
  std::memcpy(p.payload, idPackets.front().payload, sizeof p.payload);
  p.status = 1;
  p.more = idPackets.front().more;
  std::memcpy(&p.dest, &p.src, sizeof p.dest);
  setSrc(p, st.srv.serverId);
  st.follow.assign(idPackets.begin() + 1, idPackets.end());
  st.follow.insert(st.follow.end(), names.begin(), names.end());
}

// askCallee: the callee of a CALL, asked on the caller's behalf when it may
// take the call (no connection: refused; the texts go to the log);
// callerName gets the caller's certificate name.
Addressee askCallee(Step& st, std::string& callerName) ORVEX_EXCLUDES(st.srv.registryLock) {
  MutexLock lock(st.srv.registryLock);
  Addressee callee = findAddressee(st, Need::kConnectionAndCertificate);
  if (st.sender == 0) return callee;
  callerName = st.srv.clientList->getClientName(st.sender);
  if (callee.conn && (st.srv.connectionList->isConnected(static_cast<int32_t>(callee.id)) != 0 ||
                      step::inConference(st.srv, callee.id) || step::inConference(st.srv, st.sender))) {
    callee.conn.reset();  // in a recorded call, a conference, or invited to one
  }
  if (!callee.conn) {
    st.logText += callee.reason;
    st.logText += "client or ssl or cert is 0\n";
    return callee;
  }
  st.srv.askedCallees->ask(callee.id, st.sender);
  return callee;
}

void handleCall(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  const Packet& p = st.work;
  appendf(st.out, "client ID = %x\n", static_cast<unsigned>(rawDest(p)));
  if (step::callAcross(st)) return;
  std::string callerName;
  const Addressee callee = askCallee(st, callerName);
  appendf(st.out, "client ID = %x\n", static_cast<unsigned>(callee.id));
  if (!callee.conn) {
    refuse(st);
    return;
  }
  st.logText += "creating packet\n";
  appendf(st.out, "\n\tServer asking client %x for call receiving\n", static_cast<unsigned>(rawDest(p)));
  const Packet question = step::callQuestion(p, callerName);
  st.sendReply = false;
  st.srv.log(st.logText);
  st.logText.clear();
  if (callee.conn->writeRecord(&question, sizeof question) > 0) return;
  // The callee is gone: no answer can come for this question.
  MutexLock lock(st.srv.registryLock);
  st.srv.askedCallees->forget(callee.id, st.sender);
}

// takeAnswer: the caller of a CALL_REQUEST answer, when the answer is the
// one to a question asked and not yet answered; an accepted call is then
// recorded.
Addressee takeAnswer(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  const Packet& p = st.work;
  MutexLock lock(st.srv.registryLock);
  Addressee caller = findAddressee(st, Need::kConnectionAndCertificate);
  appendf(st.out, "client ID = %x\n", static_cast<unsigned>(caller.id));
  st.out += caller.reason;
  if (!caller.conn) return caller;
  if (!st.srv.askedCallees->answer(st.sender, caller.id)) {
    caller.conn.reset();
    return caller;
  }
  // A refusal is passed on but is no call: neither end becomes busy.
  if (p.status != 1) return caller;
  st.srv.connectionList->startConnection(static_cast<int32_t>(st.srv.clientList->getClientID(getSrc(p))),
                                         static_cast<int32_t>(caller.id));
  return caller;
}

void handleCallAnswer(Step& st) ORVEX_EXCLUDES(st.srv.registryLock) {
  if (step::answerAcross(st)) return;
  const Packet& p = st.work;
  const Addressee caller = takeAnswer(st);
  if (!caller.conn) {
    refuse(st);
    return;
  }
  appendf(st.out, "\n\tResponse %d bytes from callee::", static_cast<int>(st.bytesRead));
  dumpRead(st);
  appendf(st.out, "\n");
  if (p.status == 1) appendf(st.out, "\tCallee is ready to talk\n");
  appendf(st.out, "\n\tCallee is ready to talk %d -> %d", getSrc(p), getDest(p));
  Packet answer = st.work;
  answer.type = CALL;
  st.sendReply = false;
  static_cast<void>(caller.conn->writeRecord(&answer, sizeof answer));
}

// relay: DATA and END_CALL go only from one end of a running call to the
// other, so that nothing meant for a client that has gone reaches the next
// holder of its id. An END_CALL ends the call before it is passed on.
void relay(Step& st, bool endsCall) ORVEX_EXCLUDES(st.srv.registryLock) {
  if (step::relayAcross(st, endsCall)) return;
  Addressee receiver;
  std::string duration;
  if (st.routed) {
    receiver.id = st.ctx.route.receiver;
    receiver.conn = st.ctx.route.conn.lock();
  } else {
    MutexLock lock(st.srv.registryLock);
    receiver = findAddressee(st, Need::kConnection);
    const auto other = static_cast<int32_t>(receiver.id);
    if (receiver.conn && !st.srv.connectionList->isCallRunning(st.sender, other)) {
      appendf(receiver.reason, "No call between %d and %d\n", st.sender, other);
      receiver.conn.reset();
    }
    if (receiver.conn && endsCall) {
      st.srv.connectionList->terminateConnection(st.sender, other, duration);
    }
    // The checks above, and the sender's own (made under an earlier hold
    // of the lock), stand for the next DATA on this route while neither
    // registry changes.
    RelayRoute& route = st.ctx.route;
    route = RelayRoute{};
    if (receiver.conn && !endsCall && registeredSender(st) == st.sender) {
      route.clientsVersion = st.srv.clientList->version();
      route.callsVersion = st.srv.connectionList->version();
      route.srcField = rawSrc(st.work);
      route.destField = rawDest(st.work);
      route.sender = st.sender;
      route.receiver = other;
      route.conn = receiver.conn;
    }
  }
  st.out += receiver.reason;
  (st.srv.tracePackets ? st.out : st.calls) += duration;
  st.logText += duration;
  if (!receiver.conn) {
    refuse(st);
    return;
  }
  if (st.srv.tracePackets) {
    appendf(st.out, "\nData: Reply message:%ld:", static_cast<long>(kPacketSize));
    dumpRead(st);
    appendf(st.out, "\n");
  }
  st.sendReply = false;
  // The relay is the record exactly as received.
  if (receiver.conn->writeRecord(st.readBuf, sizeof st.readBuf) > 0) {
    ++st.srv.metrics->packetsRelayed;
  }
}

void handleTerminate(Step& st) {
  std::memcpy(st.reply, kTerminate, sizeof kTerminate - 1);
  st.replyIsText = true;
  st.ctx.failedReads = kMaxFailedReads + 1;
}

// handleCrl: the CRLs in use, in as many packets as they take, for a
// registered client.
void handleCrl(Step& st) {
  if (st.sender == 0) {
    refuse(st);
    return;
  }
  const std::shared_ptr<const std::string> der = st.srv.crls ? st.srv.crls() : nullptr;
  static const std::string kNoCrl;
  std::vector<Packet> reply = crlPackets(der ? *der : kNoCrl, st.srv.serverId, st.sender);
  if (st.srv.tracePackets) {
    appendf(st.out, "CRL for client %d: %zu bytes in %zu packets\n", st.sender, der ? der->size() : std::size_t{0},
            reply.size());
  }
  st.work = reply.front();
  st.follow.assign(reply.begin() + 1, reply.end());
}

void handleOther(Step& st) {
  const char* text = reinterpret_cast<const char*>(st.readBuf);
  const std::size_t len = strnlen(text, sizeof st.readBuf);
  if (st.srv.tracePackets) {
    // The client's bytes, gated: they may hold anything.
    st.out += "Client msg: \"";
    appendForeign(st.out, std::string_view(text, len));
    st.out += "\"\n";
  }
  // The text and "\n\n" are cut together to 1023 bytes, leaving room for
  // the zero byte: a long text keeps its bytes and loses newlines first.
  std::string echo(text, len);
  echo += "\n\n";
  echo.resize(std::min(echo.size(), kPacketSize - 1));
  std::memcpy(st.reply, echo.data(), echo.size());
  st.replyIsText = true;
}

void writeReply(Step& st, const uint8_t* reply) {
  // Without packet traces the text would be thrown away.
  const bool traced = st.srv.tracePackets;
  if (traced) {
    appendf(st.out, "\nReply message:%ld:", static_cast<long>(kPacketSize));
    appendDump(st.out, reply, kDumpBytes, DumpStyle::kSignedPadded);
  }
  const int r = st.ctx.self->writeRecord(reply, kPacketSize);
  if (traced) appendf(st.out, "\n%d ", r);
}

void sendReply(Step& st) {
  if (!st.replyIsText) std::memcpy(st.reply, &st.work, sizeof st.reply);
  writeReply(st, st.reply);
  for (const Packet& p : st.follow) writeReply(st, reinterpret_cast<const uint8_t*>(&p));
}

}  // namespace

StepResult handlePacket(const ServerContext& srv, ServletContext& ctx, const uint8_t* bytes, std::size_t n) {
  Step st(srv, ctx);
  std::memset(st.readBuf, 0, sizeof st.readBuf);
  st.bytesRead = std::min(n, sizeof st.readBuf);
  if (bytes != nullptr && st.bytesRead > 0) std::memcpy(st.readBuf, bytes, st.bytesRead);
  std::memset(st.reply, 0, sizeof st.reply);
  std::memcpy(&st.work, st.readBuf, sizeof st.work);
  if (srv.tracePackets) {
    appendf(st.out, "buf[0]=%d\n", static_cast<int>(static_cast<signed char>(st.work.type)));
  }

  if (!takeRoute(st) && !step::takeFrameRoute(st)) resolveSender(st);
  ctx.failedReads = 0;
  // A member of a conference held at another node speaks there.
  if (step::sendUp(st)) {
    if (!st.logText.empty()) srv.log(st.logText);
    return StepResult::kContinue;
  }
  switch (st.work.type) {
    case REGISTER:
      handleRegister(st);
      break;
    case USER_LIST:
      handleUserList(st);
      break;
    case HELLO:
      st.work.status = 1;
      break;
    case CALL:
      handleCall(st);
      break;
    case CALL_REQUEST:
      handleCallAnswer(st);
      break;
    case DATA:
      relay(st, false);
      break;
    case END_CALL:
      relay(st, true);
      break;
    case TERMINATE:
      handleTerminate(st);
      break;
    case CRL:
      handleCrl(st);
      break;
    case FEATURES:
      step::handleFeatures(st);
      break;
    case CONF_INVITE:
      step::handleInvite(st);
      break;
    case CONF_MEMBERS:  // the server's word only
      refuse(st);
      break;
    case CONF_LINK:
      step::handleLink(st);
      break;
    case CONF_FRAME:
      step::handleFrame(st);
      break;
    case CONF_LEAVE:
      step::handleLeave(st);
      break;
    default:
      handleOther(st);
      break;
  }
  if (st.sendReply) sendReply(st);
  if (!st.logText.empty()) srv.log(st.logText);
  // Without packet traces only the call durations reach standard output
  // (and nothing else gathers in a batch, so they keep their place). With
  // a batch the servlet writes the traces.
  if (!srv.tracePackets) {
    if (!st.calls.empty()) writeAll(stdout, st.calls, true);
  } else if (&st.out == &st.ownOut && !st.out.empty()) {
    writeAll(stdout, st.out, true);
  }
  return ctx.failedReads > kMaxFailedReads ? StepResult::kEnd : StepResult::kContinue;
}

void endServlet(const ServerContext& srv, ServletContext& ctx) {
  // Who must hear of the departure: the other end of each call that ends
  // with it, each caller still waiting for its answer, the members of its
  // conference and the inviter of an invitation it was to answer.
  std::vector<Outgoing> notices;
  // The same for ends that are clients of other nodes: (to, kind, packet).
  struct Across {
    int32_t to;
    NodeKind kind;
    Packet packet;
  };
  std::vector<Across> across;
  std::vector<int32_t> released;
  // Conferences at other nodes that a departed client was in: (home, id).
  std::vector<std::pair<std::string, int32_t>> homes;
  std::string out;
  std::string durations;  // and the conferences' lines: printed and logged
  {
    MutexLock lock(srv.registryLock);
    if (srv.clientList == nullptr) return;
    for (const int32_t gone : srv.clientList->removeConnection(ctx.self.get())) {
      released.push_back(gone);
      if (srv.clusterConferences != nullptr) {
        std::string home = srv.clusterConferences->homeOf(gone);
        srv.clusterConferences->clearHome(gone);
        if (!home.empty()) homes.emplace_back(std::move(home), gone);
      }
      if (ctx.departure == DepartureReason::kConnectionEnded) {
        appendf(out, "Client %d has left\n", gone);
      } else {
        appendf(out, "Client %d has left: %s\n", gone, departureText(ctx.departure));
      }
      for (const int32_t other : srv.connectionList->endCallsOf(gone, durations)) {
        // Told apart from the peer's own hang-up, and why.
        Outgoing n{departureNotice(gone, other, ctx.departure), srv.clientList->getClientStream(other)};
        if (step::heldElsewhere(srv, other)) {
          across.push_back(Across{other, NodeKind::kEndCall, n.packet});
        } else {
          notices.push_back(std::move(n));
        }
      }
      for (const int32_t caller : srv.askedCallees->forgetClient(gone)) {
        // As a refusal by the callee.
        const Packet refusal = makePacket(CALL, gone, caller);
        if (step::heldElsewhere(srv, caller)) {
          across.push_back(Across{caller, NodeKind::kCallAnswer, refusal});
        } else {
          notices.push_back(Outgoing{refusal, srv.clientList->getClientStream(caller)});
        }
      }
      step::departConferences(srv, gone, ctx.departure, notices, durations);
    }
  }
  ctx.peerCertificate.reset();
  ctx.peerName.reset();
  out += durations;
  if (!durations.empty()) srv.log(durations);
  step::writeAllOutgoing(notices);
  if (srv.cluster != nullptr) {
    // The other nodes hear of the ends before the ids are freed, so that
    // the calls end there as hung up, not as lost.
    for (const Across& a : across) {
      srv.cluster->resetLegs(getSrc(a.packet), a.to);
      static_cast<void>(srv.cluster->send(a.to, a.kind, a.packet));
    }
    for (const auto& [home, id] : homes) {
      Packet gone = makePacket(CONF_LEAVE, id, 0, static_cast<uint8_t>(ctx.departure));
      static_cast<void>(srv.cluster->sendToNode(home, NodeKind::kConfGone, gone, id));
    }
    for (const int32_t id : released) srv.cluster->registry().release(id);
  }
  if (!out.empty()) writeAll(stdout, out, true);
}

}  // namespace orvex
