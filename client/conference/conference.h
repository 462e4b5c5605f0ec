// Conference: this client's side of one conference, without I/O: the
// members the server announced, an authenticated channel with each
// (client/e2e/e2e_channel.h), this member's sender key and the others'
// (client/conference/sender_keys.h). Every step returns what to send and
// what to show; the Client carries it out after its lock is released.
//
// Trust. The server's roster is advisory: a member is shown, counted in the
// code and given this member's key only once its channel here is
// established and accepted (the pin check, made by the Client with
// accepted()). Between two members the one that joined first is the TLS
// client, so both ends agree without asking the relay.
//
// Keys. This member's key is made with the conference. When a member joins
// it is ratcheted before the newcomer's channel can carry it; when one
// leaves a fresh one is made and given to the remaining verified members.
//
// Not thread-safe: the Client uses it under its call lock only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/conference/sender_keys.h"
#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/peer_proof.h"
#include "protocol/conference_wire.h"
#include "protocol/packet.h"

namespace orvex {

// ScreenLine: one line for the screen; notices are the program's warnings
// and mode lines (client/output notice()), the others plain lines (say()).
struct ScreenLine {
  bool notice = false;
  std::string text;  // printable already, no newline
};

// Received: a line a member said (as sent; shown through the gate).
struct Received {
  std::string sender;  // printable
  std::string text;
};

// ToAccept: a member whose channel has just proved it; the Client makes the
// pin check and answers with accepted().
struct ToAccept {
  int32_t member = 0;
  std::string listedName;  // the server's listed form, as sent
  PeerProof proof;
};

struct ConferenceOutput {
  std::vector<Packet> packets;  // to send, in this order
  std::vector<ScreenLine> screen;
  std::vector<Received> received;
  std::vector<ToAccept> toAccept;
  bool ended = false;  // the conference is over here: "Call ended"
};

class Conference {
 public:
  static constexpr std::chrono::milliseconds kHandshakeLimit{15000};
  // Link payloads of a member not yet announced, held at most (the server
  // may relay a channel's first flight before its roster packet).
  static constexpr std::size_t kMaxEarlyPayloads = 8;

  // self: this client's id; ownCertificateDer / ownName: its certificate
  // and name as the code and /members use them.
  Conference(std::shared_ptr<const E2eContext> context, int32_t self, uint32_t number,
             const ConferenceIdentity& identity);
  ~Conference();
  Conference(const Conference&) = delete;
  Conference& operator=(const Conference&) = delete;

  uint32_t number() const { return number_; }
  const ConferenceIdentity& identity() const { return identity_; }
  // start: this member's first key. false when no random bytes could be had.
  bool start();

  // adoptCall: the call this conference grew out of: its channel with peer
  // (established and accepted), which goes on over DATA.
  ConferenceOutput adoptCall(int32_t peer, std::unique_ptr<E2eChannel> channel, const std::string& listedName);

  // onMembers: the server's word on membership (for this conference).
  ConferenceOutput onMembers(const Members& m, std::chrono::steady_clock::time_point now);
  // onLink: one channel payload from member (CONF_LINK, or DATA from the
  // founding call's other end).
  ConferenceOutput onLink(int32_t member, const uint8_t* payload, std::size_t n, bool viaData,
                          std::chrono::steady_clock::time_point now);
  // accepted: the Client's pin check of a member in toAccept.
  ConferenceOutput accepted(int32_t member, bool ok);
  // onFrame: one CONF_FRAME payload from sender.
  ConferenceOutput onFrame(int32_t sender, const uint8_t* frame, std::size_t n);
  // sendLine: one line for every member (its trailing newline dropped).
  ConferenceOutput sendLine(std::string_view line);
  // leave: this member leaves: each channel closed, then CONF_LEAVE.
  ConferenceOutput leave();
  // tick: channels not set up in time are given up (their members stay
  // unverified).
  ConferenceOutput tick(std::chrono::steady_clock::time_point now);

  // membersLine: "Members: <name> (client#N), ...; code: XXXX-XXXX".
  std::string membersLine() const;
  // code: the conference code over the verified members and this one.
  std::string code() const;
  std::size_t verifiedCount() const;
  // memberIds: the members as the server last listed them (this one included).
  const std::vector<int32_t>& memberIds() const { return roster_; }

 private:
  enum class LinkState { kHandshaking, kProving, kVerified, kFailed, kLeft };
  struct Member {
    int32_t id = 0;
    std::string listedName;  // as the server sent it
    std::unique_ptr<E2eChannel> channel;
    bool viaData = false;
    LinkState state = LinkState::kHandshaking;
    std::string shownName;  // printable, once verified
    std::string issuer;     // printable, once verified
    std::string certificateDer;
    std::chrono::steady_clock::time_point deadline;
    std::vector<std::string> keysBeforeAccept;  // key texts that came with the proof
  };

  Member* find(int32_t id);
  const Member* find(int32_t id) const;
  std::string label(const Member& m) const;
  // addMember: a channel with m in role, started; its early payloads fed.
  void addMember(int32_t id, const std::string& listedName, E2eRole role, std::chrono::steady_clock::time_point now,
                 ConferenceOutput& out);
  // take: a channel step of member m: its packets queued, its end noted.
  void take(Member& m, const E2eStep& step, ConferenceOutput& out);
  void linkPackets(const Member& m, const std::vector<E2ePayload>& payloads, ConferenceOutput& out) const;
  void shareKeyWith(Member& m, ConferenceOutput& out);
  void takeKey(Member& m, const std::string& text, ConferenceOutput& out);
  void takeFrames(const FrameResult& r, ConferenceOutput& out);
  void memberGone(Member& m, ConferenceOutput& out);
  void codeLine(ConferenceOutput& out) const;
  std::string nameOf(int32_t id) const;

  std::shared_ptr<const E2eContext> context_;
  const int32_t self_;
  const uint32_t number_;
  const ConferenceIdentity identity_;
  std::string ownName_;
  std::string ownCertificateDer_;
  std::vector<int32_t> roster_;
  std::map<int32_t, Member> members_;
  std::map<int32_t, std::vector<E2ePayload>> early_;
  std::map<int32_t, std::string> departedNames_;  // verified members who left
  OwnSenderKey ownKey_;
  MemberKeys keys_;
  bool announced_ = false;  // the "In a conference with" line was shown
};

}  // namespace orvex
