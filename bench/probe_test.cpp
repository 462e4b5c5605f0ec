// The probe check that decides figure 7: a sound probe passes with its tag,
// sequence and time; each kind of damage a relay could do is caught.
#include "bench/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace orvex::bench {
namespace {

// Source 3, destination 4 and time 123456789 are fixed here, and the sound-probe test expects them
// back.
Packet stamped(uint32_t tag, uint64_t seq) {
  Packet p;
  fillProbe(p, 3, 4, tag, seq);
  stampProbe(p, 123456789);
  return p;
}

TEST(ProbeTest, SoundProbePassesWithItsFields) {
  const Packet p = stamped(7, 42);
  ProbeInfo info;
  // An assertion that ends the test, as info would still hold its zero defaults after a rejection.
  ASSERT_EQ(checkProbe(asBytes(p), kPacketSize, info), ProbeCheck::kOk);
  EXPECT_EQ(info.tag, 7u);
  EXPECT_EQ(info.seq, 42u);
  EXPECT_EQ(info.sendNs, 123456789u);
  EXPECT_EQ(p.type, DATA);
  EXPECT_EQ(getSrc(p), 3);
  EXPECT_EQ(getDest(p), 4);
  EXPECT_EQ(getLength(p), kProbeLength);
}

TEST(ProbeTest, DamageIsCaught) {
  struct Row {
    const char* name;
    int length;
    std::function<void(Packet&)> damage;
  };
  // Tag and sequence both differ from the probe under test, so the filler differs too. The splice
  // row copies only the second half, which leaves the first probe's checksum in place.
  const Packet other = stamped(8, 43);
  const Row rows[] = {
      {"payload bit flipped", 1024, [](Packet& p) { p.payload[500] ^= 1; }},
      {"last byte changed", 1024, [](Packet& p) { p.payload[kPayloadSize - 1] ^= 0x80; }},
      {"dest changed", 1024, [](Packet& p) { setDest(p, 5); }},
      {"reserved byte changed", 1024, [](Packet& p) { p.reserved1 = 1; }},
      {"type changed", 1024, [](Packet& p) { p.type = END_CALL; }},
      {"sequence changed", 1024, [](Packet& p) { p.payload[8] ^= 1; }},
      {"second half from another probe", 1024,
       [&other](Packet& p) { std::memcpy(asBytes(p) + 512, asBytes(other) + 512, 512); }},
      {"short record", 1000, [](Packet&) {}},
      {"all zeros", 1024, [](Packet& p) { p = zeroPacket(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages a fresh probe, so no change carries over to the next, and nothing is
    // stamped again afterwards.
    Packet p = stamped(7, 42);
    row.damage(p);
    ProbeInfo info;
    // The short row passes 1000 with its bytes intact, so only the length test can reject it.
    EXPECT_EQ(checkProbe(asBytes(p), row.length, info), ProbeCheck::kCorrupt);
  }
}

}  // namespace
}  // namespace orvex::bench
