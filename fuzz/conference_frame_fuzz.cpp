// Fuzz target: a conference member's receiving side (MemberKeys) under any
// mix of frames and key shares from two senders: Alice (7), whose first key
// the receiver holds from the start, and Carol (9), whose key comes only if
// the input gives it. The harness seals with the same known secrets through
// the frame cipher itself, so that genuine frames of any counter, key step,
// generation and flags reach the checks past the tag; raw bytes and changed
// frames test everything before it.
//
// Oracle: a sealed frame with a byte changed never yields a line; a
// departed sender's frames are refused; a line comes only from the sender
// whose frame completed it, never empty nor longer than a member may send;
// the frames held never exceed the room; a share text that decodes encodes
// back to itself.
//
//   ops, the low 3 bits say which, bit 3 the sender (0: Alice, 1: Carol),
//   bits 4..7 an argument a:
//     0 seal a line of (next byte * 8 + 1) bytes, as OwnSenderKey would, and
//       open its frames
//     1 seal one frame with flags (next byte & 7) and a piece of (next byte *
//       4) bytes (none over a piece's room), and open it
//     2 the rest of the input as one frame (of its length, up to a payload)
//     3 move the sender's counter by the next byte as a signed number
//     4 ratchet the sender a + 1 steps (past step 255: a new generation)
//     5 a new generation; with a odd, its share given to the receiver
//     6 the next byte's count of input bytes as a key share's text, taken
//       for the sender when it decodes
//     7 a % 4: 0 drop the previous generation, 1 remove the sender, 2 give
//       the sender's current share, 3 seal a line and open it with the byte
//       at (next byte * 4) changed
//   at most kMaxSteps ops an input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/conference/frame_cipher.h"
#include "client/conference/sender_keys.h"
#include "fuzz/fuzz_sink.h"

namespace {

using orvex::FrameBytes;
using orvex::FrameKey;
using orvex::FrameProblem;
using orvex::FrameResult;
using orvex::SenderSecret;

constexpr orvex::ConferenceIdentity kIdentity = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                                                 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
constexpr std::size_t kMaxHeld = 4;
// A few lines, shares and faults in any order reach every rule; longer
// inputs would only repeat them.
constexpr int kMaxSteps = 24;

// Sender: the harness's copy of one member's sending key.
struct Sender {
  int32_t id = 0;
  uint32_t generation = 1;
  uint32_t step = 0;
  SenderSecret secret;
  uint64_t counter = 0;
  bool departed = false;
  std::optional<FrameKey> key;

  uint32_t keyId() const { return orvex::makeKeyId(generation, step); }
  orvex::SenderKeyShare share() const {
    orvex::SenderKeyShare s;
    s.keyId = keyId();
    s.secret = secret.bytes();
    s.nextCounter = counter;
    return s;
  }
  FrameKey* frameKey() {
    if (!key || key->keyId() != keyId()) key = FrameKey::derive(secret, keyId());
    return key ? &*key : nullptr;
  }
  void advance() {
    std::optional<SenderSecret> next = secret.ratcheted();
    if (!next) __builtin_trap();
    secret = *next;
  }
  void ratchet(uint32_t steps) {
    for (uint32_t i = 0; i < steps; ++i) {
      advance();
      if (step == 0xff) {
        ++generation;
        step = 0;
      } else {
        ++step;
      }
    }
  }
};

Sender makeSender(int32_t id, uint8_t seed) {
  Sender s;
  s.id = id;
  std::array<uint8_t, orvex::kSenderSecretBytes> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  s.secret = SenderSecret(bytes);
  return s;
}

struct Harness {
  orvex::MemberKeys keys{kIdentity, kMaxHeld};
  Sender alice = makeSender(7, 0x10);
  Sender carol = makeSender(9, 0x80);

  // check: the oracle over one result; frame: r is of a frame from the
  // sender, forged: one that cannot be genuine.
  void check(const FrameResult& r, const Sender& from, bool frame, bool forged) {
    for (const orvex::OpenedLine& l : r.lines) {
      if (forged || l.sender != from.id || l.text.empty() || l.text.size() > orvex::kMaxConferenceLine) {
        __builtin_trap();
      }
      orvex::fuzz::fold(l.text.data(), l.text.size());
    }
    if (frame && from.departed &&
        (!r.lines.empty() || r.issues.size() != 1 ||
         (r.issues[0].problem != FrameProblem::kDeparted && r.issues[0].problem != FrameProblem::kForged))) {
      __builtin_trap();
    }
    if (keys.held(alice.id) + keys.held(carol.id) > kMaxHeld) __builtin_trap();
    const std::size_t counts[] = {r.lines.size(), r.issues.size()};
    orvex::fuzz::fold(counts, sizeof counts);
  }

  void open(Sender& from, const FrameBytes& f, bool forged, std::size_t n = orvex::kPayloadSize) {
    check(keys.open(from.id, f.data(), n), from, true, forged);
  }

  // seal: one frame of the sender at its next counter; empty when the piece
  // does not fit.
  FrameBytes seal(Sender& from, uint8_t flags, const std::string& piece) {
    FrameKey* k = from.frameKey();
    FrameBytes f(orvex::kPayloadSize);
    if (k == nullptr || !k->seal(kIdentity, from.id, from.counter, flags, piece, f.data())) return {};
    ++from.counter;
    return f;
  }

  std::vector<FrameBytes> sealLine(Sender& from, std::size_t n, char c) {
    const std::string line(n, c);
    std::vector<FrameBytes> frames;
    for (std::size_t at = 0; at < n; at += orvex::kFramePieceBytes) {
      const bool more = at + orvex::kFramePieceBytes < n;
      const uint8_t flags =
          static_cast<uint8_t>((more ? orvex::kPieceMore : 0) | (at > 0 ? orvex::kPieceContinues : 0));
      frames.push_back(seal(from, flags, line.substr(at, orvex::kFramePieceBytes)));
    }
    return frames;
  }

  void share(Sender& from, const orvex::SenderKeyShare& s) { check(keys.addShare(from.id, s), from, false, false); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Harness h;
  h.share(h.alice, h.alice.share());
  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  int steps = 0;
  int lineNo = 0;
  while (at < size && steps++ < kMaxSteps) {
    const uint8_t op = next();
    Sender& from = (op & 0x08) == 0 ? h.alice : h.carol;
    const uint8_t a = op >> 4;
    switch (op & 0x07) {
      case 0: {
        const std::size_t n = static_cast<std::size_t>(next()) * 8 + 1;
        for (const FrameBytes& f : h.sealLine(from, n, static_cast<char>('a' + lineNo++ % 26))) {
          if (!f.empty()) h.open(from, f, false);
        }
        break;
      }
      case 1: {
        const uint8_t flags = next() & 0x07;
        const std::string piece(static_cast<std::size_t>(next()) * 4, 'p');
        const FrameBytes f = h.seal(from, flags, piece);
        if (!f.empty()) h.open(from, f, false);
        break;
      }
      case 2: {
        const std::size_t n = std::min(size - at, orvex::kPayloadSize);
        FrameBytes f(orvex::kPayloadSize);
        std::copy(data + at, data + at + n, f.begin());
        at = size;
        // Raw bytes may be a genuine frame that the input carries.
        h.open(from, f, false, n);
        break;
      }
      case 3:
        from.counter += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(next())));
        break;
      case 4:
        from.ratchet(a + 1u);
        break;
      case 5:
        from.advance();
        ++from.generation;
        from.step = 0;
        if ((a & 1) != 0) h.share(from, from.share());
        break;
      case 6: {
        const std::size_t n = std::min<std::size_t>(next(), size - at);
        const std::optional<orvex::SenderKeyShare> s =
            orvex::decodeKeyShare(std::string_view(reinterpret_cast<const char*>(data + at), n));
        at += n;
        if (s) {
          // What decodes, encodes back to the same text.
          if (orvex::encodeKeyShare(*s) != std::string_view(reinterpret_cast<const char*>(data + at - n), n)) {
            __builtin_trap();
          }
          h.share(from, *s);
        }
        break;
      }
      default:
        switch (a % 4) {
          case 0:
            h.keys.dropPrevious(from.id);
            break;
          case 1:
            h.check(h.keys.remove(from.id), from, false, false);
            from.departed = true;
            if (h.keys.hasKey(from.id) || h.keys.held(from.id) != 0) __builtin_trap();
            break;
          case 2:
            h.share(from, from.share());
            break;
          default: {
            FrameBytes f = h.seal(from, 0, "changed");
            const std::size_t pos = static_cast<std::size_t>(next()) * 4 % orvex::kPayloadSize;
            if (f.empty()) break;
            f[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
            h.open(from, f, true);
            break;
          }
        }
        break;
    }
  }
  return 0;
}
