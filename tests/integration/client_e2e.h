// Helpers of the client's end-to-end tests: real client processes under
// pseudo-terminals, driven against the real server, and a reader of the
// server's relay trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/child_process.h"

namespace orvex::testing {

// startClientProcess: the client program for PKI client `name`, in that
// client's directory, with the development settings, connecting to port.
std::unique_ptr<PtyProcess> startClientProcess(const std::string& name, int port);

// registeredId: the client id that the program logged at registration, or 0.
int32_t registeredId(const PtyProcess& p);

// atMenu / atUserList: the program is waiting at the menu / user list.
bool atMenu(const PtyProcess& p, std::size_t times = 1);
bool atUserList(const PtyProcess& p);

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
