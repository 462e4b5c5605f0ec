/*
 * Looks up call moves in a constant table and names states for traces; nothing here is mutable, so
 * the caller holds the current state, stores the result and does the locking.
 */
#include "client/call/call_state.h"

namespace orvex {

namespace {

struct Move {
  CallState from;
  CallEvent event;
  CallState to;
};

// Every allowed (state, event) pair: anything else changes nothing.
constexpr Move kMoves[] = {
    {CallState::kIdle, CallEvent::kPlace, CallState::kDialing},
    {CallState::kIdle, CallEvent::kTaken, CallState::kConnected},
    {CallState::kIdle, CallEvent::kTakenAuth, CallState::kHandshaking},
    {CallState::kDialing, CallEvent::kAnswered, CallState::kConnected},
    {CallState::kDialing, CallEvent::kAnsweredAuth, CallState::kHandshaking},
    {CallState::kDialing, CallEvent::kRefused, CallState::kIdle},
    {CallState::kDialing, CallEvent::kEnded, CallState::kIdle},
    {CallState::kHandshaking, CallEvent::kProven, CallState::kConnected},
    {CallState::kHandshaking, CallEvent::kEnded, CallState::kIdle},
    {CallState::kConnected, CallEvent::kEnded, CallState::kIdle},
    {CallState::kIdle, CallEvent::kInvite, CallState::kInviting},
    {CallState::kInviting, CallEvent::kConvene, CallState::kConference},
    {CallState::kInviting, CallEvent::kRefused, CallState::kIdle},
    {CallState::kInviting, CallEvent::kEnded, CallState::kIdle},
    {CallState::kIdle, CallEvent::kConvene, CallState::kConference},
    {CallState::kConnected, CallEvent::kConvene, CallState::kConference},
    {CallState::kConference, CallEvent::kEnded, CallState::kIdle},
};

}  // namespace

// For example, kDialing with kAnsweredAuth gives kHandshaking, while kIdle with kEnded has no row,
// so ending a call twice gives nullopt the second time.
std::optional<CallState> callTransition(CallState state, CallEvent event) {
  for (const Move& m : kMoves) {
    // No pair has two rows, so row order is free; a later duplicate would never be reached.
    if (m.from == state && m.event == event) return m.to;
  }
  return std::nullopt;
}

// The names are string literals: valid for the whole run, never to be freed.
const char* callStateName(CallState state) {
  switch (state) {
    case CallState::kIdle:
      return "idle";
    case CallState::kDialing:
      return "dialing";
    case CallState::kHandshaking:
      return "handshaking";
    case CallState::kConnected:
      return "connected";
    case CallState::kInviting:
      return "inviting";
    case CallState::kConference:
      return "conference";
    // Catches values outside the enum, but may also silence the compiler's warning when a new
    // state lacks its case.
    default:
      return "unknown";
  }
}

}  // namespace orvex
