// The end of a call and the calls after it, and the user lists after the
// first, against a fake server that sends crafted packets over real TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/foreign_text.h"
#include "protocol/user_names.h"
#include "tests/client/client_fixture.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {
namespace {

using CallTest = ClientFixture;
using Answer = Client::CallAnswer;

constexpr auto kNoLongerThan = std::chrono::seconds(10);

// synced: true once the listener has answered a HELLO sent after what the
// test sent before, so that everything before it has been handled.
bool synced(FakeServer& fake) {
  Packet hello = makePacket(HELLO, 0, 0);
  hello.more = 9;  // marks this greeting
  if (!fake.send(hello)) return false;
  Packet reply;
  return fake.receive(reply) && reply.type == HELLO && reply.more == 9;
}

TEST_F(CallTest, TheEndCallOfThePeerEndsTheCallAndAnyOtherChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  ASSERT_EQ(reply.status, 1);
  const uint64_t call = client->currentCall();
  EXPECT_NE(call, 0u);

  // From another client, or from the server about someone else: nothing.
  for (const int32_t from : {9, kServerId, 0}) {
    SCOPED_TRACE(from);
    ASSERT_TRUE(fake->send(makePacket(END_CALL, from, kSelf)));
    ASSERT_TRUE(synced(*fake));
    EXPECT_EQ(client->currentCall(), call);
    EXPECT_EQ(client->sessionView().peerId, kPeer);
  }
  EXPECT_EQ(capture.count("Call ended"), 0u);

  ASSERT_TRUE(fake->send(makePacket(END_CALL, kPeer, kSelf)));
  EXPECT_TRUE(capture.waitFor("Call ended by client#7\n"));
  EXPECT_TRUE(waitUntil([&] { return client->currentCall() == 0; }, 10000));
  EXPECT_FALSE(client->sessionView().present);
  // The peer's DATA after the end is not taken for a call any more.
  auto peer = std::make_unique<encryptor>();
  ASSERT_TRUE(fake->send(dataPacket(*peer, kPeer, kSelf, "late\n")));
  EXPECT_TRUE(capture.waitFor("Listener:: Received data::Not in session\n"));

  // A callee whose call has ended takes the next one.
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(9, reply));
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(client->sessionView().peerId, 9);
  EXPECT_NE(client->currentCall(), call);
  EXPECT_EQ(capture.count("Call ended by client#"), 1u);
}

TEST_F(CallTest, HangingUpSendsEndCallAndTheNextCallHasFreshKeystreams) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  uint64_t previous = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(client->initiateChatSession(kPeer), 1);
    Packet call;
    ASSERT_TRUE(fake->receive(call));
    ASSERT_EQ(call.type, CALL);
    ASSERT_TRUE(fake->send(makePacket(CALL, kPeer, kSelf, 1)));
    EXPECT_EQ(client->awaitCallAnswer(), Answer::kAccepted);
    const uint64_t current = client->currentCall();
    EXPECT_NE(current, 0u);
    EXPECT_NE(current, previous);
    previous = current;
    // Each call's Session starts at the first keystream block.
    unsigned char line[1024] = "Hi this is me. Lets begin!";
    ASSERT_EQ(client->sendData(line, 26), Client::kSent);
    Packet data;
    ASSERT_TRUE(fake->receive(data));
    auto peer = std::make_unique<encryptor>();
    EXPECT_EQ(decryptPayload(*peer, data), "Hi this is me. Lets begin!");

    EXPECT_TRUE(client->hangUp());
    Packet end;
    ASSERT_TRUE(fake->receive(end));
    EXPECT_EQ(end.type, END_CALL);
    EXPECT_EQ(getSrc(end), kSelf);
    EXPECT_EQ(getDest(end), kPeer);
    EXPECT_EQ(client->currentCall(), 0u);
    EXPECT_EQ(client->sendData(line, 5), Client::kNotSent);
    // Hanging up again ends nothing and sends nothing.
    EXPECT_FALSE(client->hangUp());
    ASSERT_TRUE(synced(*fake));
  }
  EXPECT_EQ(capture.count("Call ended\n"), 2u);
}

TEST_F(CallTest, TheWaitForAnAnswerEndsOnARefusalAndOnALostConnection) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  // Refused by the server on the callee's behalf, and by the callee.
  for (const int32_t from : {kServerId, kPeer}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(client->initiateChatSession(kPeer), 1);
    Packet call;
    ASSERT_TRUE(fake->receive(call));
    auto answer = std::async(std::launch::async, [&] { return client->awaitCallAnswer(); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(fake->send(makePacket(CALL, from, kSelf, 0)));
    ASSERT_EQ(answer.wait_for(kNoLongerThan), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer::kRefused);
    EXPECT_FALSE(client->sessionView().present);
  }

  EXPECT_EQ(client->initiateChatSession(kPeer), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));
  auto answer = std::async(std::launch::async, [&] { return client->awaitCallAnswer(); });
  fake->closeConnection();
  ASSERT_EQ(answer.wait_for(kNoLongerThan), std::future_status::ready);
  EXPECT_EQ(answer.get(), Answer::kConnectionLost);
}

TEST_F(CallTest, LosingTheConnectionEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  fake->closeConnection();
  EXPECT_TRUE(capture.waitFor("Call ended: no connection to the server\n"));
  EXPECT_TRUE(waitUntil([&] { return client->currentCall() == 0; }, 10000));
  EXPECT_TRUE(client->connectionLost());
  // Nothing typed afterwards is reported as sent.
  unsigned char line[32] = "after the end\n";
  EXPECT_EQ(client->sendData(line, 14), Client::kNotSent);
  EXPECT_STREQ(reinterpret_cast<char*>(line), "after the end\n");
  EXPECT_EQ(capture.count("Send Data:"), 0u);
}

TEST_F(CallTest, StoppingInACallSendsEndCallBeforeTheStopByte) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  std::vector<std::pair<int, Packet>> seen;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      Packet p = zeroPacket();
      const int n = fake->receiveRecord(asBytes(p), sizeof p);
      if (n == 0) return;
      seen.emplace_back(n, p);
    }
    fake->send(makePacket(END_CALL, kServerId, 0));  // the answer to the stop byte
  });
  int len = -1;
  EXPECT_EQ(client->stopSSL(nullptr, &len), 0);
  server.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 1024);
  EXPECT_EQ(seen[0].second.type, END_CALL);
  EXPECT_EQ(getSrc(seen[0].second), kSelf);
  EXPECT_EQ(getDest(seen[0].second), kPeer);
  EXPECT_EQ(seen[1].first, 1);
  EXPECT_EQ(seen[1].second.type, END_CALL);
  EXPECT_EQ(len, 1024);
  EXPECT_TRUE(capture.waitFor("Call ended\n"));
  // A stop of this program's own is no lost connection.
  EXPECT_FALSE(client->connectionLost());
}

// shown: the ids and names of a user list, in its order.
std::vector<std::pair<int32_t, std::string>> shown(const ClientInfo* list) {
  std::vector<std::pair<int32_t, std::string>> all;
  for (const ClientInfo* n = list; n != nullptr; n = n->next.get()) {
    all.emplace_back(n->id, n->name);
  }
  return all;
}

TEST_F(CallTest, UserListsAskForNamesAndShowThemPrintable) {
  FakeServer::StartUp script;
  script.listPackets = {{7}};
  script.withNames = true;
  script.names = {{7, "bob"}};
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp(script));
  EXPECT_TRUE(fake->namesAsked());
  using Shown = std::vector<std::pair<int32_t, std::string>>;
  EXPECT_EQ(shown(list.get()), (Shown{{7, "bob"}}));

  // A later list: its replies come through the listener, which meanwhile
  // still answers what else arrives.
  auto later = std::async(std::launch::async, [&] {
    std::unique_ptr<ClientInfo> l;
    const int r = client->getActiveUserList(l, nullptr);
    return std::make_pair(r, shown(l.get()));
  });
  Packet request;
  ASSERT_TRUE(fake->receive(request));
  ASSERT_EQ(request.type, USER_LIST);
  EXPECT_EQ(getSrc(request), kSelf);
  EXPECT_EQ(getDest(request), kServerId);
  EXPECT_TRUE(asksForNames(request));
  Packet ids = makePacket(USER_LIST, kServerId, kSelf, 1);
  ids.more = 1;
  for (int i = 0; i < 4; ++i) storeBe32(ids.payload + 4 * i, std::vector<int32_t>{7, 9, 11, 12}[i]);
  ASSERT_TRUE(fake->send(ids));
  ASSERT_TRUE(synced(*fake));
  std::vector<Packet> names = namePackets(
      {{7, "bob"}, {9, "\x1b[2J\x07" + std::string(70, 'e')}, {11, ""}, {13, "not listed"}}, kServerId, kSelf);
  ASSERT_EQ(names.size(), 1u);
  names[0].more = 1;
  // A packet full of entries whose last one runs past its end: what comes
  // before that entry is kept, and the entry (for id 7) is not read.
  std::vector<std::pair<int32_t, std::string>> full = {{12, "carol"}};
  for (int32_t id = 100; id < 114; ++id) full.emplace_back(id, std::string(64, 'x'));
  Packet cut = namePackets(full, kServerId, kSelf)[0];
  ASSERT_EQ(cut.payload[919 + 3], 113);  // the last whole entry, 919 to 988
  storeBe32(cut.payload + 988, 7);
  cut.payload[988 + 4] = 64;  // 993 + 64 bytes: past the payload
  ASSERT_TRUE(fake->send(names[0]));
  ASSERT_TRUE(fake->send(cut));
  ASSERT_EQ(later.wait_for(kNoLongerThan), std::future_status::ready);
  const auto [result, got] = later.get();
  EXPECT_EQ(result, Client::kOk);
  // The long name in its listed form, its escapes shown as text.
  const std::string shownOdd = foreignText(listedForm("\x1b[2J\x07" + std::string(70, 'e')));
  ASSERT_EQ(shownOdd.rfind("\\x1b[2J\\x07eee", 0), 0u) << shownOdd;
  EXPECT_EQ(got, (Shown{{12, "carol"}, {11, ""}, {9, shownOdd}, {7, "bob"}}));

  // As the console shows them.
  std::unique_ptr<ClientInfo> head;
  for (const auto& [id, name] : got) {
    auto node = std::make_unique<ClientInfo>();
    node->id = id;
    node->name = name;
    node->next = std::move(head);
    head = std::move(node);
  }
  ui.showUser(head.get(), 0);
  EXPECT_TRUE(capture.waitFor("0. EXIT\n1. 7 (bob)\n2. 9 (" + shownOdd + ")\n3. 11\n4. 12 (carol)\nSelect the client"));
}

TEST_F(CallTest, ALaterListEndsWhenTheConnectionDoes) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  auto later = std::async(std::launch::async, [&] {
    std::unique_ptr<ClientInfo> l;
    const int r = client->getActiveUserList(l, nullptr);
    return std::make_pair(r, l == nullptr);
  });
  Packet request;
  ASSERT_TRUE(fake->receive(request));
  fake->closeConnection();
  ASSERT_EQ(later.wait_for(kNoLongerThan), std::future_status::ready);
  EXPECT_EQ(later.get(), std::make_pair(Client::kOk, true));
}

TEST_F(CallTest, AServerWithoutNamesGivesBareIds) {
  FakeServer::StartUp script;
  script.listPackets = {{7, 9}};
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp(script));
  using Shown = std::vector<std::pair<int32_t, std::string>>;
  EXPECT_EQ(shown(list.get()), (Shown{{9, ""}, {7, ""}}));
}

}  // namespace
}  // namespace orvex::testing
