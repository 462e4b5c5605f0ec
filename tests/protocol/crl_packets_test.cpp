// The CRL reply: the server's encoding and the client's assembler.
#include "protocol/crl_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvex {
namespace {

constexpr int32_t kServer = 4242;
constexpr int32_t kClient = 7;

std::string bytesOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 5) & 0xff);
  return s;
}

TEST(CrlPacketsTest, RequestIsTypeSrcAndDestOnly) {
  const Packet p = crlRequest(kClient, kServer);
  const Packet expected = makePacket(9, kClient, kServer);
  EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
}

// Each size splits into whole payloads and a last piece, never an empty
// packet more than a reply needs, and assembles back to the same bytes.
TEST(CrlPacketsTest, PiecesAssembleToTheBytes) {
  struct Row {
    std::size_t size;
    std::size_t packets;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {1007, 1}, {1008, 1}, {1009, 2}, {2016, 2}, {2017, 3}, {50000, 50}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string der = bytesOf(row.size);
    const std::vector<Packet> packets = crlPackets(der, kServer, kClient);
    ASSERT_EQ(packets.size(), row.packets);
    CrlAssembler assembler;
    std::size_t at = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Packet& p = packets[i];
      const bool last = i + 1 == packets.size();
      EXPECT_EQ(p.type, CRL);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(p.more, last ? 0 : 1);
      EXPECT_EQ(p.reserved1, 0);
      EXPECT_EQ(p.reserved2, 0);
      EXPECT_EQ(getSrc(p), kServer);
      EXPECT_EQ(getDest(p), kClient);
      const std::size_t n = getLength(p);
      EXPECT_EQ(n, last ? row.size - at : kPayloadSize);
      EXPECT_EQ(std::memcmp(p.payload, der.data() + at, n), 0);
      for (std::size_t k = n; k < kPayloadSize; ++k) ASSERT_EQ(p.payload[k], 0) << k;
      at += n;
      EXPECT_EQ(assembler.add(p), last ? CrlAssembler::Result::kDone : CrlAssembler::Result::kMore);
    }
    EXPECT_EQ(assembler.der(), der);
  }
}

// replyOf: a finished reply of n bytes.
std::vector<Packet> replyOf(std::size_t n) { return crlPackets(bytesOf(n), kServer, kClient); }

// The answers that are not a CRL, alone or after pieces of one.
TEST(CrlPacketsTest, AssemblerTellsEveryOtherAnswerApart) {
  Packet refusal = crlRequest(kClient, kServer);  // as the server refuses it
  setSrc(refusal, kServer);
  setDest(refusal, kClient);
  // An older server's echo of the request: its type byte, then "\n\n".
  Packet echo = zeroPacket();
  asBytes(echo)[0] = 9;
  asBytes(echo)[1] = '\n';
  asBytes(echo)[2] = '\n';
  Packet otherType = replyOf(10)[0];
  otherType.type = USER_LIST;
  Packet badStatus = replyOf(10)[0];
  badStatus.status = 2;
  Packet tooLong = replyOf(10)[0];
  setLength(tooLong, kPayloadSize + 1);
  Packet badMore = replyOf(10)[0];
  badMore.more = 2;
  const Packet firstOfTwo = replyOf(1500)[0];
  using R = CrlAssembler::Result;
  struct Row {
    const char* name;
    std::vector<Packet> packets;
    R last;
  };
  const Row rows[] = {
      {"refused", {refusal}, R::kRefused},
      {"an older server's echo", {echo}, R::kNotSupported},
      {"another type", {otherType}, R::kMalformed},
      {"status 2", {badStatus}, R::kMalformed},
      {"a piece longer than a payload", {tooLong}, R::kMalformed},
      {"more 2", {badMore}, R::kMalformed},
      {"a refusal after a piece", {firstOfTwo, refusal}, R::kMalformed},
      {"an echo after a piece", {firstOfTwo, echo}, R::kMalformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CrlAssembler assembler;
    R r = R::kMore;
    for (const Packet& p : row.packets) r = assembler.add(p);
    EXPECT_EQ(r, row.last);
    EXPECT_EQ(assembler.der(), "");  // nothing half-taken is ever a CRL
    // The next reply is read afresh.
    for (const Packet& p : replyOf(1500)) r = assembler.add(p);
    EXPECT_EQ(r, R::kDone);
    EXPECT_EQ(assembler.der(), bytesOf(1500));
  }
}

// A reply up to the cap is taken; one byte more is malformed, at the piece
// that passes the cap.
TEST(CrlPacketsTest, AssemblerCapsTheReply) {
  using R = CrlAssembler::Result;
  for (const std::size_t size : {CrlAssembler::kMaxBytes, CrlAssembler::kMaxBytes + 1}) {
    SCOPED_TRACE(size);
    const std::vector<Packet> packets = replyOf(size);
    CrlAssembler assembler;
    std::size_t taken = 0;
    R r = R::kMore;
    for (const Packet& p : packets) {
      r = assembler.add(p);
      ++taken;
      if (r != R::kMore) break;
    }
    if (size <= CrlAssembler::kMaxBytes) {
      EXPECT_EQ(r, R::kDone);
      EXPECT_EQ(assembler.der().size(), size);
    } else {
      EXPECT_EQ(r, R::kMalformed);
      EXPECT_EQ(taken, packets.size());
      EXPECT_EQ(assembler.der(), "");
    }
  }
}

}  // namespace
}  // namespace orvex
