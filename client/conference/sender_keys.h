// Sender keys of a conference: each member seals each line once, under its
// own key, and the server fans the frame out; the keys travel only inside
// the verified pairwise channels (client/conference/). The frame follows
// the SFrame design (a key id, a counter, AEAD) with OpenSSL's HKDF and
// AES-128-GCM.
//
// Frame (the payload of a CONF_FRAME, always kPayloadSize bytes, so the
// relay learns nothing from a line's length):
//   0       kFrameVersion
//   1..4    key id, big-endian: generation << 8 | ratchet step
//   5..12   counter, big-endian: per sender, one more for every frame it
//           sends, never reset, so no (key, counter) pair ever repeats
//   13..    AES-128-GCM ciphertext of kFramePlain bytes: a flags byte (bit
//           0: more pieces of this line follow; bit 1: this piece continues
//           a line, so a receiver that lost its start drops it), the
//           piece's length (2 bytes, big-endian: kFramePieceBytes for every
//           piece but a line's last, 1 or more for that), the piece, zeros;
//           then the 16-byte tag.
//   Additional data: bytes 0..12, the conference identity, the sender's id
//   (4 bytes, big-endian).
//   Key and nonce salt per key id: HKDF (SHA-256) of the key's secret with
//   the labels "orvex conference key" / "orvex conference salt" and the key
//   id; the nonce is the salt with the counter XORed into its last 8 bytes.
//
// Keys. A generation is a fresh random 32-byte secret; each ratchet step
// derives the next secret from the one before (HKDF), and no step can be
// undone. On a join every sender ratchets before it gives the newcomer its
// key, so the newcomer reads nothing said before; the members who have the
// earlier step derive the new one themselves. On a leave every remaining
// sender makes a new generation and gives it to the remaining members only.
//
// Not thread-safe: one owner (the conference's controller) at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/packet.h"

namespace orvex {

class FrameKey;  // client/conference/frame_cipher.h

constexpr uint8_t kFrameVersion = 1;
constexpr std::size_t kFrameHeaderBytes = 13;
constexpr std::size_t kFrameTagBytes = 16;
constexpr std::size_t kFramePlain = kPayloadSize - kFrameHeaderBytes - kFrameTagBytes;  // 979
constexpr std::size_t kFramePieceBytes = kFramePlain - 3;                               // 976
// The longest line a member may send (as in a call).
constexpr std::size_t kMaxConferenceLine = 65536;
constexpr std::size_t kSenderSecretBytes = 32;
// How many ratchet steps a receiver derives forward on its own.
constexpr uint32_t kMaxRatchetAhead = 16;

using FrameBytes = std::vector<uint8_t>;

// SenderKeyShare: what a sender gives a member over their channel.
struct SenderKeyShare {
  uint32_t keyId = 0;  // generation << 8 | step
  std::array<uint8_t, kSenderSecretBytes> secret{};
  uint64_t nextCounter = 0;  // the counter of the sender's next frame
};

// encodeKeyShare: the share as one message text for the channel (printable
// ASCII, no newline). decodeKeyShare: nullopt for anything else.
std::string encodeKeyShare(const SenderKeyShare& share);
std::optional<SenderKeyShare> decodeKeyShare(std::string_view text);

// OwnSenderKey: this member's own key and counter.
class OwnSenderKey {
 public:
  OwnSenderKey() = default;
  ~OwnSenderKey();  // wipes the secret
  OwnSenderKey(const OwnSenderKey&) = delete;
  OwnSenderKey& operator=(const OwnSenderKey&) = delete;

  // renew: a new generation with a fresh random secret (the first call
  // makes generation 1), step 0; the counter goes on. false when no random
  // bytes could be had (nothing changed).
  bool renew();
  // ratchet: the next step of this generation; past step 255 a new
  // generation (renew). false when there is no key yet or renew failed.
  bool ratchet();
  bool ready() const { return generation_ != 0; }
  // share: the key as it now stands, with the next frame's counter.
  SenderKeyShare share() const;

  // seal: the frames of one line (1 to kMaxConferenceLine bytes): one for
  // up to kFramePieceBytes, more for a longer line. Empty when there is no
  // key, the line is empty or too long, or OpenSSL fails.
  std::vector<FrameBytes> seal(const ConferenceIdentity& identity, int32_t sender, std::string_view line);

 private:
  uint32_t generation_ = 0;
  uint32_t step_ = 0;
  std::array<uint8_t, kSenderSecretBytes> secret_{};
  uint64_t counter_ = 0;
  // The deleter is defined beside FrameKey, so that this header needs only
  // its name.
  struct FrameKeyDeleter {
    void operator()(FrameKey* key) const;
  };
  std::unique_ptr<FrameKey, FrameKeyDeleter> key_;  // of the current key id, derived at its first seal
};

// What went wrong with a frame or a member's frames; the controller shows
// each as a WARNING line with the member's name.
enum class FrameProblem {
  kForged,        // failed its check (changed, or not from that sender), or malformed
  kReplayed,      // its counter came before: repeated or out of order
  kDeparted,      // from a member who has left, or under a key it has replaced
  kMissing,       // count frames of that member never came
  kKeyNeverCame,  // count held frames dropped: their key did not come in time or room ran out
};

struct FrameIssue {
  int32_t member = 0;
  FrameProblem problem = FrameProblem::kForged;
  uint64_t count = 1;
};

struct OpenedLine {
  int32_t sender = 0;
  std::string text;  // as sent, not yet made printable
};

struct FrameResult {
  std::vector<OpenedLine> lines;  // in each sender's order
  std::vector<FrameIssue> issues;
};

// MemberKeys: the other members' keys, their counters, and the frames held
// until a key comes.
class MemberKeys {
 public:
  // maxHeld: frames held at most, over all members; the oldest goes first.
  explicit MemberKeys(const ConferenceIdentity& identity, std::size_t maxHeld = 256);
  ~MemberKeys();  // wipes the secrets
  MemberKeys(const MemberKeys&) = delete;
  MemberKeys& operator=(const MemberKeys&) = delete;

  // addShare: a key member gave over its verified channel. The first share
  // of a member sets the counter its frames are expected from. A share of a
  // newer generation replaces the older ones but the one before it (frames
  // under it may still be on their way). Frames held for it are opened now.
  FrameResult addShare(int32_t member, const SenderKeyShare& share);
  // remove: member has left: its keys and held frames go (kKeyNeverCame
  // for those), and its later frames are refused (kDeparted).
  FrameResult remove(int32_t member);
  // dropPrevious: the generations before member's current one are refused
  // from now on (the controller calls it a while after a rekey).
  void dropPrevious(int32_t member);
  // open: one CONF_FRAME payload from sender (the packet's src, checked by
  // the server). A frame under a key not yet given is held; the counter is
  // checked only once the frame's tag is.
  FrameResult open(int32_t sender, const uint8_t* frame, std::size_t n);
  // held: the frames waiting for member's key.
  std::size_t held(int32_t member) const;
  // hasKey: a share of member has been taken.
  bool hasKey(int32_t member) const;

 private:
  struct Member;
  struct HeldFrame {
    int32_t member = 0;
    FrameBytes bytes;
  };

  bool departed(int32_t member) const;
  // hold: keeps frame for when sender's key comes, making room first.
  void hold(int32_t sender, const uint8_t* frame, FrameResult& out);
  // openUnder: a frame of a member whose key is known; false when its
  // generation is newer than any known (the frame is for holding).
  bool openUnder(Member& m, int32_t sender, const uint8_t* frame, FrameResult& out);

  ConferenceIdentity identity_;
  std::size_t maxHeld_;
  std::map<int32_t, std::unique_ptr<Member>> members_;
  std::deque<HeldFrame> held_;  // oldest first, over all members
  std::vector<int32_t> departed_;
};

// conferenceCode: "XXXX-XXXX" (as a call's code) over the identity and the
// DER of every member's certificate (oneself included), in sorted order, so
// every member that holds the same set shows the same code.
std::string conferenceCode(const ConferenceIdentity& identity, std::vector<std::string> certificateDers);

}  // namespace orvex
