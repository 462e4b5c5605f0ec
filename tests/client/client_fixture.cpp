/*
 * Prepares the process-wide state a Client needs, brings a Client and a fake server through
 * start-up in step, and builds or opens encrypted DATA packets. connectThroughStartUp makes the
 * fake first, then the Client through prepareClient; callRequestFrom and waitForSession rely on
 * them. The working directory, environment and shared key belong to the whole process, so two of
 * these fixtures cannot run side by side in one.
 */
#include "tests/client/client_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/keystream/keystream_offer.h"
#include "client/keystream/shared_key.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

void ClientFixture::SetUp() {
  // A write to a connection that the fake has closed must fail, not kill.
  signal(SIGPIPE, SIG_IGN);
  Pki& pki = Pki::shared();
  clientDir = pki.client("alice");
  ASSERT_FALSE(clientDir.empty());
  // The Client reads client.crt and clientkey.pem from its working directory.
  ASSERT_EQ(chdir(clientDir.c_str()), 0);
  ASSERT_EQ(setenv("ORVEX_CA_FILE", pki.caCert().c_str(), 1), 0);
  ASSERT_TRUE(installSharedKey(pki.sharedKey().c_str()));
}

void ClientFixture::TearDown() {
  // The Client first: it stops its listener before the fake goes away.
  client.reset();
  fake.reset();
  clearSharedKey();
}

void ClientFixture::prepareClient() {
  client = std::make_unique<Client>(&ui);
  if (screen != nullptr) client->setScreen(*screen);
  ASSERT_EQ(client->initSSL(), Client::kOk);
  client->setpassword(Pki::shared().clientPassphrase().c_str());
  ASSERT_EQ(client->loadCertificates(), Client::kOk);
  ASSERT_TRUE(client->setServer("127.0.0.1", fake->port()));
}

void ClientFixture::connectThroughStartUp(FakeServer::StartUp script) {
  fake = std::make_unique<FakeServer>(FakeServer::fromPki());
  ASSERT_TRUE(fake->listen());
  // A fatal assertion returns only from the helper it stands in, so its failure is checked again
  // here; otherwise the steps below would go on with a half-prepared client.
  ASSERT_NO_FATAL_FAILURE(prepareClient());
  fake->serveStartUp(script);
  int len = 0;
  ASSERT_EQ(client->openConnection(), Client::kOk);
  ASSERT_EQ(client->startSSL(nullptr, &len), Client::kOk);
  EXPECT_EQ(len, 1024);
  ASSERT_EQ(client->registerToServer(nullptr, &len), Client::kRegistered);
  ASSERT_EQ(client->getActiveUserList(list, &len), Client::kOk);
  ASSERT_TRUE(fake->finishStartUp());
  ASSERT_TRUE(client->listenerRunning());
}

void ClientFixture::callRequestFrom(int32_t peer, Packet& reply, bool offer) {
  Packet q = makePacket(CALL_REQUEST, peer, kSelf, 1);
  if (offer) std::memcpy(q.payload, kKeystreamMarker, kMarkerSize);
  ASSERT_TRUE(fake->send(q));
  // The type of the answer is not checked here; that is left to the test.
  ASSERT_TRUE(fake->receive(reply));
}

bool ClientFixture::waitForSession(int32_t peerId) {
  return waitUntil(
      [&] {
        const Client::SessionView v = client->sessionView();
        return v.present && v.peerId == peerId;
      },
      10000);
}

Packet ClientFixture::dataPacket(encryptor& e, int32_t src, int32_t dest, const std::string& text) {
  Packet p = makePacket(DATA, src, dest);
  unsigned char buf[kPayloadSize] = {};
  const int n = static_cast<int>(std::min(text.size(), kPayloadSize));
  std::memcpy(buf, text.data(), static_cast<std::size_t>(n));
  // crypt is given whole 16-byte blocks: n = 5 becomes 16, 16 stays 16 and 0 stays 0. This stays
  // within buf only if kPayloadSize is a multiple of 16. Just the first n bytes then go into the
  // packet.
  e.crypt(buf, (n + 15) / 16 * 16, 1);
  std::memcpy(p.payload, buf, static_cast<std::size_t>(n));
  setLength(p, static_cast<uint16_t>(n));
  return p;
}

// p is a copy, so the caller's packet stays encrypted. The length field is capped at kPayloadSize,
// which keeps the text inside the payload.
std::string ClientFixture::decryptPayload(encryptor& e, Packet p) {
  const int n = std::min<int>(getLength(p), static_cast<int>(kPayloadSize));
  e.crypt(p.payload, (n + 15) / 16 * 16, 0);
  return std::string(reinterpret_cast<const char*>(p.payload), static_cast<std::size_t>(n));
}

}  // namespace orvex::testing
