/*
 * Drives a ConnectionList through starting, looking up and ending calls between numeric ids, with
 * time under the tests' control. The fixture's list reads its clock from gNow, so moving gNow
 * between a start and an end fixes the duration that the trace must report. A call is stored once,
 * at the smaller of its two ids, while both ends are flagged as connected; many of the cases turn
 * on that difference.
 */
#include "server/relay/connection_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvex {
namespace {

int64_t gNow = 5000000;
int64_t fakeNow() { return gNow; }

class ConnectionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gNow outlives each fixture and tests advance it, so it is put back before every test.
    gNow = 5000000;
    calls.setTimeSource(&fakeNow);
  }
  ConnectionList calls;
};

TEST_F(ConnectionListTest, StartRecordsUnderTheSmallerIdEitherWay) {
  struct Row {
    const char* name;
    int32_t a, b;
  };
  for (const Row& row : {Row{"callee first", 5, 3}, Row{"caller first", 3, 5}}) {
    SCOPED_TRACE(row.name);
    // Both rows expect the same record, so a shared list would let the second pass on what the
    // first left behind.
    ConnectionList c;
    EXPECT_EQ(c.startConnection(row.a, row.b), 3);
    EXPECT_EQ(c.partner[3], 5);
    EXPECT_EQ(c.isConnected(3), 1);
    EXPECT_EQ(c.isConnected(5), 1);
    EXPECT_EQ(c.hasConnection(5, 3), 1);
    EXPECT_EQ(c.hasConnection(3, 5), 1);
  }
}

TEST_F(ConnectionListTest, EndingACallReportsItsDurationOnce) {
  ASSERT_EQ(calls.startConnection(5, 3), 3);
  gNow += 42;
  std::string trace;
  // With two ids the result is 0 even for a call of 42 units; the duration appears only in the
  // trace.
  EXPECT_EQ(calls.terminateConnection(5, 3, trace), 0);
  EXPECT_EQ(trace, "Call Duration between 3 and 5: 42 units \n");
  EXPECT_EQ(calls.isConnected(3), 0);
  EXPECT_EQ(calls.isConnected(5), 0);
  // The second end's END_CALL finds the call already over.
  trace.clear();
  EXPECT_EQ(calls.terminateConnection(3, 5, trace), 0);
  EXPECT_EQ(trace, "Invalid connection ID\n");
  EXPECT_EQ(calls.hasConnection(3, 5), 1);
}

TEST_F(ConnectionListTest, TerminateById) {
  ASSERT_EQ(calls.startConnection(5, 3), 3);
  gNow += 7;
  std::string trace;
  EXPECT_EQ(calls.terminateConnection(5, trace), 0);  // recorded under 3, not 5
  EXPECT_EQ(trace, "Invalid connection ID\n");
  trace.clear();
  // The one-id form returns the duration, here 7. The failed attempt through 5 left the call
  // running.
  EXPECT_EQ(calls.terminateConnection(3, trace), 7);
  EXPECT_EQ(trace, "Call Duration between 3 and 5: 7 units \n");
}

TEST_F(ConnectionListTest, FreshRegistryEdges) {
  EXPECT_EQ(calls.hasConnection(0, 0), 1);  // every partner starts at 0
  std::string trace;
  calls.terminateConnection(0, 0, trace);
  EXPECT_EQ(trace, "Invalid connection ID\n");
  EXPECT_EQ(calls.startConnection(0, 7), 0);  // recorded under 0, same as a refusal
  // The 0 returned above cannot tell success from refusal, so the flag of 7 settles it.
  EXPECT_EQ(calls.isConnected(7), 1);
}

TEST_F(ConnectionListTest, RestartUnderSameIdReplacesPartner) {
  calls.startConnection(3, 5);
  gNow += 10;
  // Slot 3 takes a new start time as well as a new partner: the call ends at 2 units, not 12.
  calls.startConnection(3, 7);
  EXPECT_EQ(calls.partner[3], 7);
  EXPECT_EQ(calls.isConnected(5), 1);
  gNow += 2;
  std::string trace;
  calls.terminateConnection(3, 7, trace);
  EXPECT_EQ(trace, "Call Duration between 3 and 7: 2 units \n");
  EXPECT_EQ(calls.isConnected(5), 1);  // until a later call involving 5 ends
}

TEST_F(ConnectionListTest, OutOfRangeIdsAreRefusedSilently) {
  for (int32_t bad : {-1, 100}) {
    SCOPED_TRACE(bad);
    std::string trace;
    EXPECT_EQ(calls.startConnection(bad, 3), 0);
    EXPECT_EQ(calls.startConnection(3, bad), 0);
    EXPECT_EQ(calls.hasConnection(bad, 3), 0);
    EXPECT_EQ(calls.isConnected(bad), 0);
    EXPECT_EQ(calls.terminateConnection(bad, trace), 0);
    EXPECT_EQ(calls.terminateConnection(bad, 3, trace), 0);
    // An id in range with no call would have traced "Invalid connection ID"; one out of range
    // writes nothing.
    EXPECT_EQ(trace, "");
    // A refused start must not leave the valid end flagged.
    EXPECT_EQ(calls.isConnected(3), 0);
  }
}

// A running call is one that started and has not ended; a pair that was
// once recorded (hasConnection) is not enough.
TEST_F(ConnectionListTest, CallRunningOnlyBetweenItsStartAndEnd) {
  EXPECT_FALSE(calls.isCallRunning(3, 5));
  calls.startConnection(5, 3);
  EXPECT_TRUE(calls.isCallRunning(3, 5));
  EXPECT_TRUE(calls.isCallRunning(5, 3));
  // 3 is in a call, but not with 6: the pair has to match.
  EXPECT_FALSE(calls.isCallRunning(3, 6));
  std::string trace;
  calls.terminateConnection(3, 5, trace);
  EXPECT_FALSE(calls.isCallRunning(3, 5));
  EXPECT_EQ(calls.hasConnection(3, 5), 1);
  EXPECT_FALSE(calls.isCallRunning(-1, 100));
}

// A client that goes ends every call it is in, whichever index holds it,
// and leaves no in-call flag for the next holder of its id.
TEST_F(ConnectionListTest, EndCallsOfEndsEveryCallOfAnId) {
  calls.startConnection(7, 2);  // recorded under 2
  calls.startConnection(7, 9);  // recorded under 7
  calls.startConnection(4, 6);
  gNow += 42;
  std::string trace;
  auto others = calls.endCallsOf(7, trace);
  // The order of the returned ids is not part of what is checked, hence the sort here and the
  // searches in the trace below.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<int32_t>{2, 9}));
  EXPECT_NE(trace.find("Call Duration between 2 and 7: 42 units \n"), std::string::npos);
  EXPECT_NE(trace.find("Call Duration between 7 and 9: 42 units \n"), std::string::npos);
  EXPECT_EQ(calls.isConnected(7), 0);
  EXPECT_EQ(calls.isConnected(2), 0);
  EXPECT_EQ(calls.isConnected(9), 0);
  EXPECT_TRUE(calls.isCallRunning(4, 6));
  trace.clear();
  EXPECT_TRUE(calls.endCallsOf(7, trace).empty());
  EXPECT_EQ(trace, "");
}

}  // namespace
}  // namespace orvex
