// The listener thread and the chat data path against a fake server that
// sends crafted packets over real TLS.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "client/keystream/keystream_offer.h"
#include "client/output/screen.h"
#include "tests/client/client_fixture.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {
namespace {

using ListenerTest = ClientFixture;

// RecordingScreen: what the Client says to the person, kept for the test.
class RecordingScreen final : public Screen {
 public:
  void say(const std::string& text) override { add(text); }
  void notice(const std::string& line) override { add("notice: " + line + "\n"); }
  void received(const std::string& sender, const std::string& text) override { add(sender + ": " + text + "\n"); }
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  void add(const std::string& t) {
    std::lock_guard<std::mutex> hold(lock_);
    text_ += t;
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
};

// The lines for the person go to the Screen the Client was handed, and
// nowhere else: what the listener says of a call taken and ended.
TEST_F(ListenerTest, TheLinesForThePersonGoToTheScreenHandedIn) {
  RecordingScreen recorded;
  screen = &recorded;
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  ASSERT_EQ(reply.status, 1);
  EXPECT_TRUE(recorded.waitFor("Incoming call from client#7 (client#7)\n"));
  ASSERT_TRUE(fake->send(makePacket(END_CALL, kPeer, kSelf)));
  EXPECT_TRUE(recorded.waitFor("Call ended by client#7\n"));
  EXPECT_EQ(capture.text().find("Incoming call from"), std::string::npos);
  EXPECT_EQ(capture.text().find("Call ended by"), std::string::npos);
}

TEST_F(ListenerTest, UserListRepliesAreCollectedAcrossPacketsInReverseOrder) {
  FakeServer::StartUp script;
  script.listPackets = {{2, 3}, {4}};
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp(script));
  std::vector<int32_t> ids;
  for (const ClientInfo* n = list.get(); n != nullptr; n = n->next.get()) ids.push_back(n->id);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 3, 2}));
  EXPECT_EQ(client->ownId(), kSelf);
  EXPECT_EQ(client->serverIdValue(), kServerId);
  const std::string out = capture.text();
  EXPECT_NE(out.find("CLIENT: Register on server..SUCCESS wih client ID = 3\n"), std::string::npos);
  EXPECT_NE(out.find("User: 2\tUser: 3\t"), std::string::npos);
  EXPECT_NE(out.find("List of Active users:are:\t4\t3\t2\t\n"), std::string::npos);
  EXPECT_EQ(capture.count("id:"), 2u);
}

TEST_F(ListenerTest, HelloIsAnsweredWithStatusOneAndNothingElseChanged) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet hello = makePacket(HELLO, 0, 0);
  std::memcpy(hello.payload, "Pmfg", 5);
  hello.reserved1 = 9;
  ASSERT_TRUE(fake->send(hello));
  Packet reply;
  ASSERT_TRUE(fake->receive(reply));
  Packet expected = hello;
  expected.status = 1;
  EXPECT_EQ(std::memcmp(&reply, &expected, sizeof reply), 0);
}

TEST_F(ListenerTest, CallRequestIsAcceptedOnceThenRefused) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  EXPECT_EQ(reply.type, CALL_REQUEST);
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(getSrc(reply), kSelf);
  EXPECT_EQ(getDest(reply), kPeer);
  const Client::SessionView v = client->sessionView();
  ASSERT_TRUE(v.present);
  EXPECT_EQ(v.peerId, kPeer);
  EXPECT_FALSE(v.negotiated);  // no offer in the question
  EXPECT_TRUE(
      capture.waitFor("CLIENT::Listener:: CALLREQUEST received 3 -> 7\n"
                      "CLIENT::Listener:: CALLREQUEST received\n"));
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: keystream: shared (peer made no offer)\n"));

  // A second caller is refused; the call with the first stays.
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(9, reply));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(getSrc(reply), kSelf);
  EXPECT_EQ(getDest(reply), 9);
  EXPECT_EQ(client->sessionView().peerId, kPeer);
}

TEST_F(ListenerTest, CallAnswerOpensSessionOnlyForTheCallPlaced) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  // An acceptance for a call never placed opens nothing.
  ASSERT_TRUE(fake->send(makePacket(CALL, 9, kSelf, 1)));
  EXPECT_TRUE(capture.waitFor("CALL answer from 9 is not for a call placed here: ignored"));

  EXPECT_EQ(client->initiateChatSession(kPeer), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));
  EXPECT_EQ(call.type, CALL);
  EXPECT_EQ(getSrc(call), kSelf);
  EXPECT_EQ(getDest(call), kPeer);
  EXPECT_TRUE(hasKeystreamMarker(call.payload));  // the offer
  EXPECT_TRUE(capture.waitFor("Client 3: Initiate chat session for dest: 7\n"));

  // Someone else's acceptance still opens nothing; the callee's does.
  ASSERT_TRUE(fake->send(makePacket(CALL, 8, kSelf, 1)));
  EXPECT_TRUE(capture.waitFor("CALL answer from 8 is not for a call placed here: ignored"));
  EXPECT_FALSE(client->sessionView().present);
  ASSERT_TRUE(fake->send(makePacket(CALL, kPeer, kSelf, 1)));
  EXPECT_TRUE(capture.waitFor("Connected to client#3\n"));
  ASSERT_TRUE(waitForSession(kPeer));
  EXPECT_FALSE(client->sessionView().negotiated);  // the answer carried no nonce
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: keystream: shared (peer took no offer)\n"));

  // In a call as caller, a call request is refused.
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(9, reply));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(client->sessionView().peerId, kPeer);
}

TEST_F(ListenerTest, RefusedCallOpensNoSessionAndFreesTheClientForCalls) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  EXPECT_EQ(client->initiateChatSession(50), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));
  // While the answer is awaited, another caller is refused.
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  EXPECT_EQ(reply.status, 0);
  // The server's refusal (src = server id) ends the wait.
  ASSERT_TRUE(fake->send(makePacket(CALL, kServerId, kSelf, 0)));
  EXPECT_TRUE(capture.waitFor("Could not connect to client#3\n"));
  EXPECT_FALSE(client->sessionView().present);
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  EXPECT_EQ(reply.status, 1);
}

TEST_F(ListenerTest, DataIsDecryptedOnlyFromTheSessionPeer) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  auto peer = std::make_unique<encryptor>();
  // Before any call: reported, not decrypted.
  ASSERT_TRUE(fake->send(dataPacket(*peer, kPeer, kSelf, "too early\n")));
  EXPECT_TRUE(capture.waitFor("Listener:: Received data::Not in session\n"));

  peer = std::make_unique<encryptor>();
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  ASSERT_EQ(reply.status, 1);

  // From someone else: reported, and the receiving position stays.
  auto stranger = std::make_unique<encryptor>();
  ASSERT_TRUE(fake->send(dataPacket(*stranger, 9, kSelf, "not for you\n")));
  EXPECT_TRUE(
      capture.waitFor("Listener:: Destination of received data and my session destination mismatch 3, "
                      "session = 7\n"));
  EXPECT_EQ(client->sessionView().recvPos, 0);

  // From the peer: shown, and both ends' positions stay in step.
  ASSERT_TRUE(fake->send(dataPacket(*peer, kPeer, kSelf, "Hi this is me. Lets begin!")));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\tHi this is me. Lets begin!\n"));
  EXPECT_TRUE(capture.waitFor("Hi this is me. Lets begin!\n"));  // through UserIf::display
  EXPECT_EQ(client->sessionView().recvPos, 2);
  ASSERT_TRUE(fake->send(dataPacket(*peer, kPeer, kSelf, "second line\n")));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\tsecond line\n\n"));
  EXPECT_EQ(client->sessionView().recvPos, 3);
}

TEST_F(ListenerTest, DataLengthIsBoundedAndTextEndsAtZeroByte) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  auto peer = std::make_unique<encryptor>();
  Packet p = dataPacket(*peer, kPeer, kSelf, std::string(kPayloadSize, 'x'));
  setLength(p, 0xffff);  // claims more than a payload holds
  ASSERT_TRUE(fake->send(p));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\t" + std::string(kPayloadSize, 'x') + "\n"));
  EXPECT_EQ(client->sessionView().recvPos, 63);

  ASSERT_TRUE(fake->send(dataPacket(*peer, kPeer, kSelf, std::string("cut\0here", 8))));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\tcut\n"));
  EXPECT_EQ(client->sessionView().recvPos, 64);
}

TEST_F(ListenerTest, ShortRecordAndOtherTypesGetNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  // The listener has read the start-up's user list already.
  const std::size_t before = capture.count("CLIENT :: Listener:: Received= \n");
  uint8_t shortRecord[1000];
  std::memset(shortRecord, 0, sizeof shortRecord);
  shortRecord[0] = HELLO;
  ASSERT_TRUE(fake->sendRaw(shortRecord, sizeof shortRecord));
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: not enought data in received packet\n"));
  for (const uint8_t type : {REGISTER, USER_LIST, uint8_t{6}, END_CALL, uint8_t{9}, uint8_t{200}}) {
    ASSERT_TRUE(fake->send(makePacket(type, kPeer, kSelf, 1)));
  }
  // The next record that the client writes answers this HELLO: nothing was
  // written for the packets before it.
  Packet hello = makePacket(HELLO, 0, 0);
  hello.more = 5;  // marks this greeting
  ASSERT_TRUE(fake->send(hello));
  Packet reply;
  ASSERT_TRUE(fake->receive(reply));
  EXPECT_EQ(reply.type, HELLO);
  EXPECT_EQ(reply.more, 5);
  EXPECT_EQ(capture.count("CLIENT :: Listener:: Received= \n") - before, 7u);
}

TEST_F(ListenerTest, TerminateIsAnsweredAndEndsTheListener) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  ASSERT_TRUE(fake->send(makePacket(TERMINATE, 0, 0)));
  Packet reply;
  ASSERT_TRUE(fake->receive(reply));
  EXPECT_EQ(reply.type, TERMINATE);
  EXPECT_EQ(reply.status, 1);
  EXPECT_TRUE(waitUntil([&] { return !client->listenerRunning(); }, 10000));
}

TEST_F(ListenerTest, ServerClosingTheConnectionEndsTheListener) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  EXPECT_FALSE(client->connectionLost());
  fake->closeConnection();
  EXPECT_TRUE(waitUntil([&] { return !client->listenerRunning(); }, 10000));
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: connection closed\n"));
  // The console hears of it through the descriptor, which stays readable.
  EXPECT_TRUE(client->connectionLost());
  for (int i = 0; i < 2; ++i) {
    pollfd p = {client->connectionLostFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
  }
  // Shutting down afterwards still ends normally.
  int len = -1;
  EXPECT_EQ(client->stopSSL(nullptr, &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(ListenerTest, SendDataEncryptsForThePeerAndRefusesWithoutSession) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  unsigned char line[1024] = "Hi this is me. Lets begin!";
  EXPECT_EQ(client->sendData(line, 26), Client::kNotSent);  // no Session yet
  EXPECT_STREQ(reinterpret_cast<char*>(line), "Hi this is me. Lets begin!");

  EXPECT_EQ(client->initiateChatSession(kPeer), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));  // the first record after the refusals: nothing was sent
  EXPECT_EQ(call.type, CALL);
  ASSERT_TRUE(fake->send(makePacket(CALL, kPeer, kSelf, 1)));
  ASSERT_TRUE(waitForSession(kPeer));

  EXPECT_EQ(client->sendData(nullptr, 26), Client::kNotSent);
  EXPECT_EQ(client->sendData(line, 0), Client::kNotSent);
  EXPECT_EQ(client->sendData(line, 26), Client::kSent);
  EXPECT_NE(std::memcmp(line, "Hi this is me. Lets begin!", 26), 0);  // now ciphertext
  Packet data;
  ASSERT_TRUE(fake->receive(data));
  EXPECT_EQ(data.type, DATA);
  EXPECT_EQ(getSrc(data), kSelf);
  EXPECT_EQ(getDest(data), kPeer);
  EXPECT_EQ(getLength(data), 26);
  EXPECT_EQ(asBytes(data)[12], 26);  // little-endian length
  EXPECT_EQ(asBytes(data)[13], 0);
  for (std::size_t i = 26; i < kPayloadSize; ++i) ASSERT_EQ(data.payload[i], 0) << i;
  auto peer = std::make_unique<encryptor>();
  EXPECT_EQ(decryptPayload(*peer, data), "Hi this is me. Lets begin!");
  EXPECT_EQ(client->sessionView().sendPos, 2);
  EXPECT_TRUE(capture.waitFor("Send Data: 3 -> 7\n"));

  // A line longer than a payload is cut to 1008 bytes.
  unsigned char longLine[1024];
  std::memset(longLine, 'y', sizeof longLine);
  EXPECT_EQ(client->sendData(longLine, 1020), Client::kSent);
  ASSERT_TRUE(fake->receive(data));
  EXPECT_EQ(getLength(data), kPayloadSize);
  EXPECT_EQ(decryptPayload(*peer, data), std::string(kPayloadSize, 'y'));
  EXPECT_EQ(longLine[1019], 'y');  // past 1008: neither encrypted nor sent
  EXPECT_EQ(client->sessionView().sendPos, 2 + 63);
}

TEST_F(ListenerTest, StopSslStopsTheListenerAndReadsTheClosingAnswer) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  // A relayed packet already on its way when the client closes.
  ASSERT_TRUE(fake->send(makePacket(END_CALL, kPeer, kSelf)));
  ASSERT_TRUE(capture.waitFor("CLIENT :: Listener:: Received= \n"));
  std::thread closer([&] {
    uint8_t rec[2048];
    if (fake->receiveRecord(rec, sizeof rec) != 1 || rec[0] != END_CALL) return;
    fake->send(makePacket(DATA, kPeer, kSelf));      // still in flight
    fake->send(makePacket(END_CALL, kServerId, 0));  // the server's answer
  });
  int len = -1;
  EXPECT_EQ(client->stopSSL(nullptr, &len), 0);
  closer.join();
  EXPECT_EQ(len, 1024);
  EXPECT_FALSE(client->listenerRunning());
  EXPECT_TRUE(capture.waitFor(":STOPSSL:Sending terminate signal to server...\n"));
  // The answer's text as text: its bell byte never reaches the terminal.
  EXPECT_TRUE(capture.waitFor(": ServerResponse:\"\\x07\"\n"));
  // A second stop does nothing.
  EXPECT_EQ(client->stopSSL(nullptr, &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(ListenerTest, DestroyingTheClientStopsARunningListener) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply));
  client.reset();  // returns: no signal ends the process
  SUCCEED();
}

TEST_F(ListenerTest, CalleeAnswersAnOfferWithANonceAndUsesTheCallsKeystreams) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply, true));
  ASSERT_EQ(reply.status, 1);
  ASSERT_TRUE(hasKeystreamMarker(reply.payload));
  const unsigned char* nonce = reply.payload + kNonceOffset;
  EXPECT_FALSE(std::all_of(nonce, nonce + kNonceSize, [](unsigned char c) { return c == 0; }));
  for (std::size_t i = kNonceOffset + kNonceSize; i < kPayloadSize; ++i) {
    ASSERT_EQ(reply.payload[i], 0) << i;  // the rest as received
  }
  EXPECT_TRUE(client->sessionView().negotiated);
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: keystream: per-call\n"));

  // This test plays the caller's end of the call.
  unsigned char send[16];
  unsigned char recv[16];
  deriveCallCounters(nonce, /*asCaller=*/true, send, recv);
  auto caller = std::make_unique<encryptor>(send, recv);
  ASSERT_TRUE(fake->send(dataPacket(*caller, kPeer, kSelf, "Hi this is me. Lets begin!")));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\tHi this is me. Lets begin!\n"));

  unsigned char line[1024] = "answer\n";
  EXPECT_EQ(client->sendData(line, 7), Client::kSent);
  Packet data;
  ASSERT_TRUE(fake->receive(data));
  EXPECT_EQ(decryptPayload(*caller, data), "answer\n");
}

TEST_F(ListenerTest, CallerUsesTheCallsKeystreamsWhenTheAnswerCarriesANonce) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  EXPECT_EQ(client->initiateChatSession(kPeer), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));
  ASSERT_TRUE(hasKeystreamMarker(call.payload));
  // This test plays the callee: marker and nonce in the answer.
  Packet answer = makePacket(CALL, kPeer, kSelf, 1);
  std::memcpy(answer.payload, kKeystreamMarker, kMarkerSize);
  unsigned char nonce[kNonceSize];
  ASSERT_TRUE(makeCallNonce(nonce));
  std::memcpy(answer.payload + kNonceOffset, nonce, kNonceSize);
  ASSERT_TRUE(fake->send(answer));
  ASSERT_TRUE(waitForSession(kPeer));
  EXPECT_TRUE(client->sessionView().negotiated);
  EXPECT_TRUE(capture.waitFor("CLIENT::Listener:: keystream: per-call\n"));

  unsigned char send[16];
  unsigned char recv[16];
  deriveCallCounters(nonce, /*asCaller=*/false, send, recv);
  auto callee = std::make_unique<encryptor>(send, recv);
  unsigned char line[1024] = "Hi this is me. Lets begin!";
  EXPECT_EQ(client->sendData(line, 26), Client::kSent);
  Packet data;
  ASSERT_TRUE(fake->receive(data));
  EXPECT_EQ(decryptPayload(*callee, data), "Hi this is me. Lets begin!");
  ASSERT_TRUE(fake->send(dataPacket(*callee, kPeer, kSelf, "back to you\n")));
  EXPECT_TRUE(capture.waitFor("\nReceived data:\tback to you\n\n"));
}

TEST_F(ListenerTest, AnOfferEchoedWithoutNonceFallsBackToTheSharedKeystream) {
  // A callee that does not know the offer answers with the question's
  // payload as it came: the marker, and no nonce.
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  EXPECT_EQ(client->initiateChatSession(kPeer), 1);
  Packet call;
  ASSERT_TRUE(fake->receive(call));
  Packet answer = makePacket(CALL, kPeer, kSelf, 1);
  std::memcpy(answer.payload, call.payload, kPayloadSize);
  ASSERT_TRUE(fake->send(answer));
  ASSERT_TRUE(waitForSession(kPeer));
  EXPECT_FALSE(client->sessionView().negotiated);
  auto callee = std::make_unique<encryptor>();
  unsigned char line[1024] = "legacy\n";
  EXPECT_EQ(client->sendData(line, 7), Client::kSent);
  Packet data;
  ASSERT_TRUE(fake->receive(data));
  EXPECT_EQ(decryptPayload(*callee, data), "legacy\n");
}

}  // namespace
}  // namespace orvex::testing
