/*
 * Derives frame keys from a sender's secret and seals or opens fixed-size AES-128-GCM frames with
 * them. derive turns a SenderSecret and a key id into a key and a salt; seal and open make the
 * nonce from that salt and the frame's counter, and authenticate the header, the conference
 * identity and the sender's id along with the text. Frame lengths are not checked here, so callers
 * must pass whole frames. A FrameKey reuses one cipher context and so must not be used by two
 * threads at once, and a counter must never be sealed twice under one key, which would break GCM.
 */
#include "client/conference/frame_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <utility>

namespace orvex {

namespace {

// Each label gives its own output from the same secret, so key, salt and next secret are
// independent. All clients of a conference must use the same texts, or they cannot read each
// other.
constexpr char kRatchetLabel[] = "orvex conference ratchet";
constexpr char kKeyLabel[] = "orvex conference key";
constexpr char kSaltLabel[] = "orvex conference salt";
// The last 4 bytes are the sender's id.
constexpr std::size_t kAadBytes = kFrameHeaderBytes + kConferenceIdentityBytes + 4;

// The algorithms are fetched once: a fetch takes a lock and a lookup that
// would otherwise cost every frame more than its AES pass.
EVP_KDF* hkdf() {
  // A static local is initialised once, even with several threads. A failed fetch is kept as null
  // too, which is why the users of both getters test for it.
  static const EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

const EVP_CIPHER* aesGcm() {
  static const EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  return cipher.get();
}

// runHkdf: HKDF-SHA-256 of key with info into out; expandOnly skips the
// extract step (the ratchet's secret is already uniform and of the hash's
// length).
bool runHkdf(const SenderSecret& key, const uint8_t* info, std::size_t infoLen, bool expandOnly, uint8_t* out,
             std::size_t outLen) {
  if (hkdf() == nullptr) return false;
  EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return false;
  // OSSL_PARAM keeps pointers and takes them as non-const, so these are writable arrays that live
  // until the derivation is done.
  char digest[] = "SHA256";
  char mode[] = "EXPAND_ONLY";
  // Room for digest, key, info, the optional mode and the end marker.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // A size of 0 lets the library measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.bytes().data()),
                                                  key.bytes().size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info), infoLen);
  if (expandOnly) params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0);
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, outLen, params) == 1;
}

// labelled: label (without its NUL) followed by the key id, big-endian.
template <std::size_t N>
std::array<uint8_t, N - 1 + 4> labelled(const char (&label)[N], uint32_t keyId) {
  // N counts the NUL: the key label has 20 characters, so N is 21 and the result is 24 bytes long.
  std::array<uint8_t, N - 1 + 4> info{};
  std::memcpy(info.data(), label, N - 1);
  storeBe32(info.data() + N - 1, static_cast<int32_t>(keyId));
  return info;
}

// Fills from the last byte backwards: 258 becomes six zero bytes, then 1 and 2.
void storeBe64(uint8_t* b, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t loadBe64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// aad must have room for kAadBytes. The identity and the sender are not in the frame itself, so a
// frame passed on under another member's id or into another conference fails its tag.
void additionalData(const uint8_t* header, const ConferenceIdentity& identity, int32_t sender, uint8_t* aad) {
  std::memcpy(aad, header, kFrameHeaderBytes);
  std::memcpy(aad + kFrameHeaderBytes, identity.data(), identity.size());
  storeBe32(aad + kFrameHeaderBytes + identity.size(), sender);
}

}  // namespace

SenderSecret::~SenderSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The step goes one way: whoever holds this secret can compute the next, but the next does not
// give this one back. This object is unchanged, and a failed result is wiped by its destructor.
std::optional<SenderSecret> SenderSecret::ratcheted() const {
  std::optional<SenderSecret> next(std::in_place);
  if (!runHkdf(*this, reinterpret_cast<const uint8_t*>(kRatchetLabel), sizeof kRatchetLabel - 1, true,
               next->bytes().data(), next->bytes().size())) {
    return std::nullopt;
  }
  return next;
}

// Byte 0 is the version, bytes 1 to 4 the key id and 5 to 12 the counter. The values are only
// claims until open has verified the tag.
FrameHeader readFrameHeader(const uint8_t* frame) {
  FrameHeader h;
  h.keyId = static_cast<uint32_t>(loadBe32(frame + 1));
  h.counter = loadBe64(frame + 5);
  return h;
}

std::optional<FrameKey> FrameKey::derive(const SenderSecret& secret, uint32_t keyId) {
  FrameKey k;
  k.keyId_ = keyId;
  const auto keyInfo = labelled(kKeyLabel, keyId);
  const auto saltInfo = labelled(kSaltLabel, keyId);
  k.ctx_.reset(EVP_CIPHER_CTX_new());
  // The tests run left to right and stop at the first failure; k's destructor then wipes whatever
  // had been derived.
  if (!k.ctx_ || aesGcm() == nullptr ||
      !runHkdf(secret, keyInfo.data(), keyInfo.size(), false, k.key_.data(), k.key_.size()) ||
      !runHkdf(secret, saltInfo.data(), saltInfo.size(), false, k.salt_.data(), k.salt_.size())) {
    return std::nullopt;
  }
  return std::optional<FrameKey>(std::move(k));
}

FrameKey::~FrameKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

// Arrays are copied by a move, so the source is wiped to leave one copy of the key. Its context is
// gone as well, which makes seal and open refuse it.
FrameKey::FrameKey(FrameKey&& other) noexcept
    : keyId_(other.keyId_), key_(other.key_), salt_(other.salt_), ctx_(std::move(other.ctx_)) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
  OPENSSL_cleanse(other.salt_.data(), other.salt_.size());
}

FrameKey& FrameKey::operator=(FrameKey&& other) noexcept {
  // Without this test a self-assignment would wipe the key it is meant to keep.
  if (this != &other) {
    keyId_ = other.keyId_;
    key_ = other.key_;
    salt_ = other.salt_;
    ctx_ = std::move(other.ctx_);
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    OPENSSL_cleanse(other.salt_.data(), other.salt_.size());
  }
  return *this;
}

// The counter is XORed into the 8 bytes after the salt's first 4: counter 0 gives the salt itself,
// counter 1 flips the lowest bit of byte 11. Different counters thus give different nonces under
// one key.
void FrameKey::nonce(uint64_t counter, uint8_t* out) const {
  std::memcpy(out, salt_.data(), salt_.size());
  uint8_t be[8];
  storeBe64(be, counter);
  for (std::size_t i = 0; i < 8; ++i) out[4 + i] ^= be[i];
}

// out must have room for header, padded text and tag. After a false its contents are not a usable
// frame.
bool FrameKey::seal(const ConferenceIdentity& identity, int32_t sender, uint64_t counter, uint8_t flags,
                    std::string_view piece, uint8_t* out) {
  if (!ctx_ || piece.size() > kFramePieceBytes) return false;
  out[0] = kFrameVersion;
  storeBe32(out + 1, static_cast<int32_t>(keyId_));
  storeBe64(out + 5, counter);
  // Starts as zeros, which serve as the padding that open checks; every frame has the same size
  // whatever the piece's length.
  std::array<uint8_t, kFramePlain> plain{};
  plain[0] = flags;
  // The length is big-endian: 300 is stored as 1 and 44.
  plain[1] = static_cast<uint8_t>(piece.size() >> 8);
  plain[2] = static_cast<uint8_t>(piece.size());
  if (!piece.empty()) std::memcpy(plain.data() + 3, piece.data(), piece.size());
  uint8_t iv[kFrameSaltBytes];
  nonce(counter, iv);
  uint8_t aad[kAadBytes];
  // Reads the header back from out, so version, key id and counter must be written before this.
  additionalData(out, identity, sender, aad);
  int len = 0;
  int fin = 0;
  // The order is the library's: key and nonce, then the additional data (a null output), the text,
  // and the tag last, as it exists only after the final call.
  const bool ok =
      EVP_EncryptInit_ex2(ctx_.get(), aesGcm(), key_.data(), iv, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx_.get(), nullptr, &len, aad, sizeof aad) == 1 &&
      EVP_EncryptUpdate(ctx_.get(), out + kFrameHeaderBytes, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx_.get(), out + kFrameHeaderBytes + len, &fin) == 1 &&
      len + fin == static_cast<int>(kFramePlain) &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagBytes),
                          out + kFrameHeaderBytes + kFramePlain) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

// The returned piece is a view into plain, so it lasts only as long as that buffer is alive and
// unchanged, and wiping it is then up to the caller.
std::optional<FramePiece> FrameKey::open(const ConferenceIdentity& identity, int32_t sender, const uint8_t* frame,
                                         std::array<uint8_t, kFramePlain>& plain) {
  if (!ctx_) return std::nullopt;
  const FrameHeader h = readFrameHeader(frame);
  if (h.keyId != keyId_) return std::nullopt;
  uint8_t iv[kFrameSaltBytes];
  nonce(h.counter, iv);
  uint8_t aad[kAadBytes];
  additionalData(frame, identity, sender, aad);
  // The library takes the expected tag through a non-const pointer.
  uint8_t tag[kFrameTagBytes];
  std::memcpy(tag, frame + kFrameHeaderBytes + kFramePlain, sizeof tag);
  int len = 0;
  int fin = 0;
  // The final call compares the tag, so what the second update wrote into plain is unproven until
  // it succeeds; on failure it is wiped before anyone can read it.
  const bool ok = EVP_DecryptInit_ex2(ctx_.get(), aesGcm(), key_.data(), iv, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx_.get(), nullptr, &len, aad, sizeof aad) == 1 &&
                  EVP_DecryptUpdate(ctx_.get(), plain.data(), &len, frame + kFrameHeaderBytes,
                                    static_cast<int>(kFramePlain)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(sizeof tag), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx_.get(), plain.data() + len, &fin) == 1 &&
                  len + fin == static_cast<int>(kFramePlain);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  FramePiece piece;
  piece.flags = plain[0];
  const std::size_t n = static_cast<std::size_t>(plain[1]) << 8 | plain[2];
  // An authentic frame can still be malformed: unknown flags, a length of 0 or one beyond
  // kFramePieceBytes are refused.
  bool wellFormed = (piece.flags & ~(kPieceMore | kPieceContinues)) == 0 && n >= 1 && n <= kFramePieceBytes;
  // Every piece but a line's last is a full one.
  if ((piece.flags & kPieceMore) != 0 && n != kFramePieceBytes) wellFormed = false;
  // One test for the whole padding, not a branch per byte.
  uint8_t padding = 0;
  // The length is used as an offset only once it has been found in range; otherwise the scan
  // starts at 3, and the frame is refused in either case.
  for (std::size_t i = 3 + (wellFormed ? n : 0); i < plain.size(); ++i) padding |= plain[i];
  if (padding != 0) wellFormed = false;
  if (!wellFormed) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  piece.bytes = std::string_view(reinterpret_cast<const char*>(plain.data() + 3), n);
  return piece;
}

}  // namespace orvex
