// Every message type over real TLS against the server process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/user_names.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class ServerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.start()) << srv.diagnostics(); }

  // client: a connected, greeted and registered client named name.
  std::unique_ptr<TlsTestClient> client(const std::string& name, int32_t* id) {
    auto c = std::make_unique<TlsTestClient>(TlsTestClient::forClient(name));
    EXPECT_TRUE(c->connect(srv.port())) << c->error();
    EXPECT_TRUE(c->greet()) << c->error();
    *id = c->registerClient(&serverId);
    EXPECT_NE(*id, 0);
    return c;
  }
  static void expectRefusal(const Packet& p, uint8_t type, int32_t dest, int32_t serverId) {
    EXPECT_EQ(p.type, type);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(getDest(p), dest);
    EXPECT_EQ(getSrc(p), serverId);
    const Packet zero = zeroPacket();
    EXPECT_EQ(std::memcmp(p.payload, zero.payload, sizeof p.payload), 0);
  }
  // noRecord: nothing arrives within a short wait.
  static bool noRecord(TlsTestClient& c) { return c.readRecord(300).status == TlsTestClient::Status::kTimeout; }

  ServerProcess srv;
  int32_t serverId = 0;
};

TEST_F(ServerProtocolTest, GreetRegisterAndList) {
  int32_t a = 0, b = 0;
  auto alice = client("alice", &a);
  EXPECT_EQ(serverId, srv.pid());
  bool ok = false;
  EXPECT_TRUE(alice->listUsers(a, &ok).empty());  // the only active client
  EXPECT_TRUE(ok);
  auto bob = client("bob", &b);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(alice->listUsers(a, &ok), std::vector<int32_t>{b});
  EXPECT_EQ(bob->listUsers(b, &ok), std::vector<int32_t>{a});
  EXPECT_TRUE(srv.waitForStdout("New user: cid = 2\n"));
  EXPECT_TRUE(srv.waitForLog("Client Register New msg: \"\"\n"));
  EXPECT_TRUE(srv.waitForLog("Subject: /CN=alice\n"));
}

TEST_F(ServerProtocolTest, RefusalsOfUnregisteredSenders) {
  TlsTestClient c(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(c.connect(srv.port())) << c.error() << "\n" << srv.diagnostics();
  int32_t sid = 0;
  ASSERT_NE(c.registerClient(&sid), 0);
  for (uint8_t type : {USER_LIST, CALL, CALL_REQUEST, DATA, END_CALL}) {
    SCOPED_TRACE(static_cast<int>(type));
    ASSERT_TRUE(c.send(TlsTestClient::packet(type, 0, 1)));
    Packet r;
    ASSERT_TRUE(c.readPacket(r));
    expectRefusal(r, type, 0, sid);
  }
}

TEST_F(ServerProtocolTest, CallLifecycle) {
  int32_t a = 0, b = 0, c = 0;
  auto alice = client("alice", &a);
  auto bob = client("bob", &b);
  auto carol = client("carol", &c);

  // Call to an id never given.
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, a, 77)));
  Packet r;
  ASSERT_TRUE(alice->readPacket(r));
  expectRefusal(r, CALL, a, serverId);
  EXPECT_TRUE(srv.waitForLog("Not registered client 77\nclient or ssl or cert is 0\n"));

  // Asked: bob gets the question, alice nothing yet.
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, a, b)));
  Packet q;
  ASSERT_TRUE(bob->readPacket(q));
  EXPECT_EQ(q.type, CALL_REQUEST);
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(getSrc(q), a);
  EXPECT_EQ(getDest(q), b);
  EXPECT_TRUE(noRecord(*alice));

  // Accepted: alice gets CALL status 1 from bob.
  Packet answer = q;
  answer.status = 1;
  setSrc(answer, b);
  setDest(answer, a);
  ASSERT_TRUE(bob->send(answer));
  ASSERT_TRUE(alice->readPacket(r));
  EXPECT_EQ(r.type, CALL);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(getSrc(r), b);
  EXPECT_EQ(getDest(r), a);
  EXPECT_TRUE(noRecord(*bob));

  // Busy: carol's call to bob is refused, the log gets the one line.
  ASSERT_TRUE(carol->send(TlsTestClient::packet(CALL, c, b)));
  ASSERT_TRUE(carol->readPacket(r));
  expectRefusal(r, CALL, c, serverId);

  // DATA both ways, all 1024 bytes identical.
  Packet data = TlsTestClient::packet(DATA, a, b);
  data.reserved1 = 0xab;
  data.reserved2 = 0xcdef;
  setLength(data, 300);
  for (std::size_t i = 0; i < kPayloadSize; ++i) data.payload[i] = static_cast<uint8_t>(255 - i);
  ASSERT_TRUE(alice->send(data));
  auto got = bob->readRecord();
  ASSERT_EQ(got.status, TlsTestClient::Status::kOk);
  EXPECT_EQ(got.bytes, Bytes(asBytes(data), asBytes(data) + kPacketSize));
  EXPECT_TRUE(noRecord(*alice));

  // Ended: the END_CALL is relayed, the duration printed and logged, bob
  // callable again, and nothing more relayed between the two.
  ASSERT_TRUE(alice->send(TlsTestClient::packet(END_CALL, a, b)));
  ASSERT_TRUE(bob->readPacket(r));
  EXPECT_EQ(r.type, END_CALL);
  const std::string duration = "Call Duration between " + std::to_string(a) + " and " + std::to_string(b) + ": ";
  EXPECT_TRUE(srv.waitForStdout(duration));
  EXPECT_TRUE(srv.waitForLog(duration));
  ASSERT_TRUE(alice->send(data));
  ASSERT_TRUE(alice->readPacket(r));
  expectRefusal(r, DATA, a, serverId);
  EXPECT_TRUE(noRecord(*bob));

  // Refused by the callee: passed on, but no call, so carol is free.
  ASSERT_TRUE(bob->send(TlsTestClient::packet(CALL, b, c)));
  ASSERT_TRUE(carol->readPacket(q));
  answer = q;
  answer.status = 0;
  setSrc(answer, c);
  setDest(answer, b);
  ASSERT_TRUE(carol->send(answer));
  ASSERT_TRUE(bob->readPacket(r));
  EXPECT_EQ(r.type, CALL);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(getSrc(r), c);
  ASSERT_TRUE(alice->send(TlsTestClient::packet(CALL, a, c)));
  ASSERT_TRUE(carol->readPacket(q));
  EXPECT_EQ(q.type, CALL_REQUEST);
  EXPECT_EQ(getSrc(q), a);
}

TEST_F(ServerProtocolTest, UnaskedAnswerIsRefusedAndNotRecorded) {
  int32_t a = 0, b = 0, c = 0;
  auto alice = client("alice", &a);
  auto bob = client("bob", &b);
  auto carol = client("carol", &c);
  Packet answer = TlsTestClient::packet(CALL_REQUEST, b, a);
  answer.status = 1;
  ASSERT_TRUE(bob->send(answer));
  Packet r;
  ASSERT_TRUE(bob->readPacket(r));
  expectRefusal(r, CALL_REQUEST, b, serverId);
  EXPECT_TRUE(noRecord(*alice));
  // Nothing recorded: carol can still ask bob.
  ASSERT_TRUE(carol->send(TlsTestClient::packet(CALL, c, b)));
  ASSERT_TRUE(bob->readPacket(r));
  EXPECT_EQ(r.type, CALL_REQUEST);
}

// The caller's payload travels in the question, and at its place the name
// of the certificate the server verified for the caller, whatever the
// caller wrote there; the callee's answer goes back as it came.
TEST_F(ServerProtocolTest, CallPayloadAndCallerNameTravelInTheQuestion) {
  int32_t a = 0, b = 0;
  auto alice = client("alice", &a);
  auto bob = client("bob", &b);
  Packet call = TlsTestClient::packet(CALL, a, b);
  for (std::size_t i = 0; i < kPayloadSize; ++i) call.payload[i] = static_cast<uint8_t>(i ^ 0x5c);
  putCallerName(call, "bob");  // a name of the caller's own choosing
  ASSERT_TRUE(alice->send(call));
  Packet q;
  ASSERT_TRUE(bob->readPacket(q));
  Packet expected = makePacket(CALL_REQUEST, a, b, 1);
  std::memcpy(expected.payload, call.payload, kPayloadSize);
  clearCallerName(expected);
  putCallerName(expected, "alice");
  EXPECT_EQ(std::memcmp(&q, &expected, sizeof q), 0);
  std::string listed;
  ASSERT_TRUE(readCallerName(q, listed));
  EXPECT_EQ(listed, "alice");

  Packet answer = q;
  answer.status = 1;
  setSrc(answer, b);
  setDest(answer, a);
  answer.payload[500] = 0x77;
  ASSERT_TRUE(bob->send(answer));
  Packet r;
  ASSERT_TRUE(alice->readPacket(r));
  Packet passedOn = answer;
  passedOn.type = CALL;
  EXPECT_EQ(std::memcmp(&r, &passedOn, sizeof r), 0);
}

TEST_F(ServerProtocolTest, DataAndEndCallOutsideACallAreRefused) {
  int32_t a = 0, b = 0;
  auto alice = client("alice", &a);
  auto bob = client("bob", &b);
  for (uint8_t type : {DATA, END_CALL}) {
    SCOPED_TRACE(static_cast<int>(type));
    ASSERT_TRUE(alice->send(TlsTestClient::packet(type, a, b)));
    Packet r;
    ASSERT_TRUE(alice->readPacket(r));
    expectRefusal(r, type, a, serverId);
  }
  EXPECT_TRUE(noRecord(*bob));
}

TEST_F(ServerProtocolTest, DataToAGoneClientIsRefused) {
  int32_t a = 0, b = 0;
  auto alice = client("alice", &a);
  auto bob = client("bob", &b);
  bob->close();
  // Bob's servlet ends after its failed reads; then his id is free and data
  // to it is refused. Until then data to him is refused as outside a call,
  // so the loop goes on until a refusal says he is no longer registered: a
  // packet handled just before his departure is refused too, and its answer
  // may arrive after his departure is printed.
  const std::string notRegistered = "Not registered client " + std::to_string(b);
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!alice->send(TlsTestClient::packet(DATA, a, b))) return false;
        Packet r;
        return alice->readPacket(r, 200) && r.type == DATA && r.status == 0 &&
               srv.stdoutText().find(notRegistered) != std::string::npos;
      },
      10000));
  EXPECT_TRUE(srv.waitForStdout("Client " + std::to_string(b) + " has left\n"));
}

TEST_F(ServerProtocolTest, TextRecords) {
  int32_t a = 0;
  auto alice = client("alice", &a);
  struct Row {
    const char* name;
    Bytes send;
    Bytes replyPrefix;
  };
  const Row rows[] = {
      {"type 6 status 0", {6, 0, 1, 2}, {6, '\n', '\n'}},
      {"type 16", {16, 'o', 'k', 0, 'x'}, {16, 'o', 'k', '\n', '\n'}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(alice->sendRaw(row.send.data(), row.send.size()));
    auto got = alice->readRecord();
    ASSERT_EQ(got.status, TlsTestClient::Status::kOk);
    Bytes expected = row.replyPrefix;
    expected.resize(kPacketSize, 0);
    EXPECT_EQ(got.bytes, expected);
  }
  // The single byte 7: an END_CALL refusal with dest 0.
  const uint8_t seven = 7;
  ASSERT_TRUE(alice->sendRaw(&seven, 1));
  Packet r;
  ASSERT_TRUE(alice->readPacket(r));
  expectRefusal(r, END_CALL, 0, serverId);
}

TEST_F(ServerProtocolTest, TerminateAnswersAndCloses) {
  TlsTestClient c(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(c.connect(srv.port())) << c.error() << "\n" << srv.diagnostics();
  ASSERT_TRUE(c.send(TlsTestClient::packet(TERMINATE, 0, 0)));
  auto got = c.readRecord();
  ASSERT_EQ(got.status, TlsTestClient::Status::kOk);
  const std::string text = "Terminate Session\n\n";
  Bytes expected(text.begin(), text.end());
  expected.resize(kPacketSize, 0);
  EXPECT_EQ(got.bytes, expected);
  EXPECT_TRUE(c.expectClosed());
  // The server goes on serving others.
  TlsTestClient d(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(d.connect(srv.port())) << d.error() << "\n" << srv.diagnostics();
  EXPECT_TRUE(d.greet()) << d.error();
}

TEST_F(ServerProtocolTest, TracesOfAReply) {
  int32_t a = 0;
  auto alice = client("alice", &a);
  EXPECT_TRUE(srv.waitForStdout("buf[0]=2\n\nReply message:1024:02 01 00 00 "));
  EXPECT_TRUE(srv.waitForStdout("Added Client 1\nNew user: cid = 1\n"));
  EXPECT_TRUE(srv.waitForStdout("\n1024 "));
}

}  // namespace
}  // namespace orvex::testing
