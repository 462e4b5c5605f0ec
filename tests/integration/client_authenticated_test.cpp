// Authenticated calls between two client processes of this version through
// the real server, with a relay in the test between the callee and the
// server: it tampers with the relayed DATA, or removes the authenticated
// offer as a server or peer of an older version would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

using Env = std::vector<std::pair<std::string, std::string>>;
using Records = PayloadZeroingRelay::Records;

const std::string kEnded = "WARNING: the authenticated call with ";

enum class Fault { kNone, kFlip, kReplay, kDrop, kSwap, kRemoveClose, kStripOffer };

// Tamper: what the relay does to the callee's side, switched on by the test.
struct Tamper {
  std::atomic<Fault> fault{Fault::kNone};
  std::mutex lock;
  std::vector<uint8_t> kept;  // a DATA record seen or held back
  int touched = 0;

  Records edit(std::vector<uint8_t> r, PayloadZeroingRelay::Direction way) {
    const Fault f = fault.load();
    const bool toCallee = way == PayloadZeroingRelay::Direction::kToClient;
    if (f == Fault::kStripOffer && toCallee && r.size() == kPacketSize && r[0] == CALL_REQUEST) {
      std::fill(r.begin() + kHeaderSize + kE2eMarkerOffset, r.begin() + kHeaderSize + kE2eMarkerOffset + kE2eMarkerSize,
                0);
      return {std::move(r)};
    }
    if (f == Fault::kNone || !toCallee || r.size() != kPacketSize || r[0] != DATA) {
      return {std::move(r)};
    }
    std::lock_guard<std::mutex> hold(lock);
    ++touched;
    switch (f) {
      case Fault::kFlip:
        return faultRecords(RecordFault::kFlip, touched, std::move(r), kept);
      case Fault::kReplay:
        return faultRecords(RecordFault::kReplayInstead, touched, std::move(r), kept);
      case Fault::kDrop:
        return faultRecords(RecordFault::kDrop, touched, std::move(r), kept);
      case Fault::kSwap:
        return faultRecords(RecordFault::kSwap, touched, std::move(r), kept);
      case Fault::kRemoveClose:
        return {};
      default:
        return {std::move(r)};
    }
  }
};

// Pair: the callee bob behind the relay, the caller alice straight at the
// server; both at their menus.
struct Pair {
  Tamper tamper;
  std::unique_ptr<PayloadZeroingRelay> relay;
  std::unique_ptr<PtyProcess> bob;
  std::unique_ptr<PtyProcess> alice;
  int32_t bobId = 0;
  int32_t aliceId = 0;
};

void startPair(int port, Pair& p, const Env& bobEnv = {}, const Env& aliceEnv = {}) {
  // Each pair starts without pins from an earlier test in this process.
  for (const char* name : {"alice", "bob"}) {
    std::remove((Pki::shared().client(name) + "/" + kKnownPeersFile).c_str());
  }
  // The relay's own rule is off (type 0): only the edit acts.
  p.relay = std::make_unique<PayloadZeroingRelay>("bob", port, 0);
  p.relay->setEdit(
      [&p](std::vector<uint8_t> r, PayloadZeroingRelay::Direction way) { return p.tamper.edit(std::move(r), way); });
  ASSERT_TRUE(p.relay->start());
  p.bob = startClientProcess("bob", p.relay->port(), bobEnv);
  ASSERT_TRUE(p.bob);
  ASSERT_TRUE(atMenu(*p.bob));
  p.bobId = registeredId(*p.bob);
  p.alice = startClientProcess("alice", port, aliceEnv);
  ASSERT_TRUE(p.alice);
  ASSERT_TRUE(atMenu(*p.alice));
  p.aliceId = registeredId(*p.alice);
  ASSERT_NE(p.bobId, 0);
  ASSERT_NE(p.aliceId, 0);
}

// dial: both show their lists (so each knows the other's name), then alice
// calls bob.
void dial(Pair& p) {
  ASSERT_TRUE(showList(*p.bob));
  ASSERT_TRUE(showList(*p.alice));
  ASSERT_TRUE(p.alice->type(std::to_string(p.bobId) + "\n"));
}

const std::string kGreetingShown = "Received data:\tHi this is me. Lets begin!\r\n";

TEST(ClientAuthenticatedTest, EveryTamperingWithTheRelayedDataIsCaughtAndNoAlteredTextShown) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  struct Row {
    const char* name;
    Fault fault;
  };
  const Row rows[] = {{"bit flipped", Fault::kFlip},
                      {"replayed", Fault::kReplay},
                      {"dropped", Fault::kDrop},
                      {"swapped", Fault::kSwap},
                      {"close removed", Fault::kRemoveClose}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(startPair(srv.port(), p));
    ASSERT_NO_FATAL_FAILURE(dial(p));
    ASSERT_TRUE(p.bob->waitFor(kGreetingShown, 30000));
    ASSERT_TRUE(p.bob->waitFor("CLIENT::Listener:: keystream: authenticated"));
    ASSERT_TRUE(p.alice->waitFor(inCallWith(p.bobId), 30000));
    ASSERT_TRUE(p.bob->waitFor(inCallWith(p.aliceId), 30000));
    p.tamper.fault = row.fault;
    if (row.fault == Fault::kRemoveClose) {
      // alice hangs up; her close_notify never reaches bob, only END_CALL.
      ASSERT_TRUE(p.alice->type("/hangup\n"));
      ASSERT_TRUE(p.bob->waitFor(kEnded, 30000)) << p.bob->output();
      EXPECT_NE(p.bob->output().find("without the peer's close_notify"), std::string::npos) << p.bob->output();
      continue;
    }
    ASSERT_TRUE(p.alice->type("first line\n"));
    ASSERT_TRUE(p.alice->type("second line\n"));
    ASSERT_TRUE(p.bob->waitFor(kEnded, 30000)) << p.bob->output();
    // bob ends the call (his alert or END_CALL reaches alice): both are
    // back at their menus.
    EXPECT_TRUE(atMenu(*p.alice, 2)) << p.alice->output();
    const std::string shown = p.bob->output();
    EXPECT_EQ(shown.find("Received data:\tsecond line"), std::string::npos) << shown;
    const std::size_t firsts = p.bob->count("Received data:\tfirst line");
    EXPECT_EQ(firsts, row.fault == Fault::kReplay ? 1u : 0u) << shown;
    EXPECT_TRUE(atMenu(*p.bob, 2));
  }
}

TEST(ClientAuthenticatedTest, APeerWithoutTheOfferChatsWithAWarningUnderPreferredAndIsRefusedUnderRequired) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  struct Row {
    const char* name;
    Env bobEnv;
    Env aliceEnv;
    bool chats;
  };
  // required is the default; preferred must be asked for.
  const Env required = {};
  const Env preferred = {{"ORVEX_E2E", "preferred"}};
  const std::vector<Row> rows = {
      {"both preferred", preferred, preferred, true},
      {"callee required", required, preferred, false},
      {"caller required", preferred, required, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(startPair(srv.port(), p, row.bobEnv, row.aliceEnv));
    p.tamper.fault = Fault::kStripOffer;
    ASSERT_NO_FATAL_FAILURE(dial(p));
    if (row.chats) {
      ASSERT_TRUE(p.bob->waitFor(kGreetingShown, 30000));
      for (PtyProcess* end : {p.alice.get(), p.bob.get()}) {
        EXPECT_TRUE(end->waitFor("is not authenticated end to end", 30000)) << end->output();
        EXPECT_EQ(end->output().find("keystream: authenticated"), std::string::npos);
      }
      ASSERT_TRUE(p.bob->type("older mode works\n"));
      EXPECT_TRUE(p.alice->waitFor("Received data:\tolder mode works", 30000)) << p.alice->output() << "\n-----BOB\n"
                                                                               << p.bob->output();
      continue;
    }
    PtyProcess& refuser = row.bobEnv.empty() ? *p.bob : *p.alice;
    EXPECT_TRUE(refuser.waitFor("refused: ", 30000)) << refuser.output();
    EXPECT_TRUE(refuser.waitFor("ORVEX_E2E is required", 30000));
    // alice ends up at her menu without a chat, and bob sees no text.
    EXPECT_TRUE(atMenu(*p.alice, 2)) << p.alice->output();
    EXPECT_EQ(p.bob->output().find("Received data:"), std::string::npos);
  }
}

TEST(ClientAuthenticatedTest, APinnedPeerWhoseOfferIsRemovedIsRefused) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  Pair p;
  // Under preferred, which would take an older mode from a peer never pinned.
  const Env preferred = {{"ORVEX_E2E", "preferred"}};
  ASSERT_NO_FATAL_FAILURE(startPair(srv.port(), p, preferred, preferred));
  // A first authenticated call pins each other's key.
  ASSERT_NO_FATAL_FAILURE(dial(p));
  ASSERT_TRUE(p.bob->waitFor(kGreetingShown, 30000));
  EXPECT_TRUE(p.bob->waitFor("First authenticated call with alice: its key is now pinned"));
  ASSERT_TRUE(p.bob->waitFor(inCallWith(p.aliceId), 30000));
  const std::size_t bobMenus = menus(*p.bob);
  ASSERT_TRUE(p.alice->type("/hangup\n"));
  ASSERT_TRUE(atMenu(*p.bob, bobMenus + 1));
  ASSERT_TRUE(atMenu(*p.alice, 2));

  // Then the relay removes the offer: bob has spoken securely with alice
  // before, so he refuses rather than fall back.
  p.tamper.fault = Fault::kStripOffer;
  ASSERT_NO_FATAL_FAILURE(dial(p));
  EXPECT_TRUE(p.bob->waitFor("someone may be downgrading the call", 30000)) << p.bob->output();
  EXPECT_TRUE(p.alice->waitFor("Could not connect to client#", 30000));
  EXPECT_EQ(p.bob->count(kGreetingShown), 1u);
}

}  // namespace
}  // namespace orvex::testing
