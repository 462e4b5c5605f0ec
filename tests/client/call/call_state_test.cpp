// The call's state machine walked as its table: each state, each event, the
// next state or none.
#include "client/call/call_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvex {
namespace {

// Compares callTransition with a hand-written list of rows. The loop sees only these rows, so a
// new state or event is tested only once its rows are added here.
TEST(CallStateTest, EveryStateAndEventAsTheTableSays) {
  using S = CallState;
  using E = CallEvent;
  // An empty optional stands for an event the state does not accept, which differs from a
  // transition back to the same state: that would hold a value.
  const std::optional<S> none;
  struct Row {
    S state;
    E event;
    std::optional<S> next;
  };
  // An authenticated call that is placed runs kIdle, kDialing, kHandshaking, kConnected, by
  // kPlace, kAnsweredAuth and kProven; with kAnswered it goes from kDialing straight to
  // kConnected. kEnded leads back to kIdle from each state but kIdle itself, where it gives none.
  const Row rows[] = {
      {S::kIdle, E::kPlace, S::kDialing},
      {S::kIdle, E::kTaken, S::kConnected},
      {S::kIdle, E::kTakenAuth, S::kHandshaking},
      {S::kIdle, E::kAnswered, none},
      {S::kIdle, E::kAnsweredAuth, none},
      {S::kIdle, E::kRefused, none},
      {S::kIdle, E::kProven, none},
      {S::kIdle, E::kEnded, none},
      {S::kDialing, E::kPlace, none},
      {S::kDialing, E::kTaken, none},
      {S::kDialing, E::kTakenAuth, none},
      {S::kDialing, E::kAnswered, S::kConnected},
      {S::kDialing, E::kAnsweredAuth, S::kHandshaking},
      {S::kDialing, E::kRefused, S::kIdle},
      {S::kDialing, E::kProven, none},
      {S::kDialing, E::kEnded, S::kIdle},
      {S::kHandshaking, E::kPlace, none},
      {S::kHandshaking, E::kTaken, none},
      {S::kHandshaking, E::kTakenAuth, none},
      {S::kHandshaking, E::kAnswered, none},
      {S::kHandshaking, E::kAnsweredAuth, none},
      {S::kHandshaking, E::kRefused, none},
      {S::kHandshaking, E::kProven, S::kConnected},
      {S::kHandshaking, E::kEnded, S::kIdle},
      {S::kConnected, E::kPlace, none},
      {S::kConnected, E::kTaken, none},
      {S::kConnected, E::kTakenAuth, none},
      {S::kConnected, E::kAnswered, none},
      {S::kConnected, E::kAnsweredAuth, none},
      {S::kConnected, E::kRefused, none},
      {S::kConnected, E::kProven, none},
      {S::kConnected, E::kEnded, S::kIdle},
      // Conferences: asked for at the list, joined, or grown out of a call.
      {S::kIdle, E::kInvite, S::kInviting},
      {S::kIdle, E::kConvene, S::kConference},
      {S::kDialing, E::kInvite, none},
      {S::kDialing, E::kConvene, none},
      {S::kHandshaking, E::kInvite, none},
      {S::kHandshaking, E::kConvene, none},
      {S::kConnected, E::kInvite, none},
      {S::kConnected, E::kConvene, S::kConference},
      {S::kInviting, E::kPlace, none},
      {S::kInviting, E::kTaken, none},
      {S::kInviting, E::kTakenAuth, none},
      {S::kInviting, E::kAnswered, none},
      {S::kInviting, E::kInvite, none},
      {S::kInviting, E::kConvene, S::kConference},
      {S::kInviting, E::kRefused, S::kIdle},
      {S::kInviting, E::kEnded, S::kIdle},
      {S::kConference, E::kPlace, none},
      {S::kConference, E::kTaken, none},
      {S::kConference, E::kTakenAuth, none},
      {S::kConference, E::kAnswered, none},
      {S::kConference, E::kAnsweredAuth, none},
      {S::kConference, E::kRefused, none},
      {S::kConference, E::kProven, none},
      {S::kConference, E::kInvite, none},
      {S::kConference, E::kConvene, none},
      {S::kConference, E::kEnded, S::kIdle},
  };
  for (const Row& row : rows) {
    // A mismatch in any row is reported at the same EXPECT_EQ below, so the trace tells which row
    // it was; the event appears as its enumerator's number.
    SCOPED_TRACE(std::string(callStateName(row.state)) + " / event " + std::to_string(static_cast<int>(row.event)));
    // Each row passes its own state in, so rows do not depend on their order, and EXPECT lets the
    // rest run after a mismatch. Two empty optionals compare equal; an empty one differs from any
    // state.
    EXPECT_EQ(callTransition(row.state, row.event), row.next);
  }
}

}  // namespace
}  // namespace orvex
