/*
 * Checks that a packet's fields land on fixed bytes: ids most significant byte first, the length
 * least significant byte first. Values go in through the setters and are read back as raw bytes as
 * well as through the getters, so a mistake made alike in both directions still shows.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(PacketTest, FieldsSitAtTheirWireOffsetsAndByteOrders) {
  Packet p = makePacket(DATA, 5, 0x01020304, 1);
  // A packet built anew carries nothing but the fields it was given.
  for (std::size_t i = 0; i < kPacketSize; ++i) {
    // Bytes 0 and 1 hold type and status, 4 to 11 the two ids; the length at 12 and 13 is not set
    // yet, so it must be 0 too.
    const bool field = i == 0 || i == 1 || (i >= 4 && i < 12);
    if (!field) {
      ASSERT_EQ(asBytes(p)[i], 0) << "byte " << i;
    }
  }
  setLength(p, 300);
  const uint8_t* b = asBytes(p);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[4], 0x00);
  EXPECT_EQ(b[5], 0x00);
  EXPECT_EQ(b[6], 0x00);
  EXPECT_EQ(b[7], 0x05);
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[11], 0x04);
  EXPECT_EQ(b[12], 0x2C);  // 300 = 0x012C, least significant byte first
  EXPECT_EQ(b[13], 0x01);
  EXPECT_EQ(getSrc(p), 5);
  EXPECT_EQ(getDest(p), 0x01020304);
  EXPECT_EQ(getLength(p), 300);
}

TEST(PacketTest, RawIdIsTheStoredBytesUnconverted) {
  Packet p = zeroPacket();
  setSrc(p, 5);
  // On a little-endian host id 5 "as stored" reads 0x05000000.
  const uint32_t one = 1;
  // The lowest-addressed byte of the number 1 is 1 only on a little-endian host.
  const bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
  EXPECT_EQ(static_cast<uint32_t>(rawSrc(p)), little ? 0x05000000u : 5u);
}

TEST(PacketTest, NegativeAndLargeIdsRoundTrip) {
  struct Row {
    const char* name;
    int32_t id;
  };
  const Row rows[] = {
      {"zero", 0}, {"max client", 99}, {"pid-sized", 4194304}, {"negative", -1}, {"int min", INT32_MIN}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Packet p = zeroPacket();
    setSrc(p, r.id);
    setDest(p, r.id);
    EXPECT_EQ(getSrc(p), r.id);
    EXPECT_EQ(getDest(p), r.id);
  }
}

}  // namespace
}  // namespace orvex
