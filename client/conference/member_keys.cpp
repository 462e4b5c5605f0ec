// MemberKeys: the receiving side of the other members' sender keys.
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "client/conference/frame_cipher.h"
#include "client/conference/sender_keys.h"

namespace orvex {

namespace {

// ReceiveKey: one generation of a member's key, at the lowest step a frame
// has been read under (or its share gave), with that step's key material.
struct ReceiveKey {
  uint32_t generation = 0;
  uint32_t step = 0;
  SenderSecret secret;
  FrameKey key;
};

std::optional<ReceiveKey> makeReceiveKey(const SenderSecret& secret, uint32_t keyId) {
  std::optional<FrameKey> key = FrameKey::derive(secret, keyId);
  if (!key) return std::nullopt;
  return ReceiveKey{keyGeneration(keyId), keyStep(keyId), secret, std::move(*key)};
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

struct MemberKeys::Member {
  ~Member() { wipe(partial); }

  std::optional<ReceiveKey> current;
  std::optional<ReceiveKey> previous;  // until dropPrevious or the next generation
  // The counter from which the sender uses the current generation: what it
  // sealed under the previous one came before. One who left holds the
  // previous key and could seal more under it; those are refused.
  uint64_t currentFrom = 0;
  uint64_t expected = 0;  // the counter of the next frame
  bool inLine = false;    // partial holds the start of a line
  std::string partial;
};

MemberKeys::MemberKeys(const ConferenceIdentity& identity, std::size_t maxHeld)
    : identity_(identity), maxHeld_(maxHeld) {}

MemberKeys::~MemberKeys() = default;

bool MemberKeys::departed(int32_t member) const {
  return std::find(departed_.begin(), departed_.end(), member) != departed_.end();
}

FrameResult MemberKeys::addShare(int32_t member, const SenderKeyShare& share) {
  FrameResult out;
  const uint32_t generation = keyGeneration(share.keyId);
  if (departed(member) || generation == 0) return out;
  std::unique_ptr<Member>& slot = members_[member];
  if (!slot) slot = std::make_unique<Member>();
  Member& m = *slot;
  const SenderSecret secret(share.secret);
  if (!m.current || generation > m.current->generation) {
    std::optional<ReceiveKey> key = makeReceiveKey(secret, share.keyId);
    if (!key) return out;
    if (m.current) {
      m.previous = std::move(m.current);
    } else {
      m.expected = share.nextCounter;
    }
    m.current = std::move(key);
    m.currentFrom = share.nextCounter;
  } else if (generation == m.current->generation && keyStep(share.keyId) > m.current->step) {
    std::optional<ReceiveKey> key = makeReceiveKey(secret, share.keyId);
    if (key) m.current = std::move(key);
  }
  // What was held for a key up to this one is opened now, in the order it came.
  std::vector<FrameBytes> ready;
  std::deque<HeldFrame> still;
  for (HeldFrame& h : held_) {
    if (h.member == member && keyGeneration(readFrameHeader(h.bytes.data()).keyId) <= m.current->generation) {
      ready.push_back(std::move(h.bytes));
    } else {
      still.push_back(std::move(h));
    }
  }
  held_.swap(still);
  for (const FrameBytes& f : ready) openUnder(m, member, f.data(), out);
  return out;
}

FrameResult MemberKeys::remove(int32_t member) {
  FrameResult out;
  const auto heldBefore = held_.size();
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const HeldFrame& h) { return h.member == member; }),
              held_.end());
  if (held_.size() != heldBefore)
    out.issues.push_back({member, FrameProblem::kKeyNeverCame, heldBefore - held_.size()});
  members_.erase(member);
  if (!departed(member)) departed_.push_back(member);
  return out;
}

void MemberKeys::dropPrevious(int32_t member) {
  const auto it = members_.find(member);
  if (it != members_.end()) it->second->previous.reset();
}

std::size_t MemberKeys::held(int32_t member) const {
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [&](const HeldFrame& h) { return h.member == member; }));
}

bool MemberKeys::hasKey(int32_t member) const {
  const auto it = members_.find(member);
  return it != members_.end() && it->second->current.has_value();
}

FrameResult MemberKeys::open(int32_t sender, const uint8_t* frame, std::size_t n) {
  FrameResult out;
  if (frame == nullptr || n != kPayloadSize || frame[0] != kFrameVersion ||
      keyGeneration(readFrameHeader(frame).keyId) == 0) {
    out.issues.push_back({sender, FrameProblem::kForged, 1});
    return out;
  }
  if (departed(sender)) {
    out.issues.push_back({sender, FrameProblem::kDeparted, 1});
    return out;
  }
  const auto it = members_.find(sender);
  if (it == members_.end() || !it->second->current || !openUnder(*it->second, sender, frame, out)) {
    hold(sender, frame, out);
  }
  return out;
}

void MemberKeys::hold(int32_t sender, const uint8_t* frame, FrameResult& out) {
  if (maxHeld_ == 0) {
    out.issues.push_back({sender, FrameProblem::kKeyNeverCame, 1});
    return;
  }
  if (held_.size() >= maxHeld_) {
    out.issues.push_back({held_.front().member, FrameProblem::kKeyNeverCame, 1});
    held_.pop_front();
  }
  held_.push_back({sender, FrameBytes(frame, frame + kPayloadSize)});
}

bool MemberKeys::openUnder(Member& m, int32_t sender, const uint8_t* frame, FrameResult& out) {
  const FrameHeader h = readFrameHeader(frame);
  const uint32_t generation = keyGeneration(h.keyId);
  const uint32_t step = keyStep(h.keyId);
  if (generation > m.current->generation) return false;
  auto refuse = [&](FrameProblem why) {
    out.issues.push_back({sender, why, 1});
    return true;
  };
  ReceiveKey* rk = nullptr;
  if (generation == m.current->generation) {
    rk = &*m.current;
  } else if (m.previous && generation == m.previous->generation && h.counter < m.currentFrom) {
    rk = &*m.previous;
  } else {
    return refuse(FrameProblem::kDeparted);
  }
  if (step < rk->step) return refuse(FrameProblem::kDeparted);
  // seal never uses the last counter, after which none could be expected.
  if (step - rk->step > kMaxRatchetAhead || h.counter == std::numeric_limits<uint64_t>::max()) {
    return refuse(FrameProblem::kForged);
  }
  // A step ahead is derived for this frame and kept only if the frame is
  // genuine, so that forged key ids move nothing.
  std::optional<ReceiveKey> ahead;
  if (step > rk->step) {
    std::optional<SenderSecret> secret = rk->secret;
    for (uint32_t i = rk->step; secret && i < step; ++i) secret = secret->ratcheted();
    if (secret) ahead = makeReceiveKey(*secret, h.keyId);
    if (!ahead) return refuse(FrameProblem::kForged);
  }
  std::array<uint8_t, kFramePlain> plain;
  const std::optional<FramePiece> piece = (ahead ? ahead->key : rk->key).open(identity_, sender, frame, plain);
  if (!piece) return refuse(FrameProblem::kForged);
  if (ahead) *rk = std::move(*ahead);
  if (h.counter < m.expected) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return refuse(FrameProblem::kReplayed);
  }
  if (h.counter > m.expected) {
    out.issues.push_back({sender, FrameProblem::kMissing, h.counter - m.expected});
    // The line under way lost a piece: it can never come whole.
    wipe(m.partial);
    m.inLine = false;
  }
  m.expected = h.counter + 1;
  if ((piece->flags & kPieceContinues) == 0) {
    wipe(m.partial);
    m.inLine = true;
  }
  // A piece whose line's start was lost (or refused) is dropped: it was
  // counted among the missing frames or the refused one already.
  if (m.inLine && m.partial.size() + piece->bytes.size() > kMaxConferenceLine) {
    wipe(m.partial);
    m.inLine = false;
    out.issues.push_back({sender, FrameProblem::kForged, 1});
  } else if (m.inLine) {
    m.partial.append(piece->bytes);
    if ((piece->flags & kPieceMore) == 0) {
      out.lines.push_back({sender, std::move(m.partial)});
      m.partial = std::string();
      m.inLine = false;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

}  // namespace orvex
