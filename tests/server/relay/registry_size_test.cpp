// The registries made for more ids than one server ever held (a node of a
// cluster, or ORVEX_MAX_CLIENTS above 99): the ids still come in order and
// wrap at the new end, an id given from outside registers where it says,
// and calls, questions and conferences take ids above 99 and refuse ids
// beyond the size, at the edges of a small registry and of a large one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "server/relay/asked_callees.h"
#include "server/relay/client_list.h"
#include "server/relay/conference_list.h"
#include "server/relay/connection_list.h"
#include "tests/testlib/fake_record_writer.h"

namespace orvex {
namespace {

using testing::FakeRecordWriter;

constexpr int32_t kLarge = 1000;

std::vector<int32_t> listed(ClientList& clients, int32_t requester) {
  for (int32_t id = 1; id <= clients.maxClients(); ++id) clients.setActive(id);
  int32_t len = -1;
  std::string trace;
  const std::unique_ptr<uint8_t[]> list = clients.getClientList(requester, len, trace);
  std::vector<int32_t> ids;
  for (int32_t at = 0; at < len; at += 4) ids.push_back(loadBe32(list.get() + at));
  EXPECT_EQ(list[static_cast<std::size_t>(len)], 0);
  return ids;
}

// addInOrder: registers on conn under the next id, which must run from
// from to to.
void addInOrder(ClientList& clients, int32_t from, int32_t to, const std::shared_ptr<RecordWriter>& conn) {
  for (int32_t want = from; want <= to; ++want) {
    ASSERT_EQ(clients.getNewID(), want);
    ASSERT_EQ(clients.add(want, nullptr, "c", conn, nullptr), want);
  }
}

TEST(RegistrySizeTest, AThousandIdsComeInOrderAndWrapAtTheEnd) {
  ClientList clients(kLarge);
  EXPECT_EQ(clients.maxClients(), kLarge);
  const auto most = std::make_shared<FakeRecordWriter>();
  const auto five = std::make_shared<FakeRecordWriter>();
  const auto later = std::make_shared<FakeRecordWriter>();
  addInOrder(clients, 1, 4, most);
  addInOrder(clients, 5, 5, five);
  addInOrder(clients, 6, 499, most);
  addInOrder(clients, 500, 500, later);
  addInOrder(clients, 501, kLarge, most);
  EXPECT_EQ(clients.getNewID(), kLarge + 1);
  EXPECT_EQ(clients.add(kLarge + 1, nullptr, "x", most, nullptr), 0);
  // Every id but the requester's listed, in order, past what 99 ids needed.
  const std::vector<int32_t> all = listed(clients, 1);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLarge - 1));
  EXPECT_EQ(all.front(), 2);
  EXPECT_EQ(all.back(), kLarge);
  // Freed ids come back from the last id given on, wrapping after 1000.
  EXPECT_EQ(clients.removeConnection(later.get()), std::vector<int32_t>{500});
  EXPECT_EQ(clients.removeConnection(five.get()), std::vector<int32_t>{5});
  EXPECT_EQ(clients.getNewID(), 5);
  addInOrder(clients, 5, 5, most);
  addInOrder(clients, 500, 500, most);
  EXPECT_EQ(clients.add(clients.getNewID(), nullptr, "x", most, nullptr), 0);
  EXPECT_EQ(clients.getClientName(kLarge), "c");
  EXPECT_EQ(clients.getClientName(kLarge + 1), "");
}

TEST(RegistrySizeTest, AnIdGivenFromOutsideRegistersExactlyThere) {
  struct Row {
    const char* name;
    int32_t size;
    int32_t id;
    bool taken;
  };
  const Row rows[] = {
      {"the first id", kLarge, 1, true},
      {"above 99", kLarge, 700, true},
      {"the last id", kLarge, kLarge, true},
      {"one past the end", kLarge, kLarge + 1, false},
      {"zero", kLarge, 0, false},
      {"negative", kLarge, -3, false},
      {"the default's last", kMaxRegistered, 99, true},
      {"the default's end", kMaxRegistered, 100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientList clients(row.size);
    const auto conn = std::make_shared<FakeRecordWriter>();
    std::string trace;
    ASSERT_EQ(clients.addAt(row.id, row.id, nullptr, "dana", conn, &trace), row.taken);
    if (!row.taken) {
      EXPECT_EQ(trace, "");
      EXPECT_EQ(clients.getNewID(), 1);
      EXPECT_EQ(clients.idOnConnection(conn.get()), 0);
      continue;
    }
    EXPECT_EQ(trace, "Added Client " + std::to_string(row.id) + "\n");
    EXPECT_EQ(clients.idOnConnection(conn.get()), row.id);
    EXPECT_EQ(clients.getClientStream(row.id), conn);
    EXPECT_EQ(clients.getClientName(row.id), "dana");
    EXPECT_EQ(clients.getClientID(row.id), row.id);
    // In use: refused, the holder kept.
    const auto other = std::make_shared<FakeRecordWriter>();
    EXPECT_FALSE(clients.addAt(row.id, 1, nullptr, "eve", other, nullptr));
    EXPECT_EQ(clients.getClientStream(row.id), conn);
    // The next id searched for starts one past it, wrapping at the end.
    EXPECT_EQ(clients.getNewID(), row.id == row.size ? 1 : row.id + 1);
    // Once its holder has gone the id is free for the cluster to give again.
    EXPECT_EQ(clients.removeConnection(conn.get()), std::vector<int32_t>{row.id});
    EXPECT_TRUE(clients.addAt(row.id, row.id, nullptr, "eve", other, nullptr));
    EXPECT_EQ(listed(clients, 0), std::vector<int32_t>{row.id});
  }
}

TEST(RegistrySizeTest, CallsTakeIdsUpToTheSizeAndNoFurther) {
  ConnectionList calls(kLarge);
  EXPECT_EQ(calls.maxClients(), kLarge);
  EXPECT_EQ(calls.startConnection(999, 150), 150);
  EXPECT_TRUE(calls.isCallRunning(150, 999));
  EXPECT_EQ(calls.isConnected(999), 1);
  EXPECT_EQ(calls.peerOf(999), 150);
  EXPECT_EQ(calls.peerOf(150), 999);
  EXPECT_EQ(calls.startConnection(kLarge, 3), 3);
  EXPECT_EQ(calls.activeCalls(), 2);
  EXPECT_EQ(calls.startConnection(kLarge + 1, 3), 0);
  EXPECT_EQ(calls.isConnected(kLarge + 1), 0);
  std::string trace;
  EXPECT_EQ(calls.endCallsOf(999, trace), std::vector<int32_t>{150});
  EXPECT_EQ(calls.isConnected(999), 0);
  EXPECT_EQ(calls.isConnected(150), 0);
  EXPECT_EQ(calls.peerOf(kLarge), 3);
  EXPECT_EQ(calls.activeCalls(), 1);
  // The default keeps the old edge.
  ConnectionList small;
  EXPECT_EQ(small.startConnection(99, 1), 1);
  EXPECT_EQ(small.startConnection(100, 1), 0);
}

TEST(RegistrySizeTest, QuestionsToAndFromIdsAbove99) {
  AskedCallees asked(kLarge);
  asked.ask(900, 150);
  asked.ask(900, 3);
  asked.ask(900, kLarge);
  asked.ask(150, 900);
  asked.ask(kLarge + 1, 3);
  asked.ask(3, kLarge + 1);
  EXPECT_FALSE(asked.answer(kLarge + 1, 3));
  EXPECT_FALSE(asked.answer(3, kLarge + 1));
  // Answered once, and only by the callee asked.
  EXPECT_FALSE(asked.answer(150, 3));
  EXPECT_TRUE(asked.answer(900, 150));
  EXPECT_FALSE(asked.answer(900, 150));
  asked.ask(900, 150);
  asked.forget(900, 150);
  EXPECT_FALSE(asked.answer(900, 150));
  // 900 goes: the callers still waiting for it, increasing, and its own
  // question to 150 can no longer be answered.
  EXPECT_EQ(asked.forgetClient(900), (std::vector<int32_t>{3, kLarge}));
  EXPECT_FALSE(asked.answer(150, 900));
  EXPECT_FALSE(asked.answer(900, 3));
  EXPECT_TRUE(asked.forgetClient(900).empty());
  // The default keeps the old edge.
  AskedCallees small;
  small.ask(99, 1);
  small.ask(100, 1);
  EXPECT_TRUE(small.answer(99, 1));
  EXPECT_FALSE(small.answer(100, 1));
}

TEST(RegistrySizeTest, ConferencesOfIdsAbove99) {
  ConferenceList confs(kLarge);
  EXPECT_EQ(confs.maxClients(), kLarge);
  EXPECT_EQ(confs.create({150, kLarge + 1}), 0u);
  const uint32_t number = confs.create({150, 999});
  ASSERT_NE(number, 0u);
  EXPECT_EQ(confs.conferenceOf(999), number);
  EXPECT_FALSE(confs.invite(number, kLarge + 1, 150));
  ASSERT_TRUE(confs.invite(number, kLarge, 150));
  ASSERT_TRUE(confs.invite(number, 500, 999));
  EXPECT_TRUE(confs.busy(kLarge));
  EXPECT_EQ(confs.outstanding(number), 2);
  confs.forgetInviter(150);
  ASSERT_NE(confs.invitationOf(kLarge), nullptr);
  EXPECT_TRUE(confs.invitationOf(kLarge)->inviterGone);
  EXPECT_FALSE(confs.invitationOf(500)->inviterGone);
  const auto taken = confs.takeInvitation(kLarge);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->invitee, kLarge);
  EXPECT_EQ(taken->inviter, 150);
  EXPECT_EQ(confs.invitationOf(kLarge), nullptr);
  EXPECT_FALSE(confs.busy(kLarge));
  EXPECT_TRUE(confs.join(number, kLarge));
  EXPECT_EQ(confs.find(number)->members, (std::vector<int32_t>{150, 999, kLarge}));
  EXPECT_EQ(confs.outstanding(number), 1);
  // The default keeps the old edge.
  ConferenceList small;
  EXPECT_EQ(small.create({100}), 0u);
  EXPECT_NE(small.create({99}), 0u);
}

}  // namespace
}  // namespace orvex
