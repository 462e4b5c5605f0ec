/*
 * Starts client programs on pseudo-terminals with test settings and drives them by typing, then
 * waiting for known texts in their output. The call helpers build on the list and menu helpers,
 * which count how often a text has appeared. Output accumulates, so a count is taken before the
 * typing and the wait asks for one more. Helpers that assert return void, and callers must check
 * for a fatal failure to stop as well. The last two functions work on text alone: one parses the
 * server's hex trace back into packets, the other makes such hex for searching.
 */
#include "tests/integration/client_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "protocol/packet.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

std::unique_ptr<PtyProcess> startClientProcess(const std::string& name, int port,
                                               const std::vector<std::pair<std::string, std::string>>& env,
                                               const std::string& stderrPath) {
  Pki& pki = Pki::shared();
  const std::string dir = pki.client(name);
  if (dir.empty()) return nullptr;
  ChildCommand command{ORVEX_BIN_DIR "/client",
                       dir,
                       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile()},
                        {"ORVEX_SHARED_KEY_FILE", pki.sharedKeyFile()},
                        {"ORVEX_CA_FILE", "ca.crt"},
                        {"ORVEX_SERVER_HOST", "127.0.0.1"},
                        {"ORVEX_SERVER_PORT", std::to_string(port)}}};
  // A setting given replaces its default here.
  for (const auto& kv : env) {
    // Dropping the default first leaves one entry per name: an ORVEX_SERVER_PORT in env, for
    // instance, displaces the one built from port.
    command.env.erase(
        std::remove_if(command.env.begin(), command.env.end(), [&](const auto& d) { return d.first == kv.first; }),
        command.env.end());
  }
  command.env.insert(command.env.end(), env.begin(), env.end());
  // The tests read the program's steps on its screen unless they ask for
  // the quiet one.
  const bool traceGiven = std::any_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "ORVEX_TRACE"; });
  // The screen form of registeredId and atUserList look for trace texts, so a client started with
  // traces off cannot be followed with them.
  if (!traceGiven) command.env.emplace_back("ORVEX_TRACE", "packets");
  command.stderrPath = stderrPath;
  auto p = std::make_unique<PtyProcess>();
  if (!p->start(command)) return nullptr;
  return p;
}

int32_t registeredId(const PtyProcess& p) { return registeredId(p.output()); }

int32_t registeredId(const std::string& out) {
  static const std::regex re("wih client ID = ([0-9]+)");
  std::smatch m;
  // The first match counts, and 0 stands for no registration seen yet, so a caller can poll until
  // the result is nonzero.
  if (!std::regex_search(out, m, re)) return 0;
  return static_cast<int32_t>(std::strtol(m[1].str().c_str(), nullptr, 10));
}

namespace {

const std::string kMenuEnd = "1. List Active Users\r\n\r\n";
const std::string kUserListEnd = "Select the client to begin connection\r\n";

}  // namespace

bool atMenu(const PtyProcess& p, std::size_t times) { return p.waitFor(kMenuEnd, 30000, times); }

bool atUserList(const PtyProcess& p, std::size_t times) {
  // The list's last line comes before the program waits for input; the trace after it shows that a
  // typed id will be read as a choice. Both texts must have appeared the given number of times.
  return p.waitFor(kUserListEnd, 30000, times) && p.waitFor("Beginning of select call", 30000, times);
}

std::size_t menus(const PtyProcess& p) { return p.count(kMenuEnd); }
std::size_t userLists(const PtyProcess& p) { return p.count(kUserListEnd); }

bool showList(PtyProcess& p) {
  const std::size_t before = userLists(p);
  return p.type("1\n") && atUserList(p, before + 1);
}

std::string inCallWith(int32_t peer) { return "In a call with client#" + std::to_string(peer); }

void placeCall(PtyProcess& caller, int32_t callerId, PtyProcess& callee, int32_t calleeId) {
  const std::string greeting = "Received data:\tHi this is me. Lets begin!\r\n";
  // Counted before anything is typed, so a repeated call between the same two clients is told from
  // the last: with one greeting on the screen, the wait below asks for two.
  const std::size_t greetings = callee.count(greeting);
  const std::size_t calleeCalls = callee.count(inCallWith(callerId));
  const std::size_t callerCalls = caller.count(inCallWith(calleeId));
  // The callee goes to its list first, so that it is already waiting there when the caller picks
  // it.
  ASSERT_TRUE(showList(callee));
  ASSERT_TRUE(showList(caller));
  ASSERT_TRUE(caller.type(std::to_string(calleeId) + "\n"));
  ASSERT_TRUE(caller.waitFor(inCallWith(calleeId), 30000, callerCalls + 1));
  // Each call opens with the greeting, readable with that call's keystream.
  ASSERT_TRUE(callee.waitFor(greeting, 30000, greetings + 1));
  ASSERT_TRUE(callee.waitFor(inCallWith(callerId), 30000, calleeCalls + 1));
}

void leaveAtMenu(PtyProcess& p) {
  ASSERT_TRUE(p.endInput());
  int status = -1;
  // The client's stop may wait up to 30 s for the server's last answer
  // while records keep coming; the exit comes after that.
  ASSERT_TRUE(p.waitExit(60000, &status));
  EXPECT_EQ(status, 0);
  const std::string out = p.output();
  EXPECT_NE(out.find("Recieved value 0. terminating now..."), std::string::npos);
  EXPECT_NE(out.find("ServerResponse:\"\\x07\""), std::string::npos)
      << "client output ends with:\n"
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

bool backAtMenuAfter(const PtyProcess& p, const std::string& text, int timeoutMs) {
  return waitUntil(
      [&] {
        const std::string out = p.output();
        const std::size_t at = out.find(text);
        // The menu is searched for from where text was found, so a menu shown before it does not
        // count.
        return at != std::string::npos && out.find(kMenuEnd, at) != std::string::npos;
      },
      timeoutMs);
}

// The line end closes the number: client#1 does not match the line for client#12.
std::string endedByPeer(int32_t peer) { return "Call ended by client#" + std::to_string(peer) + "\r\n"; }

void hangUpAndLeave(PtyProcess& p) {
  const std::size_t before = menus(p);
  // With its line end this text does not match a call ended by the peer, which goes on with the
  // client's number.
  const std::size_t ended = p.count("Call ended\r\n");
  ASSERT_TRUE(p.endInput());
  ASSERT_TRUE(p.waitFor("Call ended\r\n", 30000, ended + 1));
  ASSERT_TRUE(atMenu(p, before + 1));
  ASSERT_NO_FATAL_FAILURE(leaveAtMenu(p));
}

std::vector<RelayedData> relayedData(const std::string& serverStdout) {
  std::vector<RelayedData> all;
  const std::string heading = "Data: Reply message:1024:";
  for (std::size_t at = serverStdout.find(heading); at != std::string::npos; at = serverStdout.find(heading, at + 1)) {
    // Room for 100 tokens of up to eight hex digits and a space, 900 characters, and 16 more.
    std::istringstream in(serverStdout.substr(at + heading.size(), 100 * 9 + 16));
    std::vector<uint8_t> bytes;
    std::string token;
    while (bytes.size() < 100 && in >> token) {
      // The mask keeps the low byte of a token printed wider than two digits: ffffff9c gives 9c.
      bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16) & 0xff));
    }
    // A dump cut short, or a packet of another type, is passed over, so the fixed offsets below
    // stay in range.
    if (bytes.size() < 100 || bytes[0] != DATA) continue;
    RelayedData d;
    d.src = loadBe32(&bytes[4]);
    d.dest = loadBe32(&bytes[8]);
    // The length has its low byte first, unlike the ids: bytes 2c 01 give 300. It may exceed the
    // 84 payload bytes kept.
    d.length = bytes[12] | (bytes[13] << 8);
    d.payload.assign(bytes.begin() + 16, bytes.end());
    all.push_back(d);
  }
  return all;
}

std::string hexDump(const std::string& text) {
  std::string out;
  char b[4];
  // Unsigned, so that a byte of 80 or above still prints as two digits and fits b with its space
  // and terminator.
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

}  // namespace orvex::testing
