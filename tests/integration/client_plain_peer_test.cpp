// A plain peer through the real server: a test client that makes no offer
// at all and knows only the deployment's shared keystream, as a client of
// the first version. With a client of this version under ORVEX_E2E=preferred
// the chat works both ways and the client says, in a WARNING line, that the
// call is not authenticated end to end; under required the call is refused
// and nothing that the plain peer sends is shown.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/keystream/encryptor.h"
#include "client/keystream/shared_key.h"
#include "protocol/packet.h"
#include "tests/client/client_fixture.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/shared_key_server.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

const std::string kGreeting = "Hi this is me. Lets begin!";
const std::string kFromPlain = "from a plain peer";

struct PlainCase {
  const char* name;
  bool plainCalls;  // the plain peer is the caller (else the callee)
  bool required;    // the client runs with ORVEX_E2E=required
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

// The plain peer's keystream is the shared one.
using ClientPlainPeerTest = SharedKeyServer<::testing::TestWithParam<PlainCase>>;

TEST_P(ClientPlainPeerTest, ChatsWithAWarningUnderPreferredAndIsRefusedUnderRequired) {
  const PlainCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("ORVEX_E2E", c.required ? "required" : "preferred");
  auto alice = startClientProcess("alice", srv.port(), env);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  const int32_t aliceId = registeredId(*alice);
  int32_t plainId = 0;
  auto plain = registered(srv, "carol", &plainId);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(showList(*alice));
  auto sendKeystream = std::make_unique<encryptor>();
  auto receiveKeystream = std::make_unique<encryptor>();

  if (c.plainCalls) {
    // A CALL with an all-zero payload: no offer of any kind.
    ASSERT_TRUE(plain->send(TlsTestClient::packet(CALL, plainId, aliceId)));
    Packet answer;
    ASSERT_TRUE(plain->readPacket(answer, 30000));
    ASSERT_EQ(answer.type, CALL);
    EXPECT_EQ(answer.status, c.required ? 0 : 1);
  } else {
    ASSERT_TRUE(alice->type(std::to_string(plainId) + "\n"));
    Packet question;
    ASSERT_TRUE(plain->readPacket(question, 30000));
    ASSERT_EQ(question.type, CALL_REQUEST);
    // Accepted with nothing in the answer: it saw no offer.
    Packet answer = TlsTestClient::packet(CALL_REQUEST, plainId, aliceId);
    answer.status = 1;
    ASSERT_TRUE(plain->send(answer));
  }

  const std::string label = "client#" + std::to_string(plainId) + " (carol)";
  if (c.required) {
    EXPECT_TRUE(alice->waitFor("WARNING: call with " + label + " refused: ", 30000)) << alice->output();
    EXPECT_TRUE(alice->waitFor("ORVEX_E2E is required"));
    if (!c.plainCalls) {
      // The caller ends the call it refused.
      Packet end;
      ASSERT_TRUE(plain->readPacket(end, 30000));
      EXPECT_EQ(end.type, END_CALL);
    }
    // No call stands: what the plain peer sends anyway is refused by the
    // server and never shown.
    ASSERT_TRUE(plain->send(ClientFixture::dataPacket(*sendKeystream, plainId, aliceId, kFromPlain + "\n")));
    Packet refusal;
    ASSERT_TRUE(plain->readPacket(refusal, 30000));
    EXPECT_EQ(refusal.status, 0);
    EXPECT_EQ(alice->output().find(kFromPlain), std::string::npos) << alice->output();
    EXPECT_EQ(alice->output().find(inCallWith(plainId)), std::string::npos) << alice->output();
    if (!c.plainCalls) {
      EXPECT_TRUE(atMenu(*alice, 2)) << alice->output();
    }
    return;
  }

  EXPECT_TRUE(alice->waitFor("WARNING: call with " + label + " is not authenticated end to end", 30000))
      << alice->output();
  EXPECT_TRUE(alice->waitFor(c.plainCalls ? "it made no offer" : "it took no offer"));
  ASSERT_TRUE(alice->waitFor(inCallWith(plainId), 30000)) << alice->output();
  if (!c.plainCalls) {
    Packet greeting;
    ASSERT_TRUE(plain->readPacket(greeting, 30000));
    ASSERT_EQ(greeting.type, DATA);
    EXPECT_EQ(ClientFixture::decryptPayload(*receiveKeystream, greeting), kGreeting);
  }
  ASSERT_TRUE(plain->send(ClientFixture::dataPacket(*sendKeystream, plainId, aliceId, kFromPlain + "\n")));
  EXPECT_TRUE(alice->waitFor("Received data:\t" + kFromPlain + "\r\n", 30000)) << alice->output();
  ASSERT_TRUE(alice->type("and back\n"));
  Packet reply;
  ASSERT_TRUE(plain->readPacket(reply, 30000));
  ASSERT_EQ(reply.type, DATA);
  EXPECT_EQ(ClientFixture::decryptPayload(*receiveKeystream, reply), "and back\n");
  EXPECT_EQ(alice->output().find("keystream: authenticated"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(hangUpAndLeave(*alice));
}

const PlainCase kPlainCases[] = {
    {"PlainCalleePreferred", false, false},
    {"PlainCalleeRequired", false, true},
    {"PlainCallerPreferred", true, false},
    {"PlainCallerRequired", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientPlainPeerTest, ::testing::ValuesIn(kPlainCases),
                         [](const ::testing::TestParamInfo<PlainCase>& row) { return row.param.name; });

}  // namespace
}  // namespace orvex::testing
