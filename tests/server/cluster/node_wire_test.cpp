// The packets between nodes: what one node encodes the other decodes, and
// anything else is no message at all.
#include "server/cluster/node_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace orvex {
namespace {

// Builds the message both tests start from. Its eight sequence bytes all differ, so a swapped byte
// order would show, and its sender holds a digit, a hyphen and an underscore, which the decoder
// has to accept.
NodeMessage sample() {
  NodeMessage m;
  m.kind = NodeKind::kData;
  m.sequence = 0x0102030405060708ULL;
  m.from = "node-2_b";
  m.packet = makePacket(DATA, 7, 300);
  std::memcpy(m.packet.payload, "hello", 5);
  return m;
}

TEST(NodeWireTest, AMessageDecodesAsItWasEncoded) {
  for (const NodeKind kind : {NodeKind::kCallAsk, NodeKind::kCallAnswer, NodeKind::kData, NodeKind::kEndCall,
                              NodeKind::kConfDeliver, NodeKind::kConfUp, NodeKind::kConfGone}) {
    NodeMessage m = sample();
    m.kind = kind;
    const std::string bytes = encodeNodeMessage(m);
    // The length is exact: a 16-byte header, the name without a terminator, then a whole Packet.
    // For "node-2_b" that is 16 + 8 + sizeof(Packet).
    ASSERT_EQ(bytes.size(), 16 + m.from.size() + sizeof(Packet));
    const auto back = decodeNodeMessage(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->sequence, m.sequence);
    EXPECT_EQ(back->from, m.from);
    // Compares the whole struct, so the bytes after "hello" have to survive as well.
    EXPECT_EQ(std::memcmp(&back->packet, &m.packet, sizeof m.packet), 0);
  }
  // The number is big-endian on the wire.
  EXPECT_EQ(encodeNodeMessage(sample()).substr(8, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // The packets for one client always take one of the shards.
  EXPECT_EQ(nodeSubject("node1", 9), "orvex.node.node1.1");
  // Adding kNodeShards to an id leaves its subject unchanged, while the neighbours 9 and 10 part.
  EXPECT_EQ(nodeSubject("node1", 9), nodeSubject("node1", 9 + kNodeShards));
  EXPECT_NE(nodeSubject("node1", 9), nodeSubject("node1", 10));
}

TEST(NodeWireTest, MalformedMessagesAreRefused) {
  const std::string good = encodeNodeMessage(sample());
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
  };
  // Each entry copies the good message before it changes a byte, so no case affects the next.
  const Case cases[] = {
      {"empty", [] { return std::string(); }},
      {"the header alone", [&] { return good.substr(0, 16); }},
      {"one byte short", [&] { return good.substr(0, good.size() - 1); }},
      {"one byte over", [&] { return good + "x"; }},
      {"another magic",
       [&] {
         std::string b = good;
         b[3] = '2';
         return b;
       }},
      {"kind 0",
       [&] {
         std::string b = good;
         b[4] = 0;
         return b;
       }},
      {"kind 8",
       [&] {
         // Byte 4 is the kind. The seven kinds above decode, so a new one that takes 8 has to move
         // this case.
         std::string b = good;
         b[4] = 8;
         return b;
       }},
      {"a name length of 0",
       [&] {
         std::string b = good;
         b[5] = 0;
         return b;
       }},
      {"a name length past the packet",
       [&] {
         std::string b = good;
         // The sender has 8 characters; claiming 65 asks for 57 bytes more than the message holds.
         b[5] = 65;
         return b;
       }},
      {"reserved bytes set",
       [&] {
         std::string b = good;
         b[6] = 1;
         return b;
       }},
      {"a name with a dot",
       [&] {
         std::string b = good;
         // Turns the hyphen of "node-2_b" into a dot. Length and header stay valid, so only the
         // check of the name's characters can refuse it. A dot separates tokens in a NATS subject.
         b[16 + 4] = '.';
         return b;
       }},
      {"a name with a newline",
       [&] {
         std::string b = good;
         b[16] = '\n';
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeNodeMessage(c.bytes()));
  }
}

}  // namespace
}  // namespace orvex
