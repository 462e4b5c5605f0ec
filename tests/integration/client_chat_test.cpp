// The client program end to end: the real server and real client processes
// under pseudo-terminals, typed into as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/e2e/e2e_offer.h"
#include "client/e2e/known_peers.h"
#include "protocol/packet.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_relay.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {
namespace {

const std::string kGreeting = "Hi this is me. Lets begin!";

// Call: a callee waiting at its user list and a caller that picks it; both
// are in the chat loop when established() returns true.
struct Call {
  // With forceKeystream: between the callee and the server, removing the
  // authenticated offer from each call request as an older server might.
  std::unique_ptr<PayloadZeroingRelay> relay;
  std::unique_ptr<PtyProcess> callee;
  std::unique_ptr<PtyProcess> caller;
  int32_t calleeId = 0;
  int32_t callerId = 0;
};

void establishCall(int port, Call& call, bool forceKeystream = false) {
  // Each call starts without pins from an earlier test in this process: a
  // pinned peer whose offer the relay strips would be refused as a downgrade.
  for (const char* name : {"alice", "bob"}) {
    std::remove((Pki::shared().client(name) + "/" + kKnownPeersFile).c_str());
  }
  int calleePort = port;
  if (forceKeystream) {
    call.relay = std::make_unique<PayloadZeroingRelay>("bob", port);
    call.relay->setZeroedBytes(kE2eMarkerOffset, kE2eMarkerOffset + kE2eMarkerSize);
    ASSERT_TRUE(call.relay->start());
    calleePort = call.relay->port();
  }
  // A forced older mode is what a client asks for only under preferred.
  const std::vector<std::pair<std::string, std::string>> env =
      forceKeystream ? std::vector<std::pair<std::string, std::string>>{{"ORVEX_E2E", "preferred"}}
                     : std::vector<std::pair<std::string, std::string>>{};
  call.callee = startClientProcess("bob", calleePort, env);
  ASSERT_TRUE(call.callee);
  ASSERT_TRUE(atMenu(*call.callee));
  call.calleeId = registeredId(*call.callee);
  ASSERT_NE(call.calleeId, 0);
  ASSERT_TRUE(call.callee->type("1\n"));
  ASSERT_TRUE(atUserList(*call.callee));

  call.caller = startClientProcess("alice", port, env);
  ASSERT_TRUE(call.caller);
  ASSERT_TRUE(atMenu(*call.caller));
  call.callerId = registeredId(*call.caller);
  ASSERT_TRUE(call.caller->type("1\n"));
  ASSERT_TRUE(call.caller->waitFor("Select the client to begin connection", 30000));
  // The callee is in the caller's list by its id and name.
  EXPECT_NE(call.caller->output().find(". " + std::to_string(call.calleeId) + " (bob)\r\n"), std::string::npos);
  ASSERT_TRUE(call.caller->type(std::to_string(call.calleeId) + "\n"));
  ASSERT_TRUE(call.caller->waitFor("Data sent...", 30000));
  // The greeting arrives; the callee leaves its user list for the chat once
  // its poll has seen the Session twice.
  ASSERT_TRUE(call.callee->waitFor("\r\nReceived data:\t" + kGreeting + "\r\n", 30000));
  ASSERT_TRUE(call.callee->waitFor("session = 0x", 30000, 2));
}

// leave: the caller hangs up and leaves, then the callee, told of it, leaves
// from its menu; both end with status 0.
void leave(const Call& call) {
  ASSERT_NO_FATAL_FAILURE(hangUpAndLeave(*call.caller));
  ASSERT_TRUE(backAtMenuAfter(*call.callee, endedByPeer(call.callerId)));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(*call.callee));
}

// peerCode: the code of the Peer line naming `peer`, or empty.
std::string peerCode(const PtyProcess& p, const std::string& peer) {
  const std::regex re("Peer: " + peer + " \\(verified by [^)\r\n]+\\), code: ([A-Z2-7]{4}-[A-Z2-7]{4})");
  const std::string out = p.output();
  std::smatch m;
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

TEST(ClientChatTest, TwoClientsChatBothWaysAuthenticatedAndTheRelaySeesOnlyCiphertext) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  Call call;
  ASSERT_NO_FATAL_FAILURE(establishCall(srv.port(), call));
  PtyProcess& bob = *call.callee;
  PtyProcess& alice = *call.caller;
  EXPECT_TRUE(alice.waitFor("Connected to client#" + std::to_string(call.callerId)));

  // Both ends name each other as verified and show the same code.
  for (PtyProcess* p : {&alice, &bob}) {
    EXPECT_TRUE(p->waitFor("CLIENT::Listener:: keystream: authenticated\r\n"));
    EXPECT_EQ(p->output().find("keystream: per-call"), std::string::npos);
    EXPECT_EQ(p->output().find("WARNING: "), std::string::npos) << p->output();
  }
  const std::string code = peerCode(alice, "bob");
  EXPECT_FALSE(code.empty()) << alice.output();
  EXPECT_EQ(peerCode(bob, "alice"), code) << bob.output();

  // The greeting's text once more, typed on each side, and a line each way.
  const std::vector<std::pair<PtyProcess*, std::string>> lines = {
      {&bob, kGreeting + "\n"},
      {&alice, kGreeting + "\n"},
      {&bob, "hello from bob\n"},
      {&alice, "hello from alice\n"},
  };
  std::size_t before = relayedData(srv.stdoutText()).size();
  for (const auto& [from, text] : lines) {
    SCOPED_TRACE(text);
    PtyProcess& to = from == &bob ? alice : bob;
    ASSERT_TRUE(from->type(text));
    const std::string plain = text.substr(0, text.size() - 1);
    ASSERT_TRUE(to.waitFor("Received data:\t" + plain + "\r\n", 30000));
    // Each line is one record that fills one payload: the relay learns
    // nothing of its length.
    ASSERT_TRUE(waitUntil([&] { return relayedData(srv.stdoutText()).size() == before + 1; }, 10000));
    const std::vector<RelayedData> data = relayedData(srv.stdoutText());
    EXPECT_EQ(data.back().length, static_cast<int>(kPayloadSize));
    before = data.size();
  }

  // The server relayed ciphertext only: neither the text nor its bytes, and
  // no 16-byte block of any record's ciphertext twice, although the same
  // text went three times.
  const std::string trace = srv.stdoutText();
  for (const std::string& plain : {kGreeting, std::string("hello from"), std::string("Lets begin")}) {
    EXPECT_EQ(trace.find(plain), std::string::npos);
    EXPECT_EQ(trace.find(hexDump(plain)), std::string::npos);
    EXPECT_EQ(srv.logText().find(plain), std::string::npos);
  }
  std::set<std::vector<uint8_t>> blocks;
  std::size_t records = 0;
  for (const RelayedData& d : relayedData(trace)) {
    // A record of one whole payload: application data (or the encrypted
    // handshake), its header first.
    if (d.length != static_cast<int>(kPayloadSize) || d.payload.size() < 5 || d.payload[0] != 0x17) {
      continue;
    }
    ++records;
    for (std::size_t b = 5; b + 16 <= d.payload.size() && b + 16 <= std::size_t(d.length); b += 16) {
      EXPECT_TRUE(blocks.insert({d.payload.begin() + b, d.payload.begin() + b + 16}).second)
          << "a ciphertext block was relayed twice";
    }
  }
  EXPECT_GE(records, 5u);  // the greeting, four lines, and the handshake's encrypted part

  ASSERT_NO_FATAL_FAILURE(leave(call));
}

// keystreamBlocks: the keystream blocks that encrypted the whole 16-byte
// blocks of known plaintext in d (those shown in the trace).
std::vector<std::array<uint8_t, 16>> keystreamBlocks(const RelayedData& d, const std::string& plain) {
  std::vector<std::array<uint8_t, 16>> blocks;
  const std::size_t n = std::min({plain.size(), d.payload.size(), std::size_t(d.length)});
  for (std::size_t b = 0; b + 16 <= n; b += 16) {
    std::array<uint8_t, 16> k;
    for (std::size_t i = 0; i < 16; ++i) {
      k[i] = static_cast<uint8_t>(d.payload[b + i] ^ static_cast<uint8_t>(plain[b + i]));
    }
    blocks.push_back(k);
  }
  return blocks;
}

TEST(ClientChatTest, EveryCallAndDirectionUsesKeystreamBlocksOfItsOwn) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  // Calls between the same two users, each with a greeting and an answer
  // of the same length in the other direction: two on the same logins (the
  // second after a hang-up), and one after both have logged in again.
  const std::string answer = "an answer of thirty-two bytes..\n";
  std::set<std::array<uint8_t, 16>> seen;
  std::size_t blocks = 0;
  Call call;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = relayedData(srv.stdoutText()).size();
    if (round == 1) {
      const std::size_t calleeMenus = menus(*call.callee);
      ASSERT_TRUE(call.caller->type("/hangup\n"));
      ASSERT_TRUE(atMenu(*call.callee, calleeMenus + 1));
      ASSERT_NO_FATAL_FAILURE(placeCall(*call.caller, call.callerId, *call.callee, call.calleeId));
    } else {
      call = Call();
      // The per-call keystream is what two current clients use when the
      // authenticated offer does not reach the callee.
      ASSERT_NO_FATAL_FAILURE(establishCall(srv.port(), call, true));
    }
    EXPECT_TRUE(call.caller->waitFor("keystream: per-call", 30000, round == 1 ? 2 : 1));
    for (PtyProcess* p : {call.caller.get(), call.callee.get()}) {
      EXPECT_TRUE(p->waitFor("is not authenticated end to end", 30000, round == 1 ? 2 : 1));
    }
    ASSERT_TRUE(call.callee->type(answer));
    ASSERT_TRUE(call.caller->waitFor("Received data:\t" + answer.substr(0, answer.size() - 1)));
    ASSERT_TRUE(waitUntil([&] { return relayedData(srv.stdoutText()).size() == before + 2; }, 10000));
    const std::vector<RelayedData> data = relayedData(srv.stdoutText());
    for (std::size_t i = before; i < data.size(); ++i) {
      const std::string& plain = data[i].src == call.callerId ? kGreeting : answer;
      for (const auto& k : keystreamBlocks(data[i], plain)) {
        ++blocks;
        EXPECT_TRUE(seen.insert(k).second) << "a keystream block was used twice";
      }
    }
    if (round != 0) {
      ASSERT_NO_FATAL_FAILURE(leave(call));
    }
  }
  EXPECT_EQ(blocks, 3u * (1 + 2));  // per call: one greeting block, two answer blocks
}

TEST(ClientChatTest, MenuChoicesAndZeroEndWithStatusZero) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  auto p = startClientProcess("carol", srv.port());
  ASSERT_TRUE(p);
  ASSERT_TRUE(atMenu(*p));
  EXPECT_NE(p->output().find("Received: \"Pmfg\""), std::string::npos);
  EXPECT_NE(p->output().find("Choose correct option...\r\n\r\n"
                             "ORVEX: SECURE VIDEO CONFERENCING SYSTEM\r\n"
                             "---------------------------------------\r\n"
                             "0. EXIT\r\n"
                             "1. List Active Users\r\n\r\n"),
            std::string::npos);
  ASSERT_TRUE(p->type("5\n"));
  ASSERT_TRUE(p->waitFor("Value = 5\r\n"));
  ASSERT_TRUE(atMenu(*p, 2));
  ASSERT_TRUE(p->type("0\n"));
  int status = -1;
  ASSERT_TRUE(p->waitExit(30000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_NE(p->output().find("Value = 0\r\nRecieved value 0. terminating now...\r\n"), std::string::npos);
  EXPECT_NE(p->output().find(":STOPSSL:Sending terminate signal to server...\r\n"), std::string::npos);
}

TEST(ClientChatTest, EndOfInputAtTheMenuAndAtTheUserListEndsWithStatusZero) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  auto atMenuEnd = startClientProcess("carol", srv.port());
  auto atListEnd = startClientProcess("dave", srv.port());
  ASSERT_TRUE(atMenuEnd && atListEnd);
  ASSERT_TRUE(atMenu(*atMenuEnd));
  ASSERT_TRUE(atMenu(*atListEnd));
  ASSERT_TRUE(atListEnd->type("1\n"));
  ASSERT_TRUE(atUserList(*atListEnd));
  for (PtyProcess* p : {atMenuEnd.get(), atListEnd.get()}) {
    ASSERT_TRUE(p->endInput());
    int status = -1;
    ASSERT_TRUE(p->waitExit(30000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(p->output().find("Recieved value 0. terminating now..."), std::string::npos);
  }
  EXPECT_NE(atListEnd->output().find("Selected value: 0\r\n"), std::string::npos);
  // An orderly end: each client closed its TLS connection with close_notify,
  // so the server logged no failed read for either.
  auto departures = [&] {
    const std::string out = srv.stdoutText();
    int n = 0;
    for (std::size_t at = out.find(" has left"); at != std::string::npos; at = out.find(" has left", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return departures() >= 2; }, 10000)) << srv.stdoutText();
  EXPECT_EQ(srv.logText().find("unexpected eof"), std::string::npos) << srv.logText();
  EXPECT_EQ(srv.logText().find("read: "), std::string::npos) << srv.logText();
}

}  // namespace
}  // namespace orvex::testing
