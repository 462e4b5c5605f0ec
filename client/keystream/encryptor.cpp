#include "client/keystream/encryptor.h"

#include <mbedtls/platform_util.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/keystream/shared_key.h"
#include "client/keystream/util.h"

namespace orvex {

namespace {

// incrementCounter: adds one to a 128-bit big-endian counter block, carrying
// from byte 15 towards byte 0 and stopping at the first byte that did not wrap.
inline void incrementCounter(unsigned char c[16]) {
  for (int i = 15; i >= 0; --i) {
    if (++c[i] != 0) return;
  }
}

// addToCounter: out = c + n, both 128-bit big-endian.
void addToCounter(const unsigned char c[16], uint32_t n, unsigned char out[16]) {
  uint64_t carry = n;
  for (int i = 15; i >= 0; --i) {
    const uint64_t sum = c[i] + (carry & 0xff);
    out[i] = static_cast<unsigned char>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
}

// xorBlock: buf ^= ks over one 16-byte block, two 8-byte words at a time
// (memcpy keeps it free of alignment and aliasing assumptions).
inline void xorBlock(unsigned char* buf, const unsigned char* ks) {
  uint64_t b0, b1, k0, k1;
  std::memcpy(&b0, buf, 8);
  std::memcpy(&b1, buf + 8, 8);
  std::memcpy(&k0, ks, 8);
  std::memcpy(&k1, ks + 8, 8);
  b0 ^= k0;
  b1 ^= k1;
  std::memcpy(buf, &b0, 8);
  std::memcpy(buf + 8, &b1, 8);
}

}  // namespace

encryptor::encryptor() {
  init(false);
  precompute_keys();
}

encryptor::encryptor(const unsigned char sendCounter[16], const unsigned char recvCounter[16]) {
  init(true);
  std::memcpy(sendLane_.next, sendCounter, 16);
  std::memcpy(recvLane_.next, recvCounter, 16);
  precompute_keys();
}

void* keystreamAllocate(std::size_t size) noexcept {
  constexpr std::size_t kHugePage = 2u << 20;
  void* p = nullptr;
  if (size < kHugePage) {
    // Too small to gain from a huge page (the fuzz build's keystream).
    return posix_memalign(&p, 64, size) == 0 ? p : nullptr;
  }
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
  // Advice only: where the system has no huge pages to give, plain pages serve.
  madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void keystreamRelease(void* p) noexcept { std::free(p); }

void* encryptor::operator new(std::size_t size) {
  void* p = keystreamAllocate(size);
  if (p == nullptr) {
    // Nothing throws here: running out of memory for a keystream ends the program.
    std::fputs("encryptor: out of memory\n", stderr);
    std::abort();
  }
  return p;
}

void* encryptor::operator new(std::size_t size, const std::nothrow_t&) noexcept { return keystreamAllocate(size); }

void encryptor::operator delete(void* p) noexcept { keystreamRelease(p); }

encryptor::~encryptor() {
  mbedtls_aes_free(&aes_ctx);
  // The keystream decrypts every message of the call; it does not outlive it.
  mbedtls_platform_zeroize(keystream, sizeof keystream);
}

void encryptor::init(bool negotiated) {
  negotiated_ = negotiated;
  // The keystream table is not zero-filled first: precompute_keys writes every
  // block, and crypt_ctr zeroes each block before it encrypts into it.
  std::memset(counter, 0, sizeof counter);
  send_pos = 0;
  recv_pos = 0;
  std::memset(&sendLane_, 0, sizeof sendLane_);
  std::memset(&recvLane_, 0, sizeof recvLane_);
  mbedtls_aes_init(&aes_ctx);
  keyFromSharedKey();
}

void encryptor::keyFromSharedKey() {
  char text[kSharedKeyHexDigits + 1];
  if (!copySharedKeyText(text)) {
    std::fputs("encryptor: no shared key installed\n", stderr);
    std::abort();
  }
  unsigned char key[kSharedKeyHexDigits / 2] = {};
  const int n = unhexify(key, text);
  mbedtls_platform_zeroize(text, sizeof text);
  set_key(key, n);
  mbedtls_platform_zeroize(key, sizeof key);
}

void encryptor::set_key(unsigned char* key, int nbytes) {
  (void)mbedtls_aes_setkey_enc(&aes_ctx, key, static_cast<unsigned int>(nbytes) * 8u);
}

int encryptor::crypt_ctr(mbedtls_aes_context* ctx, unsigned char* in, unsigned char* out) {
  std::memset(out, 0, kBlockSize);
  (void)mbedtls_aes_crypt_ecb(ctx, MBEDTLS_AES_ENCRYPT, in, out);
  return 0;
}

int encryptor::precompute_keys() {
  if (negotiated_) {
    refill(0, sendLane_);
    refill(kHalfBlocks, recvLane_);
    return 0;
  }
  for (int i = 0; i < kBlocks; ++i) {
    crypt_ctr(&aes_ctx, counter, keystream[i]);
    incrementCounter(counter);
  }
  return 0;
}

void encryptor::refill(int base, Lane& lane) {
  std::memcpy(lane.start, lane.next, 16);
  for (int i = 0; i < kHalfBlocks; ++i) {
    crypt_ctr(&aes_ctx, lane.next, keystream[base + i]);
    incrementCounter(lane.next);
  }
}

int encryptor::crypt(unsigned char* buf, int len, int direction) {
  if (len % kBlockSize != 0) {
    std::printf("Length not multiple of blocksize %d\n", len);
    return -1;
  }
  if (len <= 0) return 0;
  const int blocks = len / kBlockSize;
  int32_t& pos = direction != 0 ? send_pos : recv_pos;

  if (!negotiated_) {
    for (int b = 0; b < blocks; ++b) {
      xorBlock(buf + b * kBlockSize, keystream[pos]);
      if (++pos == kBlocks) pos = 0;
    }
    return 0;
  }

  const int base = direction != 0 ? 0 : kHalfBlocks;
  Lane& lane = direction != 0 ? sendLane_ : recvLane_;
  for (int b = 0; b < blocks; ++b) {
    if (pos == kHalfBlocks) {
      // The half is used up: carry on from where this direction's counter
      // stands rather than reuse a block.
      refill(base, lane);
      pos = 0;
    }
    xorBlock(buf + b * kBlockSize, keystream[base + pos]);
    ++pos;
  }
  return 0;
}

void encryptor::nextCounter(int32_t pos, const Lane& lane, unsigned char out[16]) const {
  addToCounter(lane.start, static_cast<uint32_t>(pos), out);
}

void encryptor::nextSendCounter(unsigned char out[16]) const {
  if (!negotiated_) {
    std::memset(out, 0, 16);
    addToCounter(out, static_cast<uint32_t>(send_pos), out);
    return;
  }
  nextCounter(send_pos, sendLane_, out);
}

void encryptor::nextRecvCounter(unsigned char out[16]) const {
  if (!negotiated_) {
    std::memset(out, 0, 16);
    addToCounter(out, static_cast<uint32_t>(recv_pos), out);
    return;
  }
  nextCounter(recv_pos, recvLane_, out);
}

}  // namespace orvex
