/*
 * Turns membership news, channel payloads, frames and timeouts into packets, screen lines and
 * received lines, gathered in a ConferenceOutput for the caller to act on. A member comes in
 * verified through adoptCall, or through addMember; take then moves it from kHandshaking to
 * kProving, and accepted from there to kVerified. Keys are given to and taken from verified
 * members alone, so a key that arrives during kProving waits for accepted. members_ holds the
 * channels, while roster_ is the server's list and may name ids that have no channel. start has to
 * succeed first, because shareKeyWith sends nothing until there is a key.
 */
#include "client/conference/conference.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "client/e2e/e2e_policy.h"
#include "protocol/cert_names.h"
#include "protocol/foreign_text.h"

namespace orvex {

namespace {

// Only 1 takes the singular: 1 gives "1 line", while 0 and 3 give "0 lines" and "3 lines".
std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The true marks the line as a notice. Foreign text has to be made printable before it is passed
// in, as nothing is filtered here.
ScreenLine warning(std::string text) { return ScreenLine{true, "WARNING: " + std::move(text)}; }

}  // namespace

// Without a context or an own certificate the name and the DER text stay empty. The roster starts
// with this client's id, so membersLine lists this end even before the server has sent a roster.
Conference::Conference(std::shared_ptr<const E2eContext> context, int32_t self, uint32_t number,
                       const ConferenceIdentity& identity)
    : context_(std::move(context)), self_(self), number_(number), identity_(identity), keys_(identity) {
  if (context_ && context_->ownCert() != nullptr) {
    ownName_ = foreignText(commonName(context_->ownCert(), kMaxCertNameBytes), E2eChannel::kMaxNameBytes);
    ownCertificateDer_ = certificateDer(context_->ownCert());
  }
  roster_.push_back(self_);
}

Conference::~Conference() = default;

// A key that is already there is kept, so a second call does not replace one that members may
// hold.
bool Conference::start() { return ownKey_.ready() || ownKey_.renew(); }

// The pointer goes into a std::map: adding other members leaves it valid, erasing this member does
// not.
Conference::Member* Conference::find(int32_t id) {
  const auto it = members_.find(id);
  return it == members_.end() ? nullptr : &it->second;
}

const Conference::Member* Conference::find(int32_t id) const {
  const auto it = members_.find(id);
  return it == members_.end() ? nullptr : &it->second;
}

// Serves members in any state, so it cannot count on shownName, which is filled at verification;
// until then the server's listed name goes through peerLabel.
std::string Conference::label(const Member& m) const {
  if (!m.shownName.empty()) return m.shownName + " (client#" + std::to_string(m.id) + ")";
  return peerLabel(E2ePeer{m.id, m.listedName});
}

// Tries the current member, then the names of those who left, then the bare number, so a late
// frame can still be reported under a name.
std::string Conference::nameOf(int32_t id) const {
  const Member* m = find(id);
  if (m != nullptr && !m->shownName.empty()) return m->shownName;
  const auto gone = departedNames_.find(id);
  if (gone != departedNames_.end()) return gone->second;
  return "client#" + std::to_string(id);
}

// Takes the channel over by value, so one that is refused here is destroyed on return. Nothing
// happens for a null channel, this client's own id, an id that already has a member, or a channel
// that is not established or has no proof. The member is verified at once, without a round through
// toAccept, because the founding call was accepted before.
ConferenceOutput Conference::adoptCall(int32_t peer, std::unique_ptr<E2eChannel> channel,
                                       const std::string& listedName) {
  ConferenceOutput out;
  if (!channel || peer == self_ || find(peer) != nullptr) return out;
  const std::optional<PeerProof> proof = proofOf(*channel);
  if (!proof || channel->state() != E2eState::kEstablished) return out;
  Member& m = members_[peer];
  m.id = peer;
  m.listedName = listedName;
  m.channel = std::move(channel);
  // Has to be set before shareKeyWith below, since linkPackets chooses DATA over the conference's
  // link packets by it.
  m.viaData = true;
  m.state = LinkState::kVerified;
  m.shownName = foreignText(proof->name, E2eChannel::kMaxNameBytes);
  m.issuer = foreignText(proof->issuer, E2eChannel::kMaxNameBytes);
  m.certificateDer = proof->certificateDer;
  if (std::find(roster_.begin(), roster_.end(), peer) == roster_.end()) roster_.push_back(peer);
  shareKeyWith(m, out);
  // Keeps accepted() from showing the same introduction again when the next member is verified.
  announced_ = true;
  out.screen.push_back({false, "In a conference with " + m.shownName +
                                   ": /hangup leaves it, /members lists the members, /invite adds someone"});
  codeLine(out);
  return out;
}

// News with another number or another identity is dropped before it can touch the roster.
// Otherwise each packet replaces the whole roster, whatever its event, and the event then says
// what to do about its one subject.
ConferenceOutput Conference::onMembers(const Members& m, std::chrono::steady_clock::time_point now) {
  ConferenceOutput out;
  if (m.conference != number_ || m.identity != identity_) return out;
  roster_ = m.members;
  // A roster that leaves this client out gets it put in front, so membersLine still shows this
  // end.
  if (std::find(roster_.begin(), roster_.end(), self_) == roster_.end()) roster_.insert(roster_.begin(), self_);
  switch (m.event) {
    case MembersEvent::kCreated:
      break;
    case MembersEvent::kPresent:
      // An earlier member: it opens the channel, this end answers.
      if (m.subject != self_ && find(m.subject) == nullptr)
        addMember(m.subject, m.subjectName, E2eRole::kCallee, now, out);
      break;
    case MembersEvent::kJoined:
      // A repeated announcement stops here, before the ratchet: it must not move the key on a
      // second time or replace a working channel.
      if (m.subject == self_ || find(m.subject) != nullptr) break;
      // Ratcheted before the newcomer can have it: it reads nothing said
      // before its join. The others derive the step themselves.
      ownKey_.ratchet();
      addMember(m.subject, m.subjectName, E2eRole::kCaller, now, out);
      break;
    case MembersEvent::kLeft: {
      // Payloads held for an id that was never added go too; otherwise a later member with the
      // same id would be fed them.
      early_.erase(m.subject);
      Member* gone = find(m.subject);
      if (gone == nullptr) break;
      memberGone(*gone, out);
      break;
    }
    case MembersEvent::kEnded:
      out.ended = true;
      break;
  }
  return out;
}

// m refers into members_ and dangles after the erase, so whether it was verified is noted first
// and its name is used before that point.
void Conference::memberGone(Member& m, ConferenceOutput& out) {
  const bool wasVerified = m.state == LinkState::kVerified;
  if (wasVerified) {
    out.screen.push_back({false, m.shownName + " left the conference"});
    // Its frames that still come are refused in its name.
    if (departedNames_.size() < 4 * static_cast<std::size_t>(kMaxConferenceMembers)) departedNames_[m.id] = m.shownName;
  }
  if (m.channel) m.channel->transportEnded();
  // Done before the erase, because nameOf looks for the name in the member's own entry first.
  takeFrames(keys_.remove(m.id), out);
  members_.erase(m.id);
  // A fresh key for those who stay: the one who left holds the old one.
  if (ownKey_.renew()) {
    // Members still in their handshake or awaiting the pin check are passed over; accepted() gives
    // them the key that is current by then.
    for (auto& entry : members_) {
      if (entry.second.state == LinkState::kVerified) shareKeyWith(entry.second, out);
    }
  } else {
    out.screen.push_back(warning("no new key could be made after a member left; leave the conference"));
  }
  // An unverified member was never part of the code, so its going leaves the code as it was.
  if (wasVerified) codeLine(out);
}

void Conference::addMember(int32_t id, const std::string& listedName, E2eRole role,
                           std::chrono::steady_clock::time_point now, ConferenceOutput& out) {
  // onMembers has already put the newcomer in the roster, so a roster of exactly
  // kMaxConferenceMembers still passes and only a longer one is refused.
  if (roster_.size() > static_cast<std::size_t>(kMaxConferenceMembers)) return;
  Member& m = members_[id];
  m.id = id;
  m.listedName = listedName;
  m.channel = std::make_unique<E2eChannel>(context_, role, listedName);
  m.deadline = now + kHandshakeLimit;
  // The channel's own opening step comes before the held payloads, so they are fed to a channel
  // that has been started.
  take(m, m.channel->start(), out);
  const auto held = early_.find(id);
  if (held == early_.end()) return;
  std::vector<E2ePayload> payloads = std::move(held->second);
  // The payloads are moved out and the entry erased before feeding, so each is used once and the
  // id no longer counts against the limit in onLink.
  early_.erase(held);
  for (const E2ePayload& p : payloads) {
    // A held payload can make the channel fail; the ones after it are then dropped.
    if (m.state != LinkState::kHandshaking && m.state != LinkState::kProving && m.state != LinkState::kVerified) break;
    take(m, m.channel->feed(p.data(), p.size()), out);
  }
}

void Conference::linkPackets(const Member& m, const std::vector<E2ePayload>& payloads, ConferenceOutput& out) const {
  for (const E2ePayload& bytes : payloads) {
    if (m.viaData) {
      Packet p = makePacket(DATA, self_, m.id);
      // The copy is bounded to kPayloadSize bytes, and the length set below is that same n.
      const std::size_t n = std::min(bytes.size(), kPayloadSize);
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), p.payload);
      setLength(p, static_cast<uint16_t>(n));
      out.packets.push_back(p);
    } else {
      out.packets.push_back(linkPacket(self_, m.id, bytes.data(), bytes.size()));
    }
  }
}

// Packets are queued first, so what the channel has to say goes out even when the same step
// reports a failure. Establishment is handled before the keys, so a key that comes in the same
// step as the proof finds the member in kProving and is held instead of lost.
void Conference::take(Member& m, const E2eStep& step, ConferenceOutput& out) {
  linkPackets(m, step.packets, out);
  // Leaving kHandshaking makes this happen once per member. Without a proof the state stays, and
  // the deadline in tick still applies.
  if (step.established && m.state == LinkState::kHandshaking) {
    const std::optional<PeerProof> proof = proofOf(*m.channel);
    if (proof) {
      m.state = LinkState::kProving;
      out.toAccept.push_back(ToAccept{m.id, m.listedName, *proof});
    }
  }
  for (const std::string& key : step.keys) {
    if (m.state == LinkState::kVerified) {
      takeKey(m, key, out);
    } else if (m.state == LinkState::kProving) {
      // Held in order of arrival and not yet decoded: nothing from this member is used until the
      // pin check has answered. Keys that come in any other unverified state are dropped.
      m.keysBeforeAccept.push_back(key);
    }
  }
  // Lines on a pair's channel: the founding call's last words, sent before
  // the other end knew of the conference.
  if (m.state == LinkState::kVerified) {
    for (const std::string& line : step.lines) out.received.push_back({m.shownName, line});
  }
  // The test on the old state gives one warning per failure; onLink ignores the member's payloads
  // from then on.
  if (step.state == E2eState::kFailed && m.state != LinkState::kFailed) {
    out.screen.push_back(warning("the channel with " + label(m) + " failed (" + foreignText(step.reason, 200) +
                                 "): " + "it is not verified, and its lines cannot be read"));
    m.state = LinkState::kFailed;
  }
}

ConferenceOutput Conference::onLink(int32_t member, const uint8_t* payload, std::size_t n, bool viaData,
                                    std::chrono::steady_clock::time_point now) {
  ConferenceOutput out;
  (void)now;
  // Bounds the size before anything is stored or fed, so an early payload can never take more than
  // kPayloadSize bytes.
  if (member == self_ || n == 0 || n > kPayloadSize) return out;
  Member* m = find(member);
  if (m == nullptr) {
    // The first flight of a member whose announcement is still on its
    // way: held, a few payloads from a few ids, for addMember.
    if (viaData) return out;
    // The lookup creates the entry, so the size checked next already counts a new id. If that is
    // one id too many, the still empty entry is removed again; if the id is known and has its 8
    // payloads, the ninth is dropped and the 8 stay.
    auto& held = early_[member];
    if (early_.size() > static_cast<std::size_t>(kMaxConferenceMembers) || held.size() >= kMaxEarlyPayloads) {
      if (held.empty()) early_.erase(member);
      return out;
    }
    held.emplace_back(payload, payload + n);
    return out;
  }
  // A channel listens only on the carrier it was set up with, so DATA cannot feed a channel that
  // runs over link packets, nor the other way round.
  if (m->viaData != viaData || m->state == LinkState::kFailed || m->state == LinkState::kLeft) return out;
  take(*m, m->channel->feed(payload, n), out);
  return out;
}

// Only a member in kProving can be answered for, so a second answer, or one that comes after the
// member left or failed, changes nothing.
ConferenceOutput Conference::accepted(int32_t member, bool ok) {
  ConferenceOutput out;
  Member* m = find(member);
  if (m == nullptr || m->state != LinkState::kProving) return out;
  if (!ok) {
    // A refused member stays in members_ as failed: it is listed as not verified, gets no key, and
    // its channel's closing packets are still sent.
    m->state = LinkState::kFailed;
    linkPackets(*m, m->channel->close().packets, out);
    return out;
  }
  const std::optional<PeerProof> proof = proofOf(*m->channel);
  if (!proof) return out;
  m->state = LinkState::kVerified;
  m->shownName = foreignText(proof->name, E2eChannel::kMaxNameBytes);
  m->issuer = foreignText(proof->issuer, E2eChannel::kMaxNameBytes);
  m->certificateDer = proof->certificateDer;
  // Reached by a client that did not start from adoptCall: its first verified member brings the
  // introduction.
  if (!announced_) {
    announced_ = true;
    out.screen.push_back({false, "In a conference with " + m->shownName +
                                     ": /hangup leaves it, /members lists the members, /invite adds someone"});
  }
  out.screen.push_back({false, m->shownName + " joined the conference (verified by " + m->issuer + ")"});
  shareKeyWith(*m, out);
  std::vector<std::string> keys = std::move(m->keysBeforeAccept);
  // A moved-from vector is only promised to be in a valid state, so it is emptied explicitly.
  m->keysBeforeAccept.clear();
  // Replayed in the order they came, now that the state is kVerified, and each text is wiped once
  // it has been taken.
  for (std::string& key : keys) {
    takeKey(*m, key, out);
    OPENSSL_cleanse(key.data(), key.size());
  }
  codeLine(out);
  return out;
}

// Sends the key as it stands now, so it is called again after each renewal. The encoded text holds
// the secret and is wiped once the channel has taken it.
void Conference::shareKeyWith(Member& m, ConferenceOutput& out) {
  if (!ownKey_.ready() || !m.channel) return;
  std::string text = encodeKeyShare(ownKey_.share());
  linkPackets(m, m.channel->sendKey(text).packets, out);
  OPENSSL_cleanse(text.data(), text.size());
}

void Conference::takeKey(Member& m, const std::string& text, ConferenceOutput& out) {
  const std::optional<SenderKeyShare> share = decodeKeyShare(text);
  if (!share) {
    out.screen.push_back(warning(label(m) + " sent a key this client cannot read: its lines cannot be read"));
    return;
  }
  // Adding a share returns a FrameResult just as opening a frame does, so any lines or issues it
  // brings are shown the same way.
  takeFrames(keys_.addShare(m.id, *share), out);
}

// Lines go out before issues, and both carry only ids, which nameOf turns into names at this
// moment; the caller must therefore not have dropped the member yet. Two of the issues carry a
// count, as in "WARNING: 3 lines from Ann never came".
void Conference::takeFrames(const FrameResult& r, ConferenceOutput& out) {
  for (const OpenedLine& line : r.lines) out.received.push_back({nameOf(line.sender), line.text});
  for (const FrameIssue& issue : r.issues) {
    const std::string who = nameOf(issue.member);
    switch (issue.problem) {
      case FrameProblem::kForged:
        out.screen.push_back(warning("a conference line said to be from " + who + " failed its check: not shown"));
        break;
      case FrameProblem::kReplayed:
        out.screen.push_back(warning("a conference line from " + who + " came again or out of order: not shown"));
        break;
      case FrameProblem::kDeparted:
        out.screen.push_back(
            warning("a conference line under a key that " + who + " no longer uses (or after leaving): not shown"));
        break;
      case FrameProblem::kMissing:
        out.screen.push_back(warning(plural(issue.count, "line", "lines") + " from " + who + " never came"));
        break;
      case FrameProblem::kKeyNeverCame:
        out.screen.push_back(
            warning(plural(issue.count, "line", "lines") + " from " + who + " could not be read: its key never came"));
        break;
    }
  }
}

// The sender needs no entry in members_: keys_ decides what becomes of the frame, and nameOf falls
// back to the number.
ConferenceOutput Conference::onFrame(int32_t sender, const uint8_t* frame, std::size_t n) {
  ConferenceOutput out;
  if (sender == self_) return out;
  takeFrames(keys_.open(sender, frame, n), out);
  return out;
}

// Drops one newline at most, so "hi\n" is sent as "hi" and a lone newline sends nothing. A long
// line may become several frames, queued in order; with no frame at all the user is told that
// nothing was sent.
ConferenceOutput Conference::sendLine(std::string_view line) {
  ConferenceOutput out;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return out;
  const std::vector<FrameBytes> frames = ownKey_.seal(identity_, self_, line);
  if (frames.empty()) {
    out.screen.push_back(warning("the line was not sent (it is longer than " + std::to_string(kMaxConferenceLine) +
                                 " bytes, or no key could seal it)"));
    return out;
  }
  for (const FrameBytes& f : frames) out.packets.push_back(framePacket(self_, number_, f.data(), f.size()));
  // The frames are queued all the same; the warning only tells that no one has been given the key.
  if (verifiedCount() == 0) out.screen.push_back(warning("no member is verified yet: nobody can read this line"));
  return out;
}

// Failed channels are skipped, and the leave packet comes after the closing packets of the others.
// Member states and the roster are left as they are.
ConferenceOutput Conference::leave() {
  ConferenceOutput out;
  for (auto& entry : members_) {
    Member& m = entry.second;
    if (m.channel && m.state != LinkState::kFailed) linkPackets(m, m.channel->close().packets, out);
  }
  out.packets.push_back(leavePacket(self_, number_));
  return out;
}

// Only a handshake can run out of time; a member in kProving waits for accepted() without a limit.
// The deadline itself counts as late, and the 15000 ms limit is shown as 15 s. The member stays in
// the map as failed, so its later payloads are ignored.
ConferenceOutput Conference::tick(std::chrono::steady_clock::time_point now) {
  ConferenceOutput out;
  for (auto& entry : members_) {
    Member& m = entry.second;
    if (m.state != LinkState::kHandshaking || now < m.deadline) continue;
    m.state = LinkState::kFailed;
    m.channel->transportEnded();
    out.screen.push_back(warning("the channel with " + label(m) + " was not set up within " +
                                 std::to_string(kHandshakeLimit.count() / 1000) +
                                 " s: it is not verified, and its lines cannot be read"));
  }
  return out;
}

// Counts the other members only, so 0 means that nobody else holds this client's key.
std::size_t Conference::verifiedCount() const {
  return static_cast<std::size_t>(std::count_if(
      members_.begin(), members_.end(), [](const auto& entry) { return entry.second.state == LinkState::kVerified; }));
}

// The order of the map does not matter, as conferenceCode sorts the certificates. Two members get
// the same code only when both have verified the same set, so it can differ for a while as someone
// joins.
std::string Conference::code() const {
  std::vector<std::string> ders{ownCertificateDer_};
  for (const auto& entry : members_) {
    if (entry.second.state == LinkState::kVerified) ders.push_back(entry.second.certificateDer);
  }
  return conferenceCode(identity_, std::move(ders));
}

void Conference::codeLine(ConferenceOutput& out) const {
  // This client is added to the count: two verified members give "(3 members)".
  out.screen.push_back(
      {false, "Conference code: " + code() + " (" + std::to_string(verifiedCount() + 1) + " members)"});
}

// Walks the roster and not members_, so an id the server lists but that has no channel here still
// appears, marked as not verified.
std::string Conference::membersLine() const {
  std::string line = "Members: ";
  bool first = true;
  for (const int32_t id : roster_) {
    if (!first) line += ", ";
    first = false;
    const std::string number = " (client#" + std::to_string(id) + ")";
    if (id == self_) {
      line += ownName_ + number;
      continue;
    }
    const Member* m = find(id);
    if (m != nullptr && m->state == LinkState::kVerified) {
      line += m->shownName + number;
    } else {
      const std::string listed = m != nullptr ? m->listedName : std::string();
      if (listed.empty()) {
        line += "client#" + std::to_string(id) + " (not verified)";
      } else {
        // The listed name is stored as the server sent it, so it is made printable here; shownName
        // already was when it was set.
        line += foreignText(listed, E2eChannel::kMaxNameBytes) + number + " (not verified)";
      }
    }
  }
  return line + "; code: " + code();
}

}  // namespace orvex
