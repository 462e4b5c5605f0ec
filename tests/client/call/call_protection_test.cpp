// The two protections of a call behind one interface: what one end seals the
// other opens, whichever protection the call has, and what each says about
// itself (acceptance, proof, keystream positions) is what the Client relies
// on to treat every call the same way.
#include "client/call/call_protection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/call/session.h"
#include "client/keystream/shared_key.h"
#include "tests/client/e2e_test_support.h"

namespace orvex {
namespace {

// pump: hands every payload from one end to the other until neither has
// more to say; the lines each end received.
void pump(CallProtection& a, CallProtection& b, std::vector<E2ePayload> fromA, std::vector<std::string>& linesA,
          std::vector<std::string>& linesB) {
  std::vector<E2ePayload> fromB;
  for (int round = 0; round < 20 && (!fromA.empty() || !fromB.empty()); ++round) {
    std::vector<E2ePayload> next;
    for (const E2ePayload& p : fromA) {
      E2eStep s = b.open(p.data(), p.size());
      for (auto& l : s.lines) linesB.push_back(l);
      for (auto& q : s.packets) next.push_back(q);
    }
    fromA.clear();
    fromB.insert(fromB.end(), next.begin(), next.end());
    next.clear();
    for (const E2ePayload& p : fromB) {
      E2eStep s = a.open(p.data(), p.size());
      for (auto& l : s.lines) linesA.push_back(l);
      for (auto& q : s.packets) next.push_back(q);
    }
    fromB.clear();
    fromA = next;
  }
}

TEST(CallProtectionTest, WhatOneEndSealsTheOtherOpensInEitherProtection) {
  ASSERT_TRUE(installSharedKey("000102030405060708090a0b0c0d0e0f"));
  const unsigned char nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string bob = testing::clientDir("cp-bob");
  const std::string alice = testing::clientDir("cp-alice");
  struct Row {
    const char* name;
    std::unique_ptr<Session> caller;
    std::unique_ptr<Session> callee;
    bool acceptance;
    std::string received;  // what the callee shows of "hello bob\n"
  };
  std::vector<Row> rows;
  rows.push_back({"the call's own keystreams", makeCallKeystreamSession(2, nonce, true),
                  makeCallKeystreamSession(1, nonce, false), false, "hello bob\n"});
  rows.push_back(
      {"the shared keystream", makeSharedKeystreamSession(2), makeSharedKeystreamSession(1), false, "hello bob\n"});
  rows.push_back(
      {"authenticated",
       makeAuthenticatedSession(testing::contextOf(alice), {2, "cp-bob"}, E2eRole::kCaller, std::chrono::seconds(15)),
       makeAuthenticatedSession(testing::contextOf(bob), {1, "cp-alice"}, E2eRole::kCallee, std::chrono::seconds(15)),
       true, "hello bob"});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.caller && row.callee);
    CallProtection& a = *row.caller->protection;
    CallProtection& b = *row.callee->protection;
    EXPECT_EQ(a.needsAcceptance(), row.acceptance);
    std::vector<std::string> atCaller, atCallee;
    b.start();
    pump(a, b, a.start().packets, atCaller, atCallee);
    EXPECT_EQ(a.state(), E2eState::kEstablished);
    EXPECT_EQ(b.state(), E2eState::kEstablished);
    // Only the authenticated call has something to prove.
    EXPECT_EQ(a.proof().has_value(), row.acceptance);
    if (row.acceptance) {
      EXPECT_EQ(a.proof()->name, "cp-bob");
      EXPECT_EQ(b.proof()->name, "cp-alice");
      EXPECT_EQ(a.proof()->code, b.proof()->code);
    }
    unsigned char line[32] = "hello bob\n";
    const E2eStep sealed = a.seal(line, 10);
    ASSERT_FALSE(sealed.packets.empty()) << sealed.reason;
    pump(a, b, sealed.packets, atCaller, atCallee);
    ASSERT_EQ(atCallee.size(), 1u);
    EXPECT_EQ(atCallee[0], row.received);
    // The older modes encrypt in place and count their blocks, as they
    // always have; the channel leaves the buffer as it was.
    EXPECT_EQ(std::memcmp(line, "hello bob\n", 10) == 0, row.acceptance);
    EXPECT_EQ(a.positions().sendPos, row.acceptance ? 0 : 1);
    EXPECT_EQ(b.positions().recvPos, row.acceptance ? 0 : 1);
    // The end: the channel's close_notify closes the other end in order;
    // the keystream has nothing to say.
    const E2eStep closing = a.close();
    EXPECT_EQ(closing.packets.empty(), !row.acceptance);
    pump(a, b, closing.packets, atCaller, atCallee);
    EXPECT_EQ(b.state(), row.acceptance ? E2eState::kClosed : E2eState::kEstablished);
  }
  clearSharedKey();
}

}  // namespace
}  // namespace orvex
