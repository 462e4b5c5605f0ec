// Helpers of the client's end-to-end tests: real client processes under
// pseudo-terminals, driven against the real server, and a reader of the
// server's relay trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/client/child_process.h"

namespace orvex::testing {

// startClientProcess: the client program for PKI client `name`, in that
// client's directory, with the development settings, connecting to port,
// with env added (ORVEX_TRACE, say) and standard error in stderrPath when
// given.
std::unique_ptr<PtyProcess> startClientProcess(const std::string& name, int port,
                                               const std::vector<std::pair<std::string, std::string>>& env = {},
                                               const std::string& stderrPath = "");

// registeredId: the client id that the program logged at registration (on
// its screen, or in text such as its log), or 0.
int32_t registeredId(const PtyProcess& p);
int32_t registeredId(const std::string& text);

// atMenu / atUserList: the program is waiting at the menu / user list
// (shown at least `times` times).
bool atMenu(const PtyProcess& p, std::size_t times = 1);
bool atUserList(const PtyProcess& p, std::size_t times = 1);
// menus / userLists: how often the program has shown its menu / user list.
std::size_t menus(const PtyProcess& p);
std::size_t userLists(const PtyProcess& p);

// showList: at the menu, the user asks for the list; true once it is shown.
bool showList(PtyProcess& p);
// inCallWith: the line that begins the chat of a call with client peer.
std::string inCallWith(int32_t peer);
// placeCall: the caller, at its menu, calls the callee, at its menu too:
// both show their lists, the caller picks the callee, and the callee gets
// the call's greeting. Both are in the chat afterwards.
void placeCall(PtyProcess& caller, int32_t callerId, PtyProcess& callee, int32_t calleeId);

// leaveAtMenu: end of input at the menu ends the program with status 0,
// after its closing record and the server's answer.
void leaveAtMenu(PtyProcess& p);
// hangUpAndLeave: end of input in a call hangs up and shows the menu, where
// a second end of input ends the program (leaveAtMenu).
void hangUpAndLeave(PtyProcess& p);
// backAtMenuAfter: true once the program has shown its menu after the
// (first) line `text`.
bool backAtMenuAfter(const PtyProcess& p, const std::string& text, int timeoutMs = 30000);
// endedByPeer: the line of a call ended by client `peer`.
std::string endedByPeer(int32_t peer);

// RelayedData: one DATA packet as the server's relay trace shows it (its
// first 100 bytes).
struct RelayedData {
  int32_t src = 0;
  int32_t dest = 0;
  int length = 0;
  std::vector<uint8_t> payload;  // the payload bytes shown (at most 84)
};

// relayedData: every DATA packet in the server's standard output, in order.
std::vector<RelayedData> relayedData(const std::string& serverStdout);

// hexDump: bytes as the server prints them ("%02x " each), for checking
// that a text never shows up in the trace.
std::string hexDump(const std::string& text);

}  // namespace orvex::testing
