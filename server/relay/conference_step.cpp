#include "server/relay/conference_step.h"

#include "server/relay/cluster_conferences.h"
#include "server/relay/cluster_step.h"

#include <cstring>
#include <optional>

#include "protocol/conference_wire.h"
#include "protocol/text_format.h"
#include "protocol/user_names.h"

namespace orvex::step {

namespace {

using Conference = ConferenceList::Conference;
using Invitation = ConferenceList::Invitation;

// Changes: what one step does to the conferences, gathered under the lock.
struct Changes {
  std::vector<Outgoing> outgoing;
  std::string lines;  // for standard output and the log
};

// conferenceLines: where call durations go, the same way.
void conferenceLines(Step& st, const std::string& lines) {
  if (lines.empty()) return;
  (st.srv.tracePackets ? st.out : st.calls) += lines;
  st.logText += lines;
}

std::string nameOf(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock) {
  return srv.clientList->getClientName(id);
}

// clientText: a client as the conference lines name it, "client 2 (bob)".
std::string clientText(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock) {
  const std::string& name = nameOf(srv, id);
  std::string text;
  appendf(text, "client %d ", id);
  // shownName says "(no common name)" for none.
  text += name.empty() ? shownName(name) : "(" + shownName(name) + ")";
  return text;
}

// notice: CONF_MEMBERS of event about subject to addressee, the members as
// c lists them.
Outgoing notice(const ServerContext& srv, const Conference& c, MembersEvent event, int32_t subject, int32_t addressee,
                DepartureReason departure = DepartureReason::kOther) ORVEX_REQUIRES(srv.registryLock) {
  Members m;
  m.conference = c.number;
  m.identity = c.identity;
  m.event = event;
  m.departure = departure;
  m.subject = subject;
  m.members = c.members;
  if (event == MembersEvent::kCreated || event == MembersEvent::kPresent || event == MembersEvent::kJoined) {
    m.subjectName = listedForm(nameOf(srv, subject));
  }
  return Outgoing{membersPacket(srv.serverId, addressee, m), srv.clientList->getClientStream(addressee)};
}

// standInFor: id, a client of another node, as a stand-in here (through
// which the conference reaches it); false when it is none.
bool standInFor(const ServerContext& srv, int32_t id) ORVEX_REQUIRES(srv.registryLock) {
  if (srv.clusterConferences == nullptr || !heldElsewhere(srv, id)) return false;
  std::string name;
  for (const ListedUser& u : srv.cluster->registry().users()) {
    if (u.id == id) name = u.name;
  }
  return srv.clusterConferences->ensureProxy(*srv.clientList, id, name);
}

// endIfOver: a conference left with one member and no invitation, or with
// none, ends; the one left is told.
void endIfOver(const ServerContext& srv, uint32_t number, Changes& ch) ORVEX_REQUIRES(srv.registryLock) {
  const std::optional<ConferenceList::Ended> ended = srv.conferenceList->endIfOver(number);
  if (!ended) return;
  const Conference& c = ended->conference;
  for (const int32_t last : c.members) ch.outgoing.push_back(notice(srv, c, MembersEvent::kEnded, last, last));
  appendf(ch.lines, "Conference %u ended after %lld seconds\n", number, static_cast<long long>(ended->seconds));
}

// leaveConference: id leaves its conference, if it is in one; a call it
// has with another member ends (a departed client's calls have ended
// already).
void leaveConference(const ServerContext& srv, int32_t id, std::optional<DepartureReason> departed, Changes& ch)
    ORVEX_REQUIRES(srv.registryLock) {
  ConferenceList& confs = *srv.conferenceList;
  const uint32_t number = confs.conferenceOf(id);
  if (number == 0) return;
  const int32_t peer = srv.connectionList->peerOf(id);
  confs.leave(id);
  if (departed) {
    appendf(ch.lines, "Conference %u: client %d left: %s\n", number, id, departureText(*departed));
  } else {
    appendf(ch.lines, "Conference %u: client %d left\n", number, id);
  }
  if (peer != 0 && confs.conferenceOf(peer) == number) srv.connectionList->terminateConnection(id, peer, ch.lines);
  const Conference& c = *confs.find(number);
  // A voluntary leave says nothing more of why.
  const DepartureReason why = departed.value_or(DepartureReason::kOther);
  for (const int32_t m : c.members) ch.outgoing.push_back(notice(srv, c, MembersEvent::kLeft, id, m, why));
  endIfOver(srv, number, ch);
}

// tellInviter: an invitation that did not succeed, to its inviter while
// the inviter's registration lasts.
void tellInviter(const ServerContext& srv, const Invitation& inv, InviteFailure why, Changes& ch)
    ORVEX_REQUIRES(srv.registryLock) {
  if (inv.inviterGone) return;
  ch.outgoing.push_back(Outgoing{inviteFailed(inv.invitee, inv.inviter, inv.conference, why),
                                 srv.clientList->getClientStream(inv.inviter)});
}

// found: a conference of the sender, and of the other end of its call
// when it is in one; its founders are told. 0 when it cannot be made.
uint32_t found(Step& st, Changes& ch) ORVEX_REQUIRES(st.srv.registryLock) {
  const int32_t peer = st.srv.connectionList->peerOf(st.sender);
  // The other end of a call across nodes founds it through its stand-in.
  if (peer != 0) static_cast<void>(standInFor(st.srv, peer));
  std::vector<int32_t> founders{st.sender};
  if (peer != 0) founders.push_back(peer);
  const uint32_t number = st.srv.conferenceList->create(founders);
  if (number == 0) return 0;
  const Conference& c = *st.srv.conferenceList->find(number);
  for (const int32_t f : c.members) {
    ch.outgoing.push_back(notice(st.srv, c, MembersEvent::kCreated, f, f));
    for (const int32_t other : c.members) {
      if (other != f) ch.outgoing.push_back(notice(st.srv, c, MembersEvent::kPresent, other, f));
    }
  }
  appendf(ch.lines, "Conference %u started by %s", number, clientText(st.srv, st.sender).c_str());
  if (peer != 0) appendf(ch.lines, " with %s, from their call", clientText(st.srv, peer).c_str());
  ch.lines += "\n";
  return number;
}

// Invitee: the client an invitation is for, or why it cannot have one.
struct Invitee {
  InviteFailure why = InviteFailure::kNone;
  int32_t id = 0;
  std::shared_ptr<RecordWriter> conn;
};

Invitee checkInvitee(Step& st, uint32_t number) ORVEX_REQUIRES(st.srv.registryLock) {
  // A client of another node has no certificate here: its own node checked
  // it, and checks again whether it may join.
  const bool elsewhere = st.sender != 0 && standInFor(st.srv, getDest(st.work));
  Addressee a = findAddressee(st, elsewhere ? Need::kConnection : Need::kConnectionAndCertificate);
  Invitee in;
  in.id = static_cast<int32_t>(a.id);
  if (!a.conn) {
    st.out += a.reason;
    in.why = InviteFailure::kUnavailable;
  } else if ((st.srv.clientList->features(a.id) & kFeatureConferences) == 0) {
    in.why = InviteFailure::kNoConferences;
  } else if (st.srv.connectionList->isConnected(in.id) != 0 || st.srv.conferenceList->busy(in.id)) {
    in.why = InviteFailure::kBusy;
  } else if (static_cast<int>(st.srv.conferenceList->find(number)->members.size()) +
                 st.srv.conferenceList->outstanding(number) >=
             st.srv.maxConference) {
    in.why = InviteFailure::kFull;
  }
  in.conn = std::move(a.conn);
  return in;
}

// invite: (a). False: refused.
bool invite(Step& st, Changes& ch) ORVEX_REQUIRES(st.srv.registryLock) {
  ConferenceList& confs = *st.srv.conferenceList;
  const uint32_t asked = conferenceNumber(st.work);
  uint32_t number = confs.conferenceOf(st.sender);
  if (asked == 0 && number == 0) {
    number = found(st, ch);
    if (number == 0) return false;
  } else if (asked == 0 || asked != number) {
    return false;
  }
  const Invitee invitee = checkInvitee(st, number);
  if (invitee.why == InviteFailure::kNone && confs.invite(number, invitee.id, st.sender)) {
    ch.outgoing.push_back(
        Outgoing{invitation(st.sender, invitee.id, number, confs.find(number)->identity, nameOf(st.srv, st.sender)),
                 invitee.conn});
    return true;
  }
  const InviteFailure why = invitee.why == InviteFailure::kNone ? InviteFailure::kBusy : invitee.why;
  ch.outgoing.push_back(Outgoing{inviteFailed(getDest(st.work), st.sender, number, why), st.ctx.self});
  // Not ended here even when the inviter is left alone: it may have more
  // invitations on their way (several users called at once), and it leaves
  // itself once none has succeeded.
  return true;
}

// join: an accepted invitation. False: refused (the conference is full).
bool join(Step& st, const Invitation& inv, Changes& ch) ORVEX_REQUIRES(st.srv.registryLock) {
  ConferenceList& confs = *st.srv.conferenceList;
  const Conference* c = confs.find(inv.conference);
  if (c == nullptr) {
    // Gone while the answer was on its way.
    Conference ended;
    ended.number = inv.conference;
    ended.identity = inv.identity;
    ended.members = {st.sender};
    ch.outgoing.push_back(notice(st.srv, ended, MembersEvent::kEnded, st.sender, st.sender));
    return true;
  }
  if (static_cast<int>(c->members.size()) >= st.srv.maxConference || !confs.join(inv.conference, st.sender)) {
    tellInviter(st.srv, inv, InviteFailure::kFull, ch);
    endIfOver(st.srv, inv.conference, ch);
    return false;
  }
  c = confs.find(inv.conference);
  for (const int32_t m : c->members) {
    if (m != st.sender) ch.outgoing.push_back(notice(st.srv, *c, MembersEvent::kJoined, st.sender, m));
  }
  for (const int32_t m : c->members) {
    if (m != st.sender) ch.outgoing.push_back(notice(st.srv, *c, MembersEvent::kPresent, m, st.sender));
  }
  appendf(ch.lines, "Conference %u: %s joined\n", inv.conference, clientText(st.srv, st.sender).c_str());
  return true;
}

// answer: (c) from a sender with an invitation outstanding. False: refused.
bool answer(Step& st, Changes& ch) ORVEX_REQUIRES(st.srv.registryLock) {
  ConferenceList& confs = *st.srv.conferenceList;
  const Invitation* outstanding = confs.invitationOf(st.sender);
  if (outstanding->conference != conferenceNumber(st.work) || outstanding->inviter != getDest(st.work)) return false;
  const Invitation inv = *confs.takeInvitation(st.sender);
  if (st.work.status == 1) return join(st, inv, ch);
  const bool busy = st.work.payload[kConfReasonOffset] == static_cast<uint8_t>(InviteFailure::kBusy);
  tellInviter(st.srv, inv, busy ? InviteFailure::kBusy : InviteFailure::kRefused, ch);
  endIfOver(st.srv, inv.conference, ch);
  return true;
}

}  // namespace

void handleFeatures(Step& st) {
  bool kept = false;
  if (st.sender != 0) {
    MutexLock lock(st.srv.registryLock);
    kept = registeredSender(st) == st.sender;
    if (kept) st.srv.clientList->setFeatures(st.sender, static_cast<uint32_t>(loadBe32(st.work.payload)));
  }
  if (!kept) {
    refuse(st);
    return;
  }
  st.work = featuresReply(st.srv.serverId, st.sender, kFeatureConferences);
}

void handleInvite(Step& st) {
  Changes ch;
  bool taken = false;
  if (st.sender != 0) {
    MutexLock lock(st.srv.registryLock);
    if (st.srv.conferenceList->invitationOf(st.sender) != nullptr) {
      taken = answer(st, ch);
    } else {
      // A joining answer to no invitation (one answered already, say) is
      // no invitation of its own.
      taken = st.work.status != 1 && invite(st, ch);
    }
  }
  if (taken) {
    st.sendReply = false;
  } else {
    refuse(st);
  }
  conferenceLines(st, ch.lines);
  writeAllOutgoing(ch.outgoing, st.ctx.othersWriteMs);
}

void handleLeave(Step& st) {
  Changes ch;
  bool member = false;
  if (st.sender != 0) {
    MutexLock lock(st.srv.registryLock);
    const uint32_t number = st.srv.conferenceList->conferenceOf(st.sender);
    member = number != 0 && number == conferenceNumber(st.work);
    if (member) leaveConference(st.srv, st.sender, std::nullopt, ch);
  }
  if (member) {
    st.sendReply = false;
  } else {
    refuse(st);
  }
  conferenceLines(st, ch.lines);
  writeAllOutgoing(ch.outgoing, st.ctx.othersWriteMs);
}

bool inConference(const ServerContext& srv, int64_t id) {
  if (srv.conferenceList->busy(static_cast<int32_t>(id))) return true;
  // In (or invited to) a conference at another node.
  return srv.clusterConferences != nullptr && !srv.clusterConferences->homeOf(static_cast<int32_t>(id)).empty();
}

void departConferences(const ServerContext& srv, int32_t gone, DepartureReason why, std::vector<Outgoing>& outgoing,
                       std::string& lines) {
  Changes ch;
  leaveConference(srv, gone, why, ch);
  if (const std::optional<Invitation> inv = srv.conferenceList->takeInvitation(gone)) {
    tellInviter(srv, *inv, InviteFailure::kUnavailable, ch);
    endIfOver(srv, inv->conference, ch);
  }
  srv.conferenceList->forgetInviter(gone);
  outgoing.insert(outgoing.end(), ch.outgoing.begin(), ch.outgoing.end());
  lines += ch.lines;
}

}  // namespace orvex::step
