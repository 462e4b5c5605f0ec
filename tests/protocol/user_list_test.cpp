// The id packets of a user-list reply: however many ids, a reader that
// takes ids up to each packet's first zero while `more` is set gets them
// all back, in order, and a list that fits one packet keeps the one packet
// it always was.
#include "protocol/user_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/user_names.h"

namespace orvex {
namespace {

constexpr int32_t kServer = 4242;
constexpr int32_t kRequester = 77;

// readIds: the client's reading of a reply: ids up to the first zero of
// each packet that is not a name packet, until a packet without `more`.
// False when a packet comes after the one that ended the reply.
bool readIds(const std::vector<Packet>& reply, std::vector<int32_t>& ids) {
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const Packet& p = reply[i];
    std::map<int32_t, std::string> names;
    if (!readNamePacket(p, names)) {
      for (std::size_t word = 0; word < kIdsPerPacket; ++word) {
        const int32_t id = loadBe32(p.payload + 4 * word);
        if (id == 0) break;
        ids.push_back(id);
      }
    }
    if (p.more == 0) return i + 1 == reply.size();
  }
  return false;
}

TEST(UserListTest, IdsSpreadOverPacketsAndReadBackWhole) {
  struct Row {
    const char* name;
    std::size_t ids;
    std::size_t packets;
  };
  const Row rows[] = {
      {"no ids", 0, 1},          {"one id", 1, 1},
      {"a full packet", 252, 1}, {"one over a packet", 253, 2},
      {"six hundred", 600, 3},   {"two full packets", 504, 2},
  };
  for (const Row& row : rows) {
    for (const bool namesFollow : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (namesFollow ? ", names follow" : ""));
      std::vector<int32_t> ids;
      // Ids above 99 and above 65535, so that every byte of an id counts.
      for (std::size_t i = 0; i < row.ids; ++i) ids.push_back(static_cast<int32_t>(1 + i * 331));
      const std::vector<Packet> packets = idListPackets(ids, kServer, kRequester, namesFollow);
      ASSERT_EQ(packets.size(), row.packets);
      for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Packet& p = packets[i];
        EXPECT_EQ(p.type, USER_LIST);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(getSrc(p), kServer);
        EXPECT_EQ(getDest(p), kRequester);
        EXPECT_EQ(p.more, (i + 1 < packets.size() || namesFollow) ? 1 : 0);
        EXPECT_EQ(p.reserved1, 0);
        EXPECT_EQ(getLength(p), 0);
        // A short packet ends its ids with a zero id, and nothing after it.
        const std::size_t held = std::min(kIdsPerPacket, row.ids - std::min(row.ids, i * kIdsPerPacket));
        for (std::size_t word = held; word < kIdsPerPacket; ++word) {
          ASSERT_EQ(loadBe32(p.payload + 4 * word), 0) << word;
        }
      }
      std::vector<Packet> reply = packets;
      if (namesFollow) reply.push_back(namePackets({}, kServer, kRequester).front());
      std::vector<int32_t> got;
      EXPECT_TRUE(readIds(reply, got));
      EXPECT_EQ(got, ids);
    }
  }
}

TEST(UserListTest, AListThatFitsIsTheOnePacketItAlwaysWas) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{98}, kIdsPerPacket}) {
    SCOPED_TRACE(n);
    std::vector<int32_t> ids;
    Packet expected = makePacket(USER_LIST, kServer, kRequester, 1);
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(static_cast<int32_t>(i + 2));
      storeBe32(expected.payload + 4 * i, static_cast<int32_t>(i + 2));
    }
    const std::vector<Packet> packets = idListPackets(ids, kServer, kRequester, false);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::memcmp(&packets[0], &expected, sizeof expected), 0);
  }
}

}  // namespace
}  // namespace orvex
