// Probe packets: DATA packets whose payload says who sent them, in which
// order and when, and carries a checksum over the whole record, so that the
// receiving end of a load can tell a packet that arrived complete, once and
// in order from one that was lost, repeated, reordered or corrupted.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

namespace orvex::bench {

// Payload layout of a probe (offsets into payload):
//   0..3  magic "OVBP"          4..7  sender tag (the load's stream index)
//   8..15 sequence number       16..23 send time, steady clock, nanoseconds
//   24..31 checksum of the 1024 bytes with this field taken as zero
//   32..   filler derived from tag and sequence, so that bytes spliced in
//          from another packet do not pass the check
constexpr int kProbeLength = 1008;

// fillProbe: builds a complete DATA probe in p (src and dest as given, in
// wire order) for stream tag and sequence seq; the time and the checksum
// are set by stampProbe just before the write.
void fillProbe(Packet& p, int32_t src, int32_t dest, uint32_t tag, uint64_t seq);

// stampProbe: writes the send time and then the checksum.
void stampProbe(Packet& p, uint64_t sendNs);

enum class ProbeCheck {
  kOk,
  kCorrupt,  // wrong magic, type, length, filler or checksum, or short record
};

struct ProbeInfo {
  uint32_t tag = 0;
  uint64_t seq = 0;
  uint64_t sendNs = 0;
};

// checkProbe: verifies a received record of n bytes and, when it is sound,
// fills info.
[[nodiscard]] ProbeCheck checkProbe(const uint8_t* bytes, int n, ProbeInfo& info);

// nowNs: the steady clock in nanoseconds (one clock for every thread of the
// process, so a time written by one thread can be read by another).
uint64_t nowNs();

}  // namespace orvex::bench
