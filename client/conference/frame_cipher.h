// The key schedule and the AEAD of one conference frame (the layout is in
// sender_keys.h): a sender's secret, its ratchet, and the key and nonce salt
// of one key id, derived once and kept, so that a frame costs one AES-GCM
// pass and no HKDF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/conference/sender_keys.h"
#include "protocol/tls_ptr.h"

namespace orvex {

constexpr std::size_t kFrameKeyBytes = 16;
constexpr std::size_t kFrameSaltBytes = 12;
// Flags of a frame's plaintext. kPieceContinues marks every piece but a
// line's first, so that a receiver that lost frames never shows the tail of
// a line as a whole one.
constexpr uint8_t kPieceMore = 0x01;
constexpr uint8_t kPieceContinues = 0x02;

// SenderSecret: a generation's secret at one ratchet step; wiped when it goes.
class SenderSecret {
 public:
  SenderSecret() = default;
  explicit SenderSecret(const std::array<uint8_t, kSenderSecretBytes>& bytes) : bytes_(bytes) {}
  ~SenderSecret();
  SenderSecret(const SenderSecret& other) = default;
  SenderSecret& operator=(const SenderSecret& other) = default;

  const std::array<uint8_t, kSenderSecretBytes>& bytes() const { return bytes_; }
  std::array<uint8_t, kSenderSecretBytes>& bytes() { return bytes_; }
  // ratcheted: the next step's secret; nullopt when OpenSSL fails.
  std::optional<SenderSecret> ratcheted() const;

 private:
  std::array<uint8_t, kSenderSecretBytes> bytes_{};
};

inline uint32_t keyGeneration(uint32_t keyId) { return keyId >> 8; }
inline uint32_t keyStep(uint32_t keyId) { return keyId & 0xff; }
inline uint32_t makeKeyId(uint32_t generation, uint32_t step) { return generation << 8 | step; }

// FrameHeader: bytes 0..12 of a frame as read (the version is checked by
// the caller).
struct FrameHeader {
  uint32_t keyId = 0;
  uint64_t counter = 0;
};
FrameHeader readFrameHeader(const uint8_t* frame);

// FramePiece: the plaintext of a frame that passed its tag.
struct FramePiece {
  uint8_t flags = 0;
  std::string_view bytes;  // into the buffer given to open
};

// FrameKey: the key material of one key id, with a cipher context kept for
// it. Move-only; wipes its key and salt.
class FrameKey {
 public:
  // derive: nullopt when OpenSSL fails.
  static std::optional<FrameKey> derive(const SenderSecret& secret, uint32_t keyId);
  ~FrameKey();
  FrameKey(FrameKey&& other) noexcept;
  FrameKey& operator=(FrameKey&& other) noexcept;
  FrameKey(const FrameKey&) = delete;
  FrameKey& operator=(const FrameKey&) = delete;

  uint32_t keyId() const { return keyId_; }

  // seal: one whole frame (kPayloadSize bytes into out) of a piece of at
  // most kFramePieceBytes; false when OpenSSL fails.
  bool seal(const ConferenceIdentity& identity, int32_t sender, uint64_t counter, uint8_t flags, std::string_view piece,
            uint8_t* out);
  // open: the piece of a kPayloadSize-byte frame under this key, its
  // plaintext in plain; nullopt when the tag fails or the plaintext is not
  // one that seal makes (unknown flags, a length out of range, a byte after
  // the piece that is not zero).
  std::optional<FramePiece> open(const ConferenceIdentity& identity, int32_t sender, const uint8_t* frame,
                                 std::array<uint8_t, kFramePlain>& plain);

 private:
  FrameKey() = default;
  void nonce(uint64_t counter, uint8_t* out) const;

  uint32_t keyId_ = 0;
  std::array<uint8_t, kFrameKeyBytes> key_{};
  std::array<uint8_t, kFrameSaltBytes> salt_{};
  EvpCipherCtxPtr ctx_;
};

}  // namespace orvex
