// encryptor: the end-to-end cipher of a call's chat data. AES-128 in counter
// mode under the key that all clients share, with the keystream computed in
// advance so that encrypting or decrypting a message is only an exclusive-or.
//
// Two ways to build it:
//  - encryptor(): the default keystream. Block i is AES(the 16-byte block that
//    holds i big-endian), for i in 0..262143; both directions read this one
//    table, each from its own position, which wraps to block 0 after 262143.
//  - encryptor(sendCounter, recvCounter): a negotiated keystream. Each
//    direction has its own counter space starting at the given 128-bit
//    big-endian counter block, and its own half of the table (131072 blocks).
//    A direction that has used its half computes the next 131072 blocks from
//    where its counter stands, so no counter block is ever used twice.
//
// Threads: after construction one thread may encrypt (direction 1) while
// another decrypts (direction 0) without a lock. Each direction writes only
// its own position, its own counters and (negotiated form) its own half of the
// table; the AES context is only read. Two threads must not use the same
// direction at once. About 4 MiB: allocate it on the heap; never copied.
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace orvex {

// keystreamAllocate: memory for an object that holds a whole keystream. One
// of 2 MiB or more is placed on 2 MiB boundaries and backed by huge pages
// where the system offers them, so that building one does not pay a page
// fault for every 4 KiB of its 4 MiB; a smaller one is only 64-byte aligned.
// Null when memory runs out. keystreamRelease gives it back.
void* keystreamAllocate(std::size_t size) noexcept;
void keystreamRelease(void* p) noexcept;

class encryptor {
 public:
#ifdef ORVEX_FUZZ_SMALL_KEYSTREAM
  // The fuzz build's table: 64 blocks instead of 262144, so that building a
  // Session costs a fuzz input 64 AES blocks, not 4 MiB of them, and the
  // wraps and refills come within a few packets. Every path is the same.
  static constexpr int kBlocks = 64;
#else
  static constexpr int kBlocks = 262144;
#endif
  static constexpr int kBlockSize = 16;
  static constexpr int kHalfBlocks = kBlocks / 2;  // negotiated form, per direction

  // encryptor: keyed from the installed shared key (client/shared_key.h), the
  // default keystream ready, both positions 0. Installing the key is checked
  // where the setting is read; building an encryptor with no key installed is
  // a programming error and aborts the process (an unkeyed keystream would
  // hand the chat to anyone who sees it).
  encryptor();

  // encryptor(sendCounter, recvCounter): the negotiated form, keyed the same
  // way; send blocks use the counter space starting at sendCounter, receive
  // blocks the one starting at recvCounter (16 bytes each, big-endian).
  encryptor(const unsigned char sendCounter[16], const unsigned char recvCounter[16]);

  // ~encryptor: wipes the AES context and the keystream.
  ~encryptor();

  encryptor(const encryptor&) = delete;
  encryptor& operator=(const encryptor&) = delete;

  // operator new / delete: an encryptor on the heap comes from
  // keystreamAllocate (below). The plain form ends the program when memory
  // runs out; the nothrow form gives null.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  // set_key: expands nbytes key bytes (16 for AES-128) into aes_ctx for
  // encryption. The AES module's result is not passed on.
  void set_key(unsigned char* key, int nbytes);

  // precompute_keys: fills the keystream. Default form: 262144 blocks from
  // counter, which is left 262144 further on. Negotiated form: both halves,
  // each from its direction's counter. Always 0. Not while another thread
  // uses crypt: it writes both directions' state.
  int precompute_keys();

  // crypt: exclusive-ors len bytes of buf in place with the keystream, from the
  // send position when direction is non-zero and the receive position when it
  // is 0, and moves that position on by len / 16 blocks. Returns 0, or -1 when
  // len is not a multiple of 16: then it prints
  // "Length not multiple of blocksize %d\n" with len and changes nothing.
  // A len of 0 or less (and a multiple of 16) changes nothing and returns 0.
  int crypt(unsigned char* buf, int len, int direction);

  // crypt_ctr: zeroes the 16 bytes of out, then encrypts the 16-byte block in
  // into them with ctx. Always 0.
  int crypt_ctr(mbedtls_aes_context* ctx, unsigned char* in, unsigned char* out);

  // Read-only views for tests.
  bool negotiated() const { return negotiated_; }
  // sendPosition / recvPosition: index of the block the next send / receive
  // block uses, within the whole table (default form) or within the
  // direction's half (negotiated form).
  int32_t sendPosition() const { return send_pos; }
  int32_t recvPosition() const { return recv_pos; }
  // keystreamBlock: block i of the table (0 <= i < kBlocks).
  const unsigned char* keystreamBlock(int i) const { return keystream[i]; }
  // nextSendCounter / nextRecvCounter: the counter block (16 bytes,
  // big-endian) that the next send / receive block is encrypted from.
  void nextSendCounter(unsigned char out[16]) const;
  void nextRecvCounter(unsigned char out[16]) const;

 private:
  // Lane: one direction's counters in the negotiated form. start is the
  // counter block of the first block of the direction's half; next is the
  // counter block that the half's next refill begins with.
  struct alignas(64) Lane {
    unsigned char start[16];
    unsigned char next[16];
  };

  void init(bool negotiated);
  void keyFromSharedKey();
  void refill(int base, Lane& lane);
  void nextCounter(int32_t pos, const Lane& lane, unsigned char out[16]) const;

  mbedtls_aes_context aes_ctx;
  alignas(64) unsigned char keystream[kBlocks][kBlockSize];
  unsigned char counter[16];  // default form's counter; the negotiated form uses the lanes
  // Each position on its own cache line: one is written by the sending
  // thread, the other by the receiving thread.
  alignas(64) int32_t send_pos;
  alignas(64) int32_t recv_pos;

  bool negotiated_ = false;
  Lane sendLane_;
  Lane recvLane_;
};

}  // namespace orvex
