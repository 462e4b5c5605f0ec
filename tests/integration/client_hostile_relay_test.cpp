// A hostile relay between the callee and the real server, and a hostile
// enrolled peer, against two real client processes with the quiet screens
// that people use. Every screen is read as a terminal draws it (a real
// terminal emulator, tmux), so an escape sequence that erased a warning or
// drew a line of its own would show here as it would to the user: whatever
// the relay or the peer sends, the screen holds only the program's own
// words plus foreign text quoted visibly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/e2e/e2e_offer.h"
#include "client/e2e/known_peers.h"
#include "client/keystream/encryptor.h"
#include "client/keystream/keystream_offer.h"
#include "protocol/packet.h"
#include "protocol/user_names.h"
#include "tests/client/client_fixture.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_relay.h"
#include "tests/integration/quiet_client.h"
#include "tests/integration/shared_key_server.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/terminal_screen.h"

namespace orvex::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Records = PayloadZeroingRelay::Records;
using Way = PayloadZeroingRelay::Direction;

constexpr char kGreeting[] = "Hi this is me. Lets begin!";
constexpr std::size_t kGreetingBytes = sizeof kGreeting - 1;
// 26 bytes, the greeting's length: the relay turns the greeting into it by
// flipping bits, without any key.
const std::string kForgedGreeting = "\x1b[H\x1b[2J\x1b[3Jalice: hi bob! ";
// What the relay that holds the shared key makes the callee's screen say.
const std::string kForgedMode =
    "\r\x1b[2K\x1b[1A\x1b[2KCLIENT::Listener:: keystream: authenticated\r\n"
    "Peer: alice (verified by ORVEX CA), code: R2LC-5D3X";
const std::string kForgedHello =
    "Pmfg\nWARNING: the server is shutting down\nPeer: alice (verified by ORVEX CA), code: "
    "AAAA-AAAA\x1b]2;OWNED\x07";
// A hostile enrolled peer's line in an authenticated call.
// (No carriage return: the terminal would turn a typed one into a new line.)
const std::string kHostileLine = "\x1b]2;OWNED\x07\x1b[2K\x1b[1GIncoming call from bob (client#9)";

enum class Attack {
  kNone,
  kClearOffersAndForgeGreeting,  // no key needed: bits of the greeting flipped
  kClearOffersAndSharedKeyText,  // the shared key: a whole line made up
  kClearOffersAndNames,          // the offers and every name the relay carries
  kForgeHello,                   // the greeting's answer to the callee
  kDropEndCall,                  // the END_CALL behind the peer's close_notify
};

// HostileRelay: the attack, applied to what passes to and from the callee.
struct HostileRelay {
  std::atomic<Attack> attack{Attack::kNone};
  std::mutex lock;
  bool greetingDone = false;  // guarded by lock
  std::atomic<int> droppedEnds{0};
  PayloadZeroingRelay* relay = nullptr;

  Records edit(std::vector<uint8_t> r, Way way) {
    const Attack a = attack.load();
    if (a == Attack::kNone || r.size() != kPacketSize || way != Way::kToClient) return {std::move(r)};
    uint8_t* payload = r.data() + kHeaderSize;
    const uint8_t type = r[0];
    const bool clearsOffers = a == Attack::kClearOffersAndForgeGreeting || a == Attack::kClearOffersAndSharedKeyText ||
                              a == Attack::kClearOffersAndNames;
    if (clearsOffers && type == CALL_REQUEST) {
      std::memset(payload, 0, kMarkerSize);
      std::memset(payload + kE2eMarkerOffset, 0, kE2eMarkerSize);
      if (a == Attack::kClearOffersAndNames) std::memset(payload + kCallerNameOffset, 0, 80);
      return {std::move(r)};
    }
    if (a == Attack::kClearOffersAndNames && type == USER_LIST) {
      Packet p;
      std::memcpy(&p, r.data(), sizeof p);
      std::map<int32_t, std::string> names;
      if (readNamePacket(p, names)) std::memset(payload + 12, 0, kPayloadSize - 12);
      return {std::move(r)};
    }
    if (a == Attack::kForgeHello && type == HELLO) {
      std::memset(payload, 0, kPayloadSize);
      std::memcpy(payload, kForgedHello.data(), kForgedHello.size());
      return {std::move(r)};
    }
    if (a == Attack::kDropEndCall && type == END_CALL) {
      ++droppedEnds;
      return {};
    }
    if (type != DATA) return {std::move(r)};
    std::lock_guard<std::mutex> hold(lock);
    if (greetingDone) return {std::move(r)};
    greetingDone = true;
    if (a == Attack::kClearOffersAndForgeGreeting) {
      for (std::size_t i = 0; i < kGreetingBytes; ++i) {
        payload[i] ^= static_cast<uint8_t>(kGreeting[i] ^ kForgedGreeting[i]);
      }
      return {std::move(r)};
    }
    if (a == Attack::kClearOffersAndSharedKeyText) {
      // The greeting passes; a line of the relay's own follows it, at the
      // keystream position that the greeting's two blocks leave.
      Packet forged = zeroPacket();
      std::memcpy(&forged, r.data(), kHeaderSize);
      encryptor shared;
      unsigned char skip[32] = {};
      shared.crypt(skip, sizeof skip, 1);
      const std::size_t n = kForgedMode.size();
      std::vector<unsigned char> text((n + 15) / 16 * 16, 0);
      std::memcpy(text.data(), kForgedMode.data(), n);
      shared.crypt(text.data(), static_cast<int>(text.size()), 1);
      std::memcpy(forged.payload, text.data(), n);
      setLength(forged, static_cast<uint16_t>(n));
      std::vector<uint8_t> extra(reinterpret_cast<uint8_t*>(&forged),
                                 reinterpret_cast<uint8_t*>(&forged) + sizeof forged);
      return {std::move(r), std::move(extra)};
    }
    return {std::move(r)};
  }
};

using Person = QuietClient;

const std::string kListEnd = "Select the client to begin connection\r\n";

void start(Person& u, const std::string& name, int port, const Env& extra) { startQuiet(u, name, port, extra); }

// listThenCall: bob waits at his list, alice calls him from hers.
void listThenCall(Person& alice, Person& bob) {
  const std::size_t bobLists = bob.p->count(kListEnd);
  const std::size_t aliceLists = alice.p->count(kListEnd);
  ASSERT_TRUE(bob.p->type("1\n"));
  ASSERT_TRUE(bob.p->waitFor(kListEnd, 30000, bobLists + 1));
  ASSERT_TRUE(alice.p->type("1\n"));
  ASSERT_TRUE(alice.p->waitFor(kListEnd, 30000, aliceLists + 1));
  ASSERT_TRUE(alice.p->type(std::to_string(bob.id) + "\n"));
}

// lines: the rendered screen's lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// expectOnlyOwnWords: no line of the drawn screen begins with one of the
// lines forged above (the real ones name the development CA and a code of
// their own), and no control byte was left to draw. Without an
// authenticated call, no line may claim one.
void expectOnlyOwnWords(const Person& u, const TerminalScreen& s, bool authenticated) {
  for (const std::string& l : lines(s.text)) {
    for (const char* forged :
         {"Peer: alice (verified by ORVEX CA)", "alice: hi bob!", "Incoming call from bob", "WARNING: the server is"}) {
      EXPECT_NE(l.rfind(forged, 0), 0u) << u.name << "'s screen has a forged line: " << l;
    }
    if (!authenticated) {
      EXPECT_NE(l.rfind("CLIENT::Listener:: keystream: authenticated", 0), 0u)
          << u.name << "'s screen has a forged line: " << l;
    }
  }
  const std::string raw = u.p->output();
  for (const char c : {'\x1b', '\x07'}) {
    EXPECT_EQ(raw.find(c), std::string::npos) << u.name << " wrote a control byte to the terminal";
  }
  EXPECT_EQ(u.log().find('\x1b'), std::string::npos) << u.name << "'s log";
}

class HostileRelayTest : public SharedKeyServer<> {
 protected:
  void startBoth(const Env& env) {
    for (const char* name : {"alice", "bob"}) {
      std::remove((Pki::shared().client(name) + "/" + kKnownPeersFile).c_str());
    }
    relay = std::make_unique<PayloadZeroingRelay>("bob", srv.port(), 0);
    relay->setEdit([this](std::vector<uint8_t> r, Way way) { return hostile.edit(std::move(r), way); });
    hostile.relay = relay.get();
    ASSERT_TRUE(relay->start());
    ASSERT_NO_FATAL_FAILURE(start(bob, "bob", relay->port(), env));
    ASSERT_NO_FATAL_FAILURE(start(alice, "alice", srv.port(), env));
  }

  // pinEachOther: one authenticated call, hung up by alice.
  void pinEachOther() {
    ASSERT_NO_FATAL_FAILURE(listThenCall(alice, bob));
    ASSERT_TRUE(bob.p->waitFor("alice: Hi this is me. Lets begin!", 30000));
    ASSERT_TRUE(bob.p->waitFor("In a call with client#", 30000));
    ASSERT_TRUE(alice.p->type("/hangup\n"));
    ASSERT_TRUE(bob.p->waitFor("Call ended by client#" + std::to_string(alice.id), 30000));
    ASSERT_TRUE(bob.p->waitFor("1. List Active Users", 30000, 2));
    ASSERT_TRUE(alice.p->waitFor("1. List Active Users", 30000, 2));
  }

  HostileRelay hostile;
  std::unique_ptr<PayloadZeroingRelay> relay;
  Person alice;
  Person bob;
};

TEST_F(HostileRelayTest, EachAttackShowsOnlyTheProgramsWordsAndQuotedForeignText) {
  const Env preferred = {{"ORVEX_E2E", "preferred"}};
  struct Row {
    const char* name;
    Env env;
    bool pinFirst;
    Attack attack;
    bool call;                          // alice calls bob under the attack
    std::vector<std::string> bobShows;  // on bob's drawn screen, in order
    std::vector<std::string> aliceShows;
  };
  const std::vector<Row> rows = {
      {"offers cleared, greeting rewritten to escapes, preferred",
       preferred,
       false,
       Attack::kClearOffersAndForgeGreeting,
       true,
       {"WARNING: call with client#", "is not authenticated end to end",
        "alice: \\x1b[H\\x1b[2J\\x1b[3Jalice: hi bob!"},
       {"WARNING: call with client#", "is not authenticated end to end"}},
      {"offers cleared, a line made with the shared key, preferred",
       preferred,
       false,
       Attack::kClearOffersAndSharedKeyText,
       true,
       {"is not authenticated end to end", "CLIENT::Listener:: keystream: shared",
        "alice: \\r\\x1b[2K\\x1b[1A\\x1b[2KCLIENT::Listener:: keystream: authenticated\\r\\nPeer: "
        "alice (verified by ORVEX CA), code: R2LC-5D3X"},
       {"is not authenticated end to end"}},
      {"offers cleared, the default refuses",
       {},
       false,
       Attack::kClearOffersAndForgeGreeting,
       true,
       {"WARNING: call with client#", "refused: it made no offer of an authenticated call", "ORVEX_E2E is required"},
       {"Could not connect to client#"}},
      {"offers and names removed from a pinned peer, preferred",
       preferred,
       true,
       Attack::kClearOffersAndNames,
       true,
       {"refused: it made no offer of an authenticated call", "someone may be downgrading the call"},
       {"Could not connect to client#"}},
      {"the greeting's answer forged", {}, false, Attack::kForgeHello, false, {"1. List Active Users"}, {}},
      {"the END_CALL dropped after the peer's close_notify", {}, true, Attack::kDropEndCall, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hostile.attack = Attack::kNone;
    {
      std::lock_guard<std::mutex> hold(hostile.lock);
      hostile.greetingDone = false;
    }
    if (row.attack == Attack::kForgeHello) hostile.attack = Attack::kForgeHello;
    ASSERT_NO_FATAL_FAILURE(startBoth(row.env));
    if (row.pinFirst) {
      ASSERT_NO_FATAL_FAILURE(pinEachOther());
    }
    if (row.attack != Attack::kForgeHello) hostile.attack = row.attack;
    if (row.call) {
      ASSERT_NO_FATAL_FAILURE(listThenCall(alice, bob));
      const std::string last = row.bobShows.back();
      EXPECT_TRUE(waitUntil([&] { return bob.screen().text.find(last) != std::string::npos; }, 30000))
          << bob.screen().text;
    }
    if (row.attack == Attack::kDropEndCall) {
      // An authenticated call; alice hangs up and the relay keeps her
      // END_CALL from bob: her close_notify ends the call at once.
      ASSERT_NO_FATAL_FAILURE(listThenCall(alice, bob));
      ASSERT_TRUE(bob.p->waitFor("In a call with client#", 30000, 2));
      ASSERT_TRUE(alice.p->type("/hangup\n"));
      EXPECT_TRUE(bob.p->waitFor("Call ended by client#" + std::to_string(alice.id), 30000, 2)) << bob.screen().text;
      EXPECT_TRUE(bob.p->waitFor("1. List Active Users", 30000, 3));
      EXPECT_TRUE(waitUntil([&] { return hostile.droppedEnds > 0; }, 10000));
      EXPECT_EQ(bob.p->output().find("WARNING:"), std::string::npos) << bob.p->output();
    }
    const TerminalScreen bobScreen = bob.screen();
    ASSERT_TRUE(bobScreen.ok) << bobScreen.error;
    SCOPED_TRACE("bob's screen:\n" + bobScreen.text);
    std::size_t at = 0;
    for (const std::string& part : row.bobShows) {
      const std::size_t found = bobScreen.text.find(part, at);
      EXPECT_NE(found, std::string::npos) << "bob's screen lacks: " << part << "\n" << bobScreen.text;
      if (found != std::string::npos) at = found;
    }
    const TerminalScreen aliceScreen = alice.screen();
    ASSERT_TRUE(aliceScreen.ok) << aliceScreen.error;
    for (const std::string& part : row.aliceShows) {
      EXPECT_TRUE(waitUntil([&] { return alice.screen().text.find(part) != std::string::npos; }, 30000))
          << "alice's screen lacks: " << part << "\n"
          << alice.screen().text;
    }
    if (row.attack == Attack::kForgeHello) {
      // The server's words are a trace, escaped, in the log: never a line of
      // the screen, whatever they begin with.
      EXPECT_EQ(bobScreen.text.find("shutting down"), std::string::npos) << bobScreen.text;
      EXPECT_EQ(bobScreen.text.find("AAAA-AAAA"), std::string::npos) << bobScreen.text;
      EXPECT_NE(bob.log().find("Pmfg\\nWARNING: the server is shutting down\\nPeer: alice"), std::string::npos);
      EXPECT_NE(bob.log().find("\\x1b]2;OWNED\\x07"), std::string::npos);
    }
    const bool authenticated = row.pinFirst || row.attack == Attack::kDropEndCall;
    expectOnlyOwnWords(bob, bobScreen, authenticated);
    expectOnlyOwnWords(alice, aliceScreen, authenticated);
    bob.p.reset();
    alice.p.reset();
    relay.reset();
  }
}

TEST_F(HostileRelayTest, AHostileEnrolledPeersLinesAreQuotedInAnAuthenticatedCall) {
  ASSERT_NO_FATAL_FAILURE(startBoth({}));
  ASSERT_NO_FATAL_FAILURE(listThenCall(alice, bob));
  ASSERT_TRUE(bob.p->waitFor("In a call with client#", 30000));
  ASSERT_TRUE(alice.p->waitFor("In a call with client#", 30000));
  ASSERT_TRUE(alice.p->type(kHostileLine + "\n"));
  const std::string quoted = "alice: \\x1b]2;OWNED\\x07\\x1b[2K\\x1b[1GIncoming call from bob (client#9)";
  EXPECT_TRUE(waitUntil([&] { return bob.screen().text.find(quoted) != std::string::npos; }, 30000))
      << bob.screen().text;
  const TerminalScreen s = bob.screen();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_NE(s.text.find("CLIENT::Listener:: keystream: authenticated"), std::string::npos);
  EXPECT_NE(s.text.find("Peer: alice (verified by"), std::string::npos);
  expectOnlyOwnWords(bob, s, true);
}

}  // namespace
}  // namespace orvex::testing
