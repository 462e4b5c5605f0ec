#include "client/call/keystream_protection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/packet.h"

namespace orvex {

namespace {

// roundUpToBlock: n rounded up to a whole number of 16-byte cipher blocks.
std::size_t roundUpToBlock(std::size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

E2eStep KeystreamProtection::established() {
  E2eStep step;
  step.state = E2eState::kEstablished;
  return step;
}

E2eStep KeystreamProtection::open(const uint8_t* payload, std::size_t len) {
  E2eStep step = established();
  if (payload == nullptr) return step;
  const std::size_t n = std::min(len, kPayloadSize);
  // The sender encrypted whole blocks, but only the text's bytes are given
  // (and kept): each byte of a counter-mode block decrypts on its own, so
  // the rest of the last block is left zero here. (A payload is 63 whole
  // blocks, so the rounding never passes the buffer's end.)
  unsigned char blocks[kPayloadSize] = {};
  std::memcpy(blocks, payload, n);
  cipher_->crypt(blocks, static_cast<int>(roundUpToBlock(n)), 0);
  const char* plain = reinterpret_cast<const char*>(blocks);
  step.lines.emplace_back(plain, strnlen(plain, n));
  return step;
}

E2eStep KeystreamProtection::seal(unsigned char* data, std::size_t len) {
  E2eStep step = established();
  const std::size_t n = std::min(len, kPayloadSize);
  cipher_->crypt(data, static_cast<int>(roundUpToBlock(n)), 1);
  step.packets.emplace_back(data, data + n);
  return step;
}

KeystreamPositions KeystreamProtection::positions() const {
  KeystreamPositions p;
  p.negotiated = cipher_->negotiated();
  p.sendPos = cipher_->sendPosition();
  p.recvPos = cipher_->recvPosition();
  return p;
}

}  // namespace orvex
