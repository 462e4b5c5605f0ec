// ClientFixture: one in-process Client connected through the whole start-up
// (greeting, registration, first user list, so its listener runs) to a
// FakeServer that the test then drives with crafted packets. Standard output
// is captured, so the test can wait for the lines that either thread prints.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/client.h"
#include "client/console/user_if.h"
#include "client/keystream/encryptor.h"
#include "tests/client/fake_server.h"
#include "tests/client/stdout_capture.h"

namespace orvex::testing {

class ClientFixture : public ::testing::Test {
 public:
  // dataPacket: text encrypted in the sending direction of e, as a DATA
  // packet from src to dest (what a peer of an older mode sends; tests of
  // whole programs use it too).
  static Packet dataPacket(encryptor& e, int32_t src, int32_t dest, const std::string& text);
  // decryptPayload: the text of a received DATA packet, decrypted in the
  // receiving direction of e.
  static std::string decryptPayload(encryptor& e, Packet p);

 protected:
  static constexpr int32_t kSelf = 3;
  static constexpr int32_t kServerId = 4242;
  static constexpr int32_t kPeer = 7;

  void SetUp() override;
  void TearDown() override;

  // prepareClient: a Client with its context and credentials loaded, set to
  // connect to the fake server (which must be listening).
  void prepareClient();
  // connectThroughStartUp: a FakeServer and a Client, through the first user
  // list; the listener runs afterwards.
  void connectThroughStartUp(FakeServer::StartUp script = {});
  // acceptCallFrom: a CALL_REQUEST from peer (payload as given), answered;
  // reply receives the answer.
  void callRequestFrom(int32_t peer, Packet& reply, bool offer = false);
  // waitForSession: true once the Client holds a Session with peerId.
  bool waitForSession(int32_t peerId);

  StdoutCapture capture;
  // screen: handed to the Client by prepareClient when set (default: the
  // terminal's, which capture reads).
  Screen* screen = nullptr;
  UserIf ui;
  std::string clientDir;
  std::unique_ptr<FakeServer> fake;
  std::unique_ptr<Client> client;
  std::unique_ptr<ClientInfo> list;
};

}  // namespace orvex::testing
