/*
 * Builds and verifies the packets of a relay run, so that a receiver can judge each one from its
 * bytes alone. fillProbe writes the header, magic, tag, sequence number and filler; stampProbe
 * then adds the time and the checksum, and has to come last because any later change breaks the
 * sum. checkProbe recomputes both the checksum and the filler. No state is kept between calls.
 */
#include "bench/probe.h"

#include <time.h>

#include <cstring>

namespace orvex::bench {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'V', 'B', 'P'};
// checksum steps through the record 8 bytes at a time, so this offset must be a multiple of 8, or
// the field would not be taken as zero.
constexpr std::size_t kSumOffset = kHeaderSize + 24;
constexpr std::size_t kFillerOffset = kHeaderSize + 32;

// Each step can be undone, the multiplier being odd, so two different inputs never give the same
// word.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

void put64(uint8_t* b, uint64_t v) { std::memcpy(b, &v, 8); }
uint64_t get64(const uint8_t* b) {
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

// checksum: a word-wise multiply-rotate sum over the whole record, with the
// checksum field counted as zero. Cheap enough that the load generator is not
// what limits a run, and position-dependent, so swapped words are caught.
uint64_t checksum(const uint8_t* bytes) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::size_t off = 0; off < kPacketSize; off += 8) {
    const uint64_t w = off == kSumOffset ? 0 : get64(bytes + off);
    h = (h ^ w) * 0x100000001b3ULL;
    h = (h << 23) | (h >> 41);
  }
  return h;
}

uint64_t fillerWord(uint32_t tag, uint64_t seq, std::size_t i) {
  return mix((static_cast<uint64_t>(tag) << 40) ^ (seq * 0x9e3779b97f4a7c15ULL) ^ i);
}

}  // namespace

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void fillProbe(Packet& p, int32_t src, int32_t dest, uint32_t tag, uint64_t seq) {
  p = makePacket(DATA, src, dest);
  setLength(p, kProbeLength);
  uint8_t* b = asBytes(p);
  std::memcpy(b + kHeaderSize, kMagic, 4);
  std::memcpy(b + kHeaderSize + 4, &tag, 4);
  put64(b + kHeaderSize + 8, seq);
  for (std::size_t off = kFillerOffset, i = 0; off < kPacketSize; off += 8, ++i) {
    put64(b + off, fillerWord(tag, seq, i));
  }
}

void stampProbe(Packet& p, uint64_t sendNs) {
  uint8_t* b = asBytes(p);
  put64(b + kHeaderSize + 16, sendNs);
  put64(b + kSumOffset, checksum(b));
}

ProbeCheck checkProbe(const uint8_t* b, int n, ProbeInfo& info) {
  // The length comes first because the checks below read all kPacketSize bytes.
  if (n != static_cast<int>(kPacketSize)) return ProbeCheck::kCorrupt;
  if (b[0] != DATA) return ProbeCheck::kCorrupt;
  if (std::memcmp(b + kHeaderSize, kMagic, 4) != 0) return ProbeCheck::kCorrupt;
  if (get64(b + kSumOffset) != checksum(b)) return ProbeCheck::kCorrupt;
  uint32_t tag;
  std::memcpy(&tag, b + kHeaderSize + 4, 4);
  const uint64_t seq = get64(b + kHeaderSize + 8);
  for (std::size_t off = kFillerOffset, i = 0; off < kPacketSize; off += 8, ++i) {
    if (get64(b + off) != fillerWord(tag, seq, i)) return ProbeCheck::kCorrupt;
  }
  // info is written only from here on; after kCorrupt it still holds what the caller put in.
  info.tag = tag;
  info.seq = seq;
  info.sendNs = get64(b + kHeaderSize + 16);
  return ProbeCheck::kOk;
}

}  // namespace orvex::bench
