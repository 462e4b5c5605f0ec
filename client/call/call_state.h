// The life of this client's call as one explicit state machine: the states,
// the events that move it, and the table of the pairs that are allowed.
// The Client makes every change of its call through callTransition (under
// the one lock of the call), so no flag spread over fields can disagree
// with another.
//
//   kIdle         no call: a call may be placed, a call request taken
//   kDialing      a CALL has left; only the answer of the one called counts
//   kHandshaking  the call is set up and its protection must prove the peer
//                 (an authenticated call) before any line goes or shows
//   kConnected    lines go both ways
//   kInviting     a conference asked for from the user list: waiting for
//                 the server to make it
//   kConference   in a conference (client/conference/): lines go to every
//                 verified member
#pragma once

#include <optional>

namespace orvex {

enum class CallState { kIdle, kDialing, kHandshaking, kConnected, kInviting, kConference };

enum class CallEvent {
  kPlace,         // this user calls someone
  kAnswered,      // the callee took the call; its protection needs no proof
  kAnsweredAuth,  // the callee took the call; the channel is to prove it
  kRefused,       // the callee or the server refused, or the dialing gave up
  kTaken,         // a call request taken here; no proof needed
  kTakenAuth,     // a call request taken here; the channel is to prove it
  kProven,        // the peer was proven and accepted (the pin check)
  kEnded,         // the call ended, by either end, a failure or a lost server
  kInvite,        // this user asks for a conference of several at the list
  kConvene,       // a conference holds this client: made, joined, or grown out of the call
};

// callTransition: the state after event in state, or none when the pair is
// not allowed (the Client then leaves the call as it is).
std::optional<CallState> callTransition(CallState state, CallEvent event);

// callStateName: the state's name, for traces.
const char* callStateName(CallState state);

}  // namespace orvex
