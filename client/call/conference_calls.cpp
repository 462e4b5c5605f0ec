// CallController: conferences. Invitations both ways, the server's roster,
// the pairwise channels and the members' frames all go to the one
// Conference (client/conference/conference.h) under the call's lock; what it
// asks to send leaves in the same critical section's order, and what it
// shows and the pin checks happen after the lock is released (carry).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "client/call/call_controller.h"
#include "client/e2e/e2e_policy.h"
#include "client/output/client_output.h"
#include "protocol/conference_wire.h"
#include "protocol/foreign_text.h"
#include "protocol/text_format.h"
#include "protocol/user_names.h"

namespace orvex {

namespace {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// echoedByOlderServer: an older server answers a type it does not know with
// a text record: byte 0 is the type, and the echo's newlines follow, so the
// status byte is never 0 or 1.
bool echoedByOlderServer(const Packet& p) { return p.status != 0 && p.status != 1; }

}  // namespace

void CallController::inviteToConference(const std::string& who) {
  const int32_t id = host_.idFor(who);
  if (id == 0) {
    say("No user " + foreignText(who, 100) + " in the last user list: /invite takes an id or a name from it\n");
    return;
  }
  if (id == self_) {
    say("client#" + std::to_string(id) + " is this client\n");
    return;
  }
  if (!serverConferences_) {
    say("this server cannot hold conferences\n");
    return;
  }
  {
    MutexLock hold(lock_);
    uint32_t number = 0;
    if (callState_ == CallState::kConference && conference_) {
      number = conference_->number();
    } else if (!(callState_ == CallState::kConnected && session && session->protection->needsAcceptance())) {
      say("/invite works in an authenticated call or a conference\n");
      return;
    }
    if (std::find(invitesOutstanding_.begin(), invitesOutstanding_.end(), id) == invitesOutstanding_.end()) {
      invitesOutstanding_.push_back(id);
    }
    host_.queuePacket(inviteRequest(self_, id, number));
  }
  host_.flushOutbox();
  outf("Client %d: invited client#%d\n", self_, id);
}

bool CallController::startConference(const std::vector<int32_t>& ids) {
  if (ids.empty()) return false;
  if (!serverConferences_ || !e2eContext_) {
    say(serverConferences_ ? "conferences need an authenticated call: this client has no end-to-end context\n"
                           : "this server cannot hold conferences\n");
    return false;
  }
  {
    MutexLock hold(lock_);
    if (!moveCall(CallEvent::kInvite)) return false;
    invitesAfterCreation_.assign(ids.begin() + 1, ids.end());
    invitesOutstanding_.assign(ids.begin(), ids.begin() + 1);
    host_.queuePacket(inviteRequest(self_, ids.front(), 0));
  }
  host_.flushOutbox();
  return true;
}

std::string CallController::conferenceMembers() {
  MutexLock hold(lock_);
  return conference_ ? conference_->membersLine() : std::string();
}

bool CallController::inConference() {
  MutexLock hold(lock_);
  return callState_ == CallState::kConference && conference_ != nullptr;
}

void CallController::queueConference(const ConferenceOutput& out) {
  for (const Packet& p : out.packets) host_.queuePacket(p);
}

void CallController::onConference(Packet& in, Packet& reply) {
  switch (in.type) {
    case CONF_INVITE: {
      if (echoedByOlderServer(in)) {
        say("this server cannot hold conferences\n");
        MutexLock hold(lock_);
        moveCall(CallEvent::kRefused);
        return;
      }
      if (in.status == 1) {
        takeInvitation(in, reply);
        return;
      }
      inviteFailed(readInvite(in));
      return;
    }
    case CONF_MEMBERS: {
      const std::optional<Members> m = readMembers(in);
      if (!m) {
        logf(log_, "CLIENT::Listener:: a conference roster that cannot be read: ignored\n");
        return;
      }
      if (m->event == MembersEvent::kCreated) {
        conferenceMade(*m);
        return;
      }
      ConferenceOutput out;
      uint64_t serial = 0;
      {
        MutexLock hold(lock_);
        if (!conference_ || conference_->number() != m->conference) return;
        serial = callSerial_;
        if (m->event == MembersEvent::kJoined) {
          invitesOutstanding_.erase(std::remove(invitesOutstanding_.begin(), invitesOutstanding_.end(), m->subject),
                                    invitesOutstanding_.end());
        }
        out = conference_->onMembers(*m, now());
        queueConference(out);
      }
      carry(std::move(out), serial);
      return;
    }
    case CONF_LINK:
    case CONF_FRAME: {
      // The server's refusal of one of this client's own (a member gone
      // meanwhile) carries nothing to open.
      if (getSrc(in) == serverId_) return;
      ConferenceOutput out;
      uint64_t serial = 0;
      const std::size_t n = std::min<std::size_t>(getLength(in), kPayloadSize);
      {
        MutexLock hold(lock_);
        if (!conference_) return;
        serial = callSerial_;
        if (in.type == CONF_LINK) {
          out = conference_->onLink(getSrc(in), in.payload, n, false, now());
        } else {
          if (conferenceNumber(in) != conference_->number()) return;
          out = conference_->onFrame(getSrc(in), in.payload, n);
        }
        queueConference(out);
      }
      carry(std::move(out), serial);
      return;
    }
    default:
      return;
  }
}

void CallController::takeInvitation(Packet& in, Packet& reply) {
  const Invite inv = readInvite(in);
  std::string name = inv.inviterName.empty() ? host_.listedName(inv.from) : foreignText(inv.inviterName, kMaxNameBytes);
  if (name.empty()) name = "client#" + std::to_string(inv.from);
  bool joins = false;
  InviteFailure why = InviteFailure::kBusy;
  {
    MutexLock hold(lock_);
    // Taken as a call is: only by a client at its user list.
    if (!e2eContext_) {
      why = InviteFailure::kRefused;
    } else if (callState_ == CallState::kIdle && inv.conference != 0) {
      auto c = std::make_unique<Conference>(e2eContext_, self_, inv.conference, inv.identity);
      if (c->start() && moveCall(CallEvent::kConvene)) {
        conference_ = std::move(c);
        invitesOutstanding_.clear();
        ++callSerial_;
        joins = true;
      } else {
        why = InviteFailure::kRefused;
      }
    }
  }
  reply = inviteAnswer(in, joins, why);
  if (joins) say(textf("Invitation to a conference from %s (client#%d)\n", name.c_str(), inv.from));
}

void CallController::conferenceMade(const Members& m) {
  ConferenceOutput out;
  uint64_t serial = 0;
  std::unique_ptr<Session> call;
  {
    MutexLock hold(lock_);
    if (conference_ || std::find(m.members.begin(), m.members.end(), self_) == m.members.end()) return;
    auto c = std::make_unique<Conference>(e2eContext_, self_, m.conference, m.identity);
    if (!e2eContext_ || !c->start()) return;
    if (callState_ == CallState::kInviting) {
      if (!moveCall(CallEvent::kConvene)) return;
      conference_ = std::move(c);
      ++callSerial_;
      // The others asked for at the list, now that the number is known.
      for (const int32_t id : invitesAfterCreation_) {
        host_.queuePacket(inviteRequest(self_, id, m.conference));
        invitesOutstanding_.push_back(id);
      }
      invitesAfterCreation_.clear();
      out = conference_->onMembers(m, now());
    } else if (callState_ == CallState::kConnected && session && session->protection->needsAcceptance() &&
               std::find(m.members.begin(), m.members.end(), session->peerId) != m.members.end()) {
      // The call grows into a conference: its channel goes on as the pair's
      // link, and the chat on the screen is the same (same serial).
      const int32_t peer = session->peerId;
      std::unique_ptr<E2eChannel> channel = session->protection->takeChannel();
      const std::string listed = session->peer.name;
      if (!channel || !moveCall(CallEvent::kConvene)) return;
      conference_ = std::move(c);
      call = std::move(session);
      out = conference_->onMembers(m, now());
      ConferenceOutput adopted = conference_->adoptCall(peer, std::move(channel), listed);
      for (Packet& p : adopted.packets) out.packets.push_back(p);
      for (ScreenLine& l : adopted.screen) out.screen.push_back(std::move(l));
    } else {
      logf(log_, "CLIENT::Listener:: a conference this client did not ask for: ignored\n");
      return;
    }
    serial = callSerial_;
    queueConference(out);
  }
  call.reset();
  carry(std::move(out), serial);
}

void CallController::inviteFailed(const Invite& answer) {
  if (answer.from == serverId_) {
    say("The server refused the invitation\n");
    MutexLock hold(lock_);
    moveCall(CallEvent::kRefused);
    return;
  }
  std::string name = host_.listedName(answer.from);
  if (name.empty()) name = "client#" + std::to_string(answer.from);
  if (answer.why == InviteFailure::kNoConferences) {
    say(textf("%s (client#%d) cannot join conferences\n", name.c_str(), answer.from));
  } else {
    say(textf("%s (client#%d) did not join: %s\n", name.c_str(), answer.from, inviteFailureText(answer.why)));
  }
  bool alone = false;
  {
    MutexLock hold(lock_);
    invitesOutstanding_.erase(std::remove(invitesOutstanding_.begin(), invitesOutstanding_.end(), answer.from),
                              invitesOutstanding_.end());
    // A conference asked for at the list that nobody joined is over.
    alone = conference_ && invitesOutstanding_.empty() && invitesAfterCreation_.empty() &&
            conference_->memberIds().size() <= 1;
  }
  if (alone) endCall(CallEnd::kHungUp, 0);
}

void CallController::carry(ConferenceOutput out, uint64_t serial) {
  for (;;) {
    // Only what the step asked to send: a listener that flushed while the
    // console streams would go on writing the console's lines and stop
    // reading, and two such members would wait on each other for good.
    if (!out.packets.empty()) host_.flushOutbox();
    for (const ScreenLine& line : out.screen) {
      if (line.notice) {
        notice(line.text);
      } else {
        say(line.text + "\n");
      }
    }
    for (const Received& r : out.received) showReceived(r.sender, r.text);
    if (out.ended) {
      endCall(CallEnd::kConferenceOver, 0);
      return;
    }
    if (out.toAccept.empty()) return;
    const std::vector<ToAccept> proven = std::move(out.toAccept);
    out = ConferenceOutput{};
    for (const ToAccept& t : proven) {
      const bool ok = pinCheck(t.proof, E2ePeer{t.member, t.listedName}, {});
      MutexLock hold(lock_);
      if (!conference_ || callSerial_ != serial) return;
      ConferenceOutput more = conference_->accepted(t.member, ok);
      queueConference(more);
      for (const Packet& p : more.packets) out.packets.push_back(p);
      for (ScreenLine& l : more.screen) out.screen.push_back(std::move(l));
      for (Received& r : more.received) out.received.push_back(std::move(r));
      out.ended = out.ended || more.ended;
    }
  }
}

}  // namespace orvex
