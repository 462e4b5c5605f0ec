// OwnSenderKey and the key share's text.
#include "client/conference/sender_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <utility>

#include "client/conference/frame_cipher.h"

namespace orvex {

namespace {

// The key id holds 24 bits of generation.
constexpr uint32_t kLastGeneration = 0xffffff;
// makeKeyId ORs the step in unmasked, so a step of 256 would run into the generation bits.
constexpr uint32_t kLastStep = 0xff;
constexpr char kShareVersion[] = "v1";
constexpr std::size_t kKeyIdHex = 8;
constexpr std::size_t kSecretHex = 2 * kSenderSecretBytes;
constexpr std::size_t kCounterHex = 16;
// sizeof counts the terminating zero, hence the - 1: 2 + 1 + 8 + 1 + 64 + 1 + 16 = 93 bytes for
// every share.
constexpr std::size_t kShareTextBytes = sizeof kShareVersion - 1 + 1 + kKeyIdHex + 1 + kSecretHex + 1 + kCounterHex;

constexpr char kHexDigits[] = "0123456789abcdef";

// Most significant digit first, zero-padded to a fixed width: 0x1a in 4 digits gives 001a.
void appendHex(std::string& out, uint64_t v, std::size_t digits) {
  for (std::size_t i = digits; i-- > 0;) out += kHexDigits[(v >> (4 * i)) & 0xf];
}

// hexValue: a lowercase hex digit's value, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// readHex: digits (at most 16) hex digits at text[at]; false for any other
// byte.
bool readHex(std::string_view text, std::size_t at, std::size_t digits, uint64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    // The index is not checked here: the caller must know that text reaches at + digits.
    const int d = hexValue(text[at + i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

std::string encodeKeyShare(const SenderKeyShare& share) {
  std::string out;
  out.reserve(kShareTextBytes);
  out += kShareVersion;
  out += ' ';
  appendHex(out, share.keyId, kKeyIdHex);
  out += ' ';
  for (uint8_t b : share.secret) appendHex(out, b, 2);
  out += ' ';
  appendHex(out, share.nextCounter, kCounterHex);
  return out;
}

std::optional<SenderKeyShare> decodeKeyShare(std::string_view text) {
  // In the 93-byte text the key id is at 3, the secret at 12 and the counter at 77, with spaces at
  // 2, 11 and 76. The size is compared before any byte is indexed, which keeps the later lookups
  // in range.
  const std::size_t secretAt = sizeof kShareVersion - 1 + 1 + kKeyIdHex + 1;
  const std::size_t counterAt = secretAt + kSecretHex + 1;
  if (text.size() != kShareTextBytes || text.substr(0, sizeof kShareVersion - 1) != kShareVersion ||
      text[secretAt - kKeyIdHex - 2] != ' ' || text[secretAt - 1] != ' ' || text[counterAt - 1] != ' ') {
    return std::nullopt;
  }
  SenderKeyShare share;
  uint64_t keyId = 0;
  bool ok = readHex(text, secretAt - kKeyIdHex - 1, kKeyIdHex, keyId) &&
            readHex(text, counterAt, kCounterHex, share.nextCounter);
  for (std::size_t i = 0; ok && i < kSenderSecretBytes; ++i) {
    uint64_t b = 0;
    ok = readHex(text, secretAt + 2 * i, 2, b);
    share.secret[i] = static_cast<uint8_t>(b);
  }
  share.keyId = static_cast<uint32_t>(keyId);
  // Generation 0 is no key: renew makes generation 1 first.
  if (!ok || keyGeneration(share.keyId) == 0) {
    // The loop may have stopped at a bad digit with part of the secret already decoded, so that
    // part is wiped.
    OPENSSL_cleanse(share.secret.data(), share.secret.size());
    return std::nullopt;
  }
  return share;
}

void OwnSenderKey::FrameKeyDeleter::operator()(FrameKey* key) const { std::default_delete<FrameKey>()(key); }

OwnSenderKey::~OwnSenderKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

// The random bytes go to a local first, so a failure leaves the old secret, generation and cached
// key in use. Generation 0xffffff is the last, since one more would not fit the key id.
bool OwnSenderKey::renew() {
  if (generation_ >= kLastGeneration) return false;
  std::array<uint8_t, kSenderSecretBytes> fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return false;
  }
  secret_ = fresh;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  ++generation_;
  step_ = 0;
  key_.reset();
  return true;
}

bool OwnSenderKey::ratchet() {
  if (!ready()) return false;
  // Generation 1 at step 255 is key id 0x1ff; renew moves on to generation 2, step 0, which is
  // 0x200.
  if (step_ == kLastStep) return renew();
  const std::optional<SenderSecret> next = SenderSecret(secret_).ratcheted();
  if (!next) return false;
  secret_ = next->bytes();
  ++step_;
  key_.reset();
  return true;
}

// Before the first renew this gives generation 0, which decodeKeyShare and MemberKeys::addShare
// both turn away.
SenderKeyShare OwnSenderKey::share() const {
  SenderKeyShare s;
  s.keyId = makeKeyId(generation_, step_);
  s.secret = secret_;
  s.nextCounter = counter_;
  return s;
}

std::vector<FrameBytes> OwnSenderKey::seal(const ConferenceIdentity& identity, int32_t sender, std::string_view line) {
  if (!ready() || line.empty() || line.size() > kMaxConferenceLine) return {};
  // Rounds up: 976 bytes make (976 + 975) / 976 = 1 piece, 977 make 2.
  const std::size_t pieces = (line.size() + kFramePieceBytes - 1) / kFramePieceBytes;
  // The last counter is never used: a receiver could not expect one after it.
  if (counter_ >= std::numeric_limits<uint64_t>::max() - pieces) return {};
  const uint32_t keyId = makeKeyId(generation_, step_);
  if (!key_ || key_->keyId() != keyId) {
    std::optional<FrameKey> k = FrameKey::derive(SenderSecret(secret_), keyId);
    if (!k) return {};
    // Handed over to key_, whose deleter the public header can name.
    key_.reset(std::make_unique<FrameKey>(std::move(*k)).release());
  }
  std::vector<FrameBytes> frames(pieces, FrameBytes(kPayloadSize));
  for (std::size_t i = 0; i < pieces; ++i) {
    // For three pieces the flags are 1, 3, 2; a line that fits in one piece gets 0.
    const uint8_t flags = static_cast<uint8_t>((i + 1 < pieces ? kPieceMore : 0) | (i > 0 ? kPieceContinues : 0));
    // Each counter goes with one frame whether or not the seal succeeds, so
    // that no (key, counter) pair can ever be sealed twice.
    if (!key_->seal(identity, sender, counter_++, flags, line.substr(i * kFramePieceBytes, kFramePieceBytes),
                    frames[i].data())) {
      // The pieces sealed so far are dropped but their counters stay spent, so receivers see a gap
      // (kMissing) at the next frame they open.
      return {};
    }
  }
  return frames;
}

}  // namespace orvex
