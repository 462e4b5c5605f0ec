// Someone other than the peer plays the far end of an authenticated call
// with a real client process: a relay in the test between the caller and the
// real server answers the call itself, or a test client logged in to the
// real server under a valid certificate presents another one end to end.
// Every such call is refused with a WARNING line that says why, and no text
// from the far end is shown.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_offer.h"
#include "client/e2e/known_peers.h"
#include "protocol/packet.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_impostor.h"
#include "tests/integration/client_relay.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

using Direction = PayloadZeroingRelay::Direction;
using Records = PayloadZeroingRelay::Records;

// warningWith: the client showed a WARNING line that holds every one of
// the texts.
bool warningWith(const PtyProcess& p, const std::vector<std::string>& texts, int timeoutMs = 30000) {
  return waitUntil(
      [&] {
        const std::string out = p.output();
        for (std::size_t at = out.find("WARNING: "); at != std::string::npos; at = out.find("WARNING: ", at + 1)) {
          const std::string line = out.substr(at, out.find('\n', at) - at);
          bool all = true;
          for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
          if (all) return true;
        }
        return false;
      },
      timeoutMs);
}

// noTextShown: nothing that the far end may have sent was shown.
void expectNoTextShown(const PtyProcess& p, std::size_t shownBefore = 0) {
  EXPECT_EQ(p.count("Received data:\t"), shownBefore) << p.output();
  EXPECT_EQ(p.output().find(ImpostorEnd::kForgedLine), std::string::npos) << p.output();
}

void forgetPins() {
  for (const char* name : {"alice", "bob"}) {
    std::remove((Pki::shared().client(name) + "/" + kKnownPeersFile).c_str());
  }
}

// CallAnswerer: the edit of the relay in front of the caller. Switched on,
// it takes every CALL, DATA and END_CALL that the caller sends to `target`
// out of the stream and answers in the callee's place: the authenticated
// answer, then its ImpostorEnd's side of the handshake. The server never
// learns of the call.
struct CallAnswerer {
  PayloadZeroingRelay* relay = nullptr;
  std::atomic<int32_t> target{0};
  std::mutex lock;
  std::unique_ptr<ImpostorEnd> end;  // guarded by lock; set before target

  void answerAs(int32_t id, std::unique_ptr<ImpostorEnd> impostor) {
    {
      std::lock_guard<std::mutex> hold(lock);
      end = std::move(impostor);
    }
    target = id;
  }

  Records edit(std::vector<uint8_t> r, Direction way) {
    const int32_t callee = target.load();
    if (callee == 0 || way != Direction::kToServer || r.size() != kPacketSize) return {std::move(r)};
    Packet p;
    std::memcpy(&p, r.data(), sizeof p);
    if (getDest(p) != callee) return {std::move(r)};
    const int32_t caller = getSrc(p);
    std::lock_guard<std::mutex> hold(lock);
    switch (p.type) {
      case CALL: {
        Packet answer = p;
        answer.status = 1;
        std::swap(answer.src, answer.dest);
        acceptE2eOffer(answer.payload);
        sendToCaller(answer);
        return {};
      }
      case DATA:
        for (const auto& out : end->feed(p.payload, std::min<std::size_t>(getLength(p), kPayloadSize))) {
          sendToCaller(channelDataPacket(out, callee, caller));
        }
        return {};
      case END_CALL:
        return {};
      default:
        return {std::move(r)};
    }
  }

  void sendToCaller(const Packet& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    relay->send(Direction::kToClient, std::vector<uint8_t>(b, b + sizeof p));
  }
};

// startAnsweringRelay: the relay for PKI client `name` in front of the
// server on port, with the answerer as its edit.
std::unique_ptr<PayloadZeroingRelay> startAnsweringRelay(const std::string& name, int port, CallAnswerer& answerer) {
  // The relay's own rule is off (type 0): only the answerer acts.
  auto relay = std::make_unique<PayloadZeroingRelay>(name, port, 0);
  answerer.relay = relay.get();
  relay->setEdit([&answerer](std::vector<uint8_t> r, Direction way) { return answerer.edit(std::move(r), way); });
  if (!relay->start()) return nullptr;
  return relay;
}

// pinOf: keyPin of the certificate in a PKI client directory.
std::string pinOf(const std::string& dir) {
  FILE* f = std::fopen((dir + "/client.crt").c_str(), "r");
  if (f == nullptr) return {};
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return keyPin(cert.get());
}

TEST(ClientImpostorTest, ACertificateOfTheSameCaForAnotherNameAnsweringIsRefused) {
  forgetPins();
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  // bob is on the list under his name; his calls never reach him.
  int32_t bobId = 0;
  auto bob = registered(srv, "bob", &bobId);
  ASSERT_TRUE(bob);
  CallAnswerer answerer;
  auto relay = startAnsweringRelay("alice", srv.port(), answerer);
  ASSERT_TRUE(relay);
  answerer.answerAs(bobId, std::make_unique<ImpostorEnd>(Pki::shared().client("mallory"), ImpostorEnd::Role::kCallee));

  auto alice = startClientProcess("alice", relay->port());
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  ASSERT_TRUE(showList(*alice));
  ASSERT_TRUE(alice->type(std::to_string(bobId) + "\n"));
  EXPECT_TRUE(warningWith(*alice, {"(bob)", "refused", "it names mallory, not bob"})) << alice->output();
  EXPECT_TRUE(atMenu(*alice, 2)) << alice->output();
  expectNoTextShown(*alice);
  EXPECT_EQ(alice->output().find("keystream: authenticated"), std::string::npos);
  EXPECT_EQ(readFile(Pki::shared().client("alice") + "/" + kKnownPeersFile).find("mallory"), std::string::npos);
}

TEST(ClientImpostorTest, ANewKeyForThePinnedNameAnsweringIsRefusedWithHowToAcceptIt) {
  forgetPins();
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  auto bob = startClientProcess("bob", srv.port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(atMenu(*bob));
  const int32_t bobId = registeredId(*bob);
  CallAnswerer answerer;
  auto relay = startAnsweringRelay("alice", srv.port(), answerer);
  ASSERT_TRUE(relay);
  auto alice = startClientProcess("alice", relay->port());
  ASSERT_TRUE(alice);
  ASSERT_TRUE(atMenu(*alice));
  const int32_t aliceId = registeredId(*alice);

  // A first call reaches the real bob and pins his key.
  ASSERT_NO_FATAL_FAILURE(placeCall(*alice, aliceId, *bob, bobId));
  ASSERT_TRUE(alice->waitFor("First authenticated call with bob: its key is now pinned"));
  const std::string pinned = readFile(Pki::shared().client("alice") + "/" + kKnownPeersFile);
  const std::string bobPin = pinOf(Pki::shared().client("bob"));
  ASSERT_FALSE(bobPin.empty());
  ASSERT_NE(pinned.find("bob " + bobPin + "\n"), std::string::npos) << pinned;
  ASSERT_TRUE(alice->type("/hangup\n"));
  ASSERT_TRUE(atMenu(*alice, 2));

  // Then the relay answers in bob's place with a certificate for the name
  // bob from the same CA, on a key of its own.
  const std::string newKey = Pki::shared().client("bob-new-key", "--plain-key --cn bob");
  ASSERT_FALSE(newKey.empty());
  answerer.answerAs(bobId, std::make_unique<ImpostorEnd>(newKey, ImpostorEnd::Role::kCallee));
  const std::size_t shown = alice->count("Received data:\t");
  ASSERT_TRUE(showList(*alice));
  ASSERT_TRUE(alice->type(std::to_string(bobId) + "\n"));
  EXPECT_TRUE(warningWith(*alice, {"call with bob refused", "not the one pinned", "remove its line from known_peers"}))
      << alice->output();
  EXPECT_TRUE(atMenu(*alice, 3)) << alice->output();
  expectNoTextShown(*alice, shown);
  // The pin stays as it was: the new key is for the user to accept.
  EXPECT_EQ(readFile(Pki::shared().client("alice") + "/" + kKnownPeersFile), pinned);
}

// The peer-certificate matrix: the far end presents a certificate that
// the client must not trust, end to end, while it is logged in to the server
// under a valid one.
struct CertCase {
  const char* name;
  bool calleePresents;    // else the caller does, and the callee refuses
  const char* presented;  // PKI client whose certificate goes end to end
  const char* options;    // its make-pki.sh options ("@other-ca": --ca of another CA)
  const char* reason;     // in the refusing client's warning
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

std::string presentedDir(const CertCase& c) {
  Pki& pki = Pki::shared();
  std::string options = c.options;
  if (options == "@other-ca") options = "--ca " + shellWord(pki.otherCa());
  return pki.client(c.presented, options);
}

class ClientPeerCertificateTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(ClientPeerCertificateTest, IsRefusedWithTheReasonInTheWarning) {
  const CertCase& c = GetParam();
  forgetPins();
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  const std::string dir = presentedDir(c);
  ASSERT_FALSE(dir.empty());
  const ImpostorEnd::Role role = c.calleePresents ? ImpostorEnd::Role::kCallee : ImpostorEnd::Role::kCaller;
  ImpostorPeer impostor(dir, role);

  // The refusing end is a real client process; the impostor logs in under
  // the name of the peer it plays.
  const char* refuserName = c.calleePresents ? "alice" : "bob";
  const char* playedName = c.calleePresents ? "bob" : "alice";
  auto refuser = startClientProcess(refuserName, srv.port());
  ASSERT_TRUE(refuser);
  ASSERT_TRUE(atMenu(*refuser));
  const int32_t refuserId = registeredId(*refuser);
  int32_t playedId = 0;
  auto login = registered(srv, playedName, &playedId);
  ASSERT_TRUE(login);
  ASSERT_TRUE(showList(*refuser));
  if (c.calleePresents) {
    impostor.answer(std::move(login), playedId);
    ASSERT_TRUE(refuser->type(std::to_string(playedId) + "\n"));
  } else {
    impostor.call(std::move(login), playedId, refuserId);
  }
  EXPECT_TRUE(warningWith(*refuser, {std::string("(") + playedName + ")", "certificate was refused", c.reason}))
      << refuser->output() << "\n"
      << impostor.log();
  // The call ends on the refusing side (a caller is back at its menu).
  EXPECT_TRUE(refuser->waitFor("Call ended", 30000)) << refuser->output();
  if (c.calleePresents) {
    EXPECT_TRUE(atMenu(*refuser, 2)) << refuser->output();
  }
  expectNoTextShown(*refuser);
  EXPECT_EQ(refuser->output().find("keystream: authenticated"), std::string::npos);
}

const CertCase kCertCases[] = {
    {"CalleeFromAnotherCa", true, "eve-ca", "@other-ca", "unable to get local issuer certificate"},
    {"CalleeExpired", true, "old-bob", "--expired", "certificate has expired"},
    {"CalleeServerAuthOnly", true, "srv-bob", "--server-only", "purpose"},
    {"CalleeSelfSigned", true, "self-bob", "--self-signed", "self"},
    {"CalleeWithTheCallersOwn", true, "alice", "", "it is this client's own certificate"},
    {"CallerFromAnotherCa", false, "eve-ca", "@other-ca", "unable to get local issuer certificate"},
    {"CallerExpired", false, "old-alice", "--expired", "certificate has expired"},
    {"CallerServerAuthOnly", false, "srv-alice", "--server-only", "purpose"},
    {"CallerSelfSigned", false, "self-alice", "--self-signed", "self"},
    {"CallerWithTheCalleesOwn", false, "bob", "", "it is this client's own certificate"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClientPeerCertificateTest, ::testing::ValuesIn(kCertCases),
                         [](const ::testing::TestParamInfo<CertCase>& row) { return row.param.name; });

}  // namespace
}  // namespace orvex::testing
