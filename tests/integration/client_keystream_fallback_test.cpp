// Calls between a client of this version and a peer or a server that does
// not know the offer of fresh keystreams: the call falls back to the shared
// keystream, and the chat still works both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/keystream/encryptor.h"
#include "client/keystream/keystream_offer.h"
#include "client/keystream/shared_key.h"
#include "tests/client/client_fixture.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_relay.h"
#include "tests/integration/shared_key_server.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// The calling client sends this text by itself once a call stands, so it arrives ahead of anything
// typed. It has no newline at its end, while typed lines keep theirs in the payload.
const std::string kGreeting = "Hi this is me. Lets begin!";

// The fake peer encrypts and decrypts with the shared keystream.
using KeystreamFallbackTest = SharedKeyServer<>;

// The older modes are for talking to clients of the previous version: they
// must be asked for.
const std::vector<std::pair<std::string, std::string>> kOlderModes = {{"ORVEX_E2E", "preferred"}};

// Carol is a bare TLS test client that plays the older callee by hand; alice is a real client
// process that places the call. Carol sees the offer arrive and leaves it unanswered, and alice
// must then report the shared keystream and chat over it.
TEST_F(KeystreamFallbackTest, CalleeThatIgnoresTheOffer) {
  TlsTestClient carol(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(carol.connect(srv.port())) << carol.error() << "\n" << srv.diagnostics();
  ASSERT_TRUE(carol.greet()) << carol.error();
  const int32_t carolId = carol.registerClient();
  ASSERT_NE(carolId, 0);

  auto alice = startClientProcess("alice", srv.port(), kOlderModes);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  ASSERT_TRUE(alice->type("1\n"));
  ASSERT_TRUE(alice->waitFor("Select the client to begin connection"));
  ASSERT_TRUE(alice->type(std::to_string(carolId) + "\n"));

  Packet question;
  ASSERT_TRUE(carol.readPacket(question, 30000));
  ASSERT_EQ(question.type, CALL_REQUEST);
  EXPECT_TRUE(hasKeystreamMarker(question.payload));  // the server passed the offer on
  // An older callee: accepted, with nothing in the answer's payload.
  Packet answer = question;
  answer.status = 1;
  // The answer starts as a copy of the question, so the ends must be turned round: carol becomes
  // the source and alice the destination.
  std::swap(answer.src, answer.dest);
  // The copy still holds alice's offer with its marker. Left in place, it would go back to her as
  // if carol had answered with one.
  std::memset(answer.payload, 0, kPayloadSize);
  ASSERT_TRUE(carol.send(answer));

  ASSERT_TRUE(alice->waitFor("keystream: shared (peer took no offer)"));
  ASSERT_TRUE(alice->waitFor("Data sent..."));
  auto shared = std::make_unique<encryptor>();
  Packet greeting;
  ASSERT_TRUE(carol.readPacket(greeting, 30000));
  ASSERT_EQ(greeting.type, DATA);
  EXPECT_EQ(ClientFixture::decryptPayload(*shared, greeting), kGreeting);
  const int32_t aliceId = registeredId(*alice);
  ASSERT_TRUE(carol.send(ClientFixture::dataPacket(*shared, carolId, aliceId, "from an older callee\n")));
  EXPECT_TRUE(alice->waitFor("Received data:\tfrom an older callee\r\n"));
  ASSERT_NO_FATAL_FAILURE(hangUpAndLeave(*alice));
}

// The roles are reversed: dave, the bare client, calls and bob is the real process. No greeting
// passes here, since dave sends only what the test tells him to; the first DATA he reads is what
// bob typed.
TEST_F(KeystreamFallbackTest, CallerThatMakesNoOffer) {
  auto bob = startClientProcess("bob", srv.port(), kOlderModes);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(atMenu(*bob));
  const int32_t bobId = registeredId(*bob);
  ASSERT_TRUE(bob->type("1\n"));
  ASSERT_TRUE(atUserList(*bob));

  TlsTestClient dave(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(dave.connect(srv.port())) << dave.error() << "\n" << srv.diagnostics();
  ASSERT_TRUE(dave.greet()) << dave.error();
  const int32_t daveId = dave.registerClient();
  ASSERT_NE(daveId, 0);
  // An older caller: the CALL's payload is all zero.
  ASSERT_TRUE(dave.send(TlsTestClient::packet(CALL, daveId, bobId)));
  Packet answer;
  ASSERT_TRUE(dave.readPacket(answer, 30000));
  ASSERT_EQ(answer.type, CALL);
  // Status 1 is the acceptance. It reaches the caller as a CALL, while a callee is asked by a
  // CALL_REQUEST.
  ASSERT_EQ(answer.status, 1);
  EXPECT_EQ(getSrc(answer), bobId);
  EXPECT_FALSE(hasKeystreamMarker(answer.payload));  // nothing an older caller would misread
  ASSERT_TRUE(bob->waitFor("keystream: shared (peer made no offer)"));

  auto shared = std::make_unique<encryptor>();
  ASSERT_TRUE(dave.send(ClientFixture::dataPacket(*shared, daveId, bobId, "from an older caller\n")));
  EXPECT_TRUE(bob->waitFor("Received data:\tfrom an older caller\r\n"));
  ASSERT_TRUE(bob->waitFor("session = 0x", 30000, 2));  // in the chat loop
  ASSERT_TRUE(bob->type("answer\n"));
  Packet data;
  ASSERT_TRUE(dave.readPacket(data, 30000));
  ASSERT_EQ(data.type, DATA);
  EXPECT_EQ(ClientFixture::decryptPayload(*shared, data), "answer\n");
  ASSERT_NO_FATAL_FAILURE(hangUpAndLeave(*bob));
}

// Both ends are real clients that know the offer, but bob is connected through the relay. It
// clears the CALL_REQUEST on its way to him, so he answers as if no offer had been made, and
// alice, connected directly, finds none taken.
TEST_F(KeystreamFallbackTest, ServerThatDropsTheOfferFromTheQuestion) {
  // Declared before bob, so that it is destroyed after his process object and he does not lose his
  // connection early.
  PayloadZeroingRelay relay("bob", srv.port());
  ASSERT_TRUE(relay.start());
  auto bob = startClientProcess("bob", relay.port(), kOlderModes);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(atMenu(*bob));
  const int32_t bobId = registeredId(*bob);
  ASSERT_NE(bobId, 0);
  ASSERT_TRUE(bob->type("1\n"));
  ASSERT_TRUE(atUserList(*bob));

  auto alice = startClientProcess("alice", srv.port(), kOlderModes);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  ASSERT_TRUE(alice->type("1\n"));
  ASSERT_TRUE(alice->waitFor("Select the client to begin connection"));
  ASSERT_TRUE(alice->type(std::to_string(bobId) + "\n"));

  ASSERT_TRUE(bob->waitFor("keystream: shared (peer made no offer)", 30000));
  ASSERT_TRUE(alice->waitFor("keystream: shared (peer took no offer)", 30000));
  // One call puts one question to bob, so exactly one payload was cleared. His own answer goes the
  // other way and does not count.
  EXPECT_EQ(relay.zeroed(), 1);
  ASSERT_TRUE(bob->waitFor("Received data:\t" + kGreeting + "\r\n", 30000));
  ASSERT_TRUE(bob->waitFor("session = 0x", 30000, 2));
  ASSERT_TRUE(bob->type("through an older server\n"));
  EXPECT_TRUE(alice->waitFor("Received data:\tthrough an older server\r\n"));
  ASSERT_TRUE(alice->type("and back\n"));
  EXPECT_TRUE(bob->waitFor("Received data:\tand back\r\n"));
  // Alice leaves first; bob must then get back to his menu with the call reported as ended by her,
  // before he can leave.
  ASSERT_NO_FATAL_FAILURE(hangUpAndLeave(*alice));
  ASSERT_TRUE(backAtMenuAfter(*bob, endedByPeer(registeredId(*alice))));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*bob));
}

}  // namespace
}  // namespace orvex::testing
