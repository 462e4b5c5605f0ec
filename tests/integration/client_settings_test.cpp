// The settings of the client program: each one that cannot be used ends the
// real binary before it connects, with one line that names the setting and
// never shows a secret, and exit status 78; and the servers of
// ORVEX_SERVER_HOST, tried in order against real servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/child_process.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/terminal_screen.h"

namespace orvex::testing {
namespace {

// Each row runs the client program with one unusable setting.
struct SettingsRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // besides a valid pass phrase
  const char* named;                                     // the setting the line must name
  std::string secret;                                    // must never be printed
  std::string cwd = "";                                  // empty: the client's own directory
};

TEST(ClientSettingsTest, UnusableSettingEndsWithOneLineAndStatusSeventyEight) {
  Pki& pki = Pki::shared();
  const std::string dir = pki.client("alice");
  ASSERT_FALSE(dir.empty());
  TempDir tmp;
  const std::string badKeyFile = tmp.file("bad_key");
  const std::string badKey = "0123456789abcdef0123456789abcdeZ";
  ASSERT_TRUE(writeFile(badKeyFile, badKey + "\n"));
  const std::string goodKey = pki.sharedKey();
  // A working directory where the log of ORVEX_TRACE=off cannot be made.
  TempDir noLog;
  for (const char* f : {"client.crt", "clientkey.pem", "ca.crt"}) {
    ASSERT_TRUE(copyFile(dir + "/" + f, noLog.file(f)));
  }
  ASSERT_EQ(mkdir(noLog.file("client.log").c_str(), 0700), 0);

  const std::vector<SettingsRow> rows = {
      {"e2e not a mode", {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_E2E", "maybe"}}, "ORVEX_E2E", goodKey},
      {"e2e file unreadable",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_E2E_FILE", tmp.file("none")}},
       "ORVEX_E2E_FILE",
       goodKey},

      {"not hex", {{"ORVEX_SHARED_KEY", badKey}}, "ORVEX_SHARED_KEY", badKey},
      {"too short", {{"ORVEX_SHARED_KEY", "abcd1234"}}, "ORVEX_SHARED_KEY", "abcd1234"},
      {"too long", {{"ORVEX_SHARED_KEY", goodKey + "00"}}, "ORVEX_SHARED_KEY", goodKey},
      {"empty", {{"ORVEX_SHARED_KEY", ""}}, "ORVEX_SHARED_KEY", ""},
      {"file unreadable", {{"ORVEX_SHARED_KEY_FILE", tmp.file("none")}}, "ORVEX_SHARED_KEY_FILE", ""},
      // The file wins over the variable, even when only the variable is good.
      {"file malformed",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SHARED_KEY_FILE", badKeyFile}},
       "ORVEX_SHARED_KEY",
       badKey},
      // Longer than any DNS name; a name like chat.example.org is fine.
      {"host too long",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_HOST", std::string(256, 'h')}},
       "ORVEX_SERVER_HOST",
       goodKey},
      {"an empty server in the list",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_HOST", "127.0.0.1:5001,,127.0.0.1:5002"}},
       "ORVEX_SERVER_HOST has an empty item",
       goodKey},
      {"a host with a comma",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_HOST", "[::1,::2]:5000"}},
       "ORVEX_SERVER_HOST has a host with a comma",
       goodKey},
      {"seventeen servers",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_HOST", "h,h,h,h,h,h,h,h,h,h,h,h,h,h,h,h,h"}},
       "ORVEX_SERVER_HOST names more than 16 servers",
       goodKey},
      {"port not a number",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_PORT", "50x0"}},
       "ORVEX_SERVER_PORT",
       goodKey},
      {"trace unknown",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_TRACE", "verbose"}},
       "ORVEX_TRACE must be packets or off",
       goodKey},
      {"log cannot be made",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_TRACE", "off"}},
       "client.log",
       goodKey,
       noLog.path()},
  };
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.name);
    ChildCommand command{ORVEX_BIN_DIR "/client", row.cwd.empty() ? dir : row.cwd, row.env};
    command.env.emplace_back("ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile());
    const ChildResult r = runToEnd(command);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.out, "");  // nothing started, nothing connected
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_NE(r.err.find(row.named), std::string::npos) << r.err;
    expectNoSecrets({{"the client's stderr", r.err}}, {row.secret});
  }
}

// The servers a row lists in ORVEX_SERVER_HOST.
enum class Node {
  kDown,       // a free port nobody listens on
  kOtherDown,  // another one
  kLive,       // a real server
  kOtherLive,  // another real server
  kMisnamed,   // a real server whose certificate names another host
  kLiveBare,   // kLive written without its port, which ORVEX_SERVER_PORT gives
};

// ServerNodes: the servers and free ports the rows below share.
class ServerNodes {
 public:
  bool start() {
    Pki& pki = Pki::shared();
    const std::string otherName = other_.path() + "/other-name";
    if (!pki.run("server " + pki.dir() + " " + otherName + " --san DNS:other.example")) return false;
    ServerOptions misnamed;
    misnamed.certFile = otherName + "/server.crt";
    misnamed.keyFile = otherName + "/serverkey.pem";
    misnamed_ = std::make_unique<ServerProcess>(misnamed);
    if (!live_.start() || !otherLive_.start() || !misnamed_->start()) return false;
    down_ = freePort();
    // Two ports that differ, so that the failure line must name both.
    if (!waitUntil([&] { return (otherDown_ = freePort()) != down_ && otherDown_ != 0; }, 5000)) return false;
    return down_ != 0;
  }

  int port(Node n) const {
    switch (n) {
      case Node::kDown:
        return down_;
      case Node::kOtherDown:
        return otherDown_;
      case Node::kOtherLive:
        return otherLive_.port();
      case Node::kMisnamed:
        return misnamed_->port();
      case Node::kLive:
      case Node::kLiveBare:
      default:
        return live_.port();
    }
  }
  std::string address(Node n) const { return "127.0.0.1:" + std::to_string(port(n)); }
  // item: how the node is written in the list.
  std::string item(Node n) const { return n == Node::kLiveBare ? "127.0.0.1" : address(n); }
  const ServerProcess* server(Node n) const {
    if (n == Node::kLive || n == Node::kLiveBare) return &live_;
    if (n == Node::kOtherLive) return &otherLive_;
    return nullptr;
  }

  // command: the client program of PKI client `dir` with the list of
  // nodes and the quiet screen unless trace says otherwise.
  ChildCommand command(const std::string& dir, const std::vector<Node>& nodes, const char* trace = "off") const {
    Pki& pki = Pki::shared();
    std::string list;
    for (const Node n : nodes) list += (list.empty() ? "" : ",") + item(n);
    return ChildCommand{ORVEX_BIN_DIR "/client",
                        dir,
                        {{"ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile()},
                         {"ORVEX_SHARED_KEY_FILE", pki.sharedKeyFile()},
                         {"ORVEX_CA_FILE", "ca.crt"},
                         {"ORVEX_SERVER_HOST", list},
                         {"ORVEX_SERVER_PORT", std::to_string(live_.port())},
                         {"ORVEX_TRACE", trace}}};
  }

 private:
  TempDir other_;
  ServerProcess live_;
  ServerProcess otherLive_;
  std::unique_ptr<ServerProcess> misnamed_;
  int down_ = 0;
  int otherDown_ = 0;
};

std::size_t connections(const ServerProcess& srv) {
  const std::string log = srv.logText();
  std::size_t n = 0;
  for (std::size_t at = log.find("Connection: "); at != std::string::npos; at = log.find("Connection: ", at + 1)) ++n;
  return n;
}

// shownLines: the lines a terminal draws for the program's output.
std::vector<std::string> shownLines(const PtyProcess& p) {
  const TerminalScreen screen = renderOnTerminal(p.output());
  EXPECT_TRUE(screen.ok) << screen.error;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < screen.text.size()) {
    std::size_t end = screen.text.find('\n', start);
    if (end == std::string::npos) end = screen.text.size();
    lines.push_back(screen.text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct ReachRow {
  const char* name;
  std::vector<Node> nodes;
  std::size_t reached;  // the index in nodes of the server connected to
};

TEST(ClientSettingsTest, TheFirstServerOfTheListThatAnswersIsTheOneUsed) {
  ServerNodes nodes;
  ASSERT_TRUE(nodes.start());
  const std::string dir = Pki::shared().client("multi-alice");
  ASSERT_FALSE(dir.empty());
  const std::vector<ReachRow> rows = {
      {"the first down, the second live", {Node::kDown, Node::kLive}, 1},
      {"both live", {Node::kLive, Node::kOtherLive}, 0},
      {"the first's handshake fails", {Node::kMisnamed, Node::kOtherLive}, 1},
      {"two down, then one on ORVEX_SERVER_PORT", {Node::kDown, Node::kOtherDown, Node::kLiveBare}, 2},
  };
  for (const ReachRow& row : rows) {
    SCOPED_TRACE(row.name);
    unlink((dir + "/client.log").c_str());
    std::vector<std::size_t> before;
    for (const Node n : row.nodes) before.push_back(nodes.server(n) ? connections(*nodes.server(n)) : 0);
    PtyProcess p;
    ASSERT_TRUE(p.start(nodes.command(dir, row.nodes)));
    ASSERT_TRUE(p.waitFor("1. List Active Users", 30000)) << p.output();

    // The one line about it, on the quiet screen, for the server reached.
    const std::string reached = nodes.address(row.nodes[row.reached]);
    const std::vector<std::string> lines = shownLines(p);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connected to server " + reached), 1) << p.output();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Connected to server", 0) == 0; }),
              1)
        << p.output();
    // The server reached took the connection; no live server after it
    // heard of this client.
    const ServerProcess* used = nodes.server(row.nodes[row.reached]);
    ASSERT_NE(used, nullptr);
    EXPECT_TRUE(waitUntil([&] { return connections(*used) > before[row.reached]; }, 10000)) << used->logText();
    ASSERT_TRUE(p.endInput());
    int status = -1;
    ASSERT_TRUE(p.waitExit(60000, &status));
    EXPECT_EQ(status, 0);
    for (std::size_t i = row.reached + 1; i < row.nodes.size(); ++i) {
      if (nodes.server(row.nodes[i]) != nullptr) {
        EXPECT_EQ(connections(*nodes.server(row.nodes[i])), before[i]) << "server " << i;
      }
    }
  }
}

struct NoServerRow {
  const char* name;
  std::vector<Node> nodes;
  std::vector<std::string> causes;  // in the order tried
};

TEST(ClientSettingsTest, WhenNoServerAnswersTheLineNamesEveryOneTried) {
  ServerNodes nodes;
  ASSERT_TRUE(nodes.start());
  const std::string dir = Pki::shared().client("multi-bob");
  ASSERT_FALSE(dir.empty());
  const std::string down = nodes.address(Node::kDown);
  const std::string otherDown = nodes.address(Node::kOtherDown);
  const std::string misnamed = nodes.address(Node::kMisnamed);
  const std::vector<NoServerRow> rows = {
      {"both down",
       {Node::kDown, Node::kOtherDown},
       {"cannot connect to " + down + ": connection refused",
        "cannot connect to " + otherDown + ": connection refused"}},
      // Unreachable wins over the certificate: a node may be back later.
      {"a certificate for another host, then down",
       {Node::kMisnamed, Node::kDown},
       {misnamed + ": the server's certificate is not accepted", "cannot connect to " + down + ": connection refused"}},
  };
  for (const NoServerRow& row : rows) {
    for (const char* trace : {"off", "packets"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + trace);
      unlink((dir + "/client.log").c_str());
      const ChildResult r = runToEnd(nodes.command(dir, row.nodes, trace));
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 69);
      EXPECT_EQ(r.out.find("1. List Active Users"), std::string::npos) << "no menu";
      EXPECT_EQ(r.out.find("Connected to server"), std::string::npos);
      // The cause in one line, the last of standard error (all of it when
      // quiet), naming every server, then each one's cause in turn.
      ASSERT_FALSE(r.err.empty());
      ASSERT_EQ(r.err.back(), '\n');
      const std::size_t lastStart = r.err.rfind('\n', r.err.size() - 2);
      const std::string cause = r.err.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
      if (std::string(trace) == "off") {
        EXPECT_EQ(cause, r.err);
        EXPECT_EQ(r.out, "");
      }
      std::string tried;
      for (const Node n : row.nodes) tried += (tried.empty() ? "" : ", ") + nodes.address(n);
      EXPECT_EQ(cause.rfind("client: none of the servers " + tried + " could be used (ORVEX_SERVER_HOST): ", 0), 0u)
          << cause;
      std::size_t at = 0;
      for (const std::string& c : row.causes) {
        at = cause.find(c, at);
        ASSERT_NE(at, std::string::npos) << c << " in " << cause;
      }
    }
  }
}

TEST(ClientSettingsTest, ProbeTriesTheServersInOrderAndNamesTheOneThatAnswered) {
  ServerNodes nodes;
  ASSERT_TRUE(nodes.start());
  const std::string dir = Pki::shared().client("multi-carol");
  ASSERT_FALSE(dir.empty());

  ChildCommand up = nodes.command(dir, {Node::kDown, Node::kLive});
  up.args = {"--probe"};
  const ChildResult ok = runToEnd(up);
  ASSERT_TRUE(ok.exited);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "client: probe of " + nodes.address(Node::kLive) + " OK: TLS handshake and greeting answered\n");

  ChildCommand none = nodes.command(dir, {Node::kDown, Node::kOtherDown});
  none.args = {"--probe"};
  const ChildResult failed = runToEnd(none);
  ASSERT_TRUE(failed.exited);
  EXPECT_EQ(failed.status, 69);
  // After the system's own error texts, the probe's line names both.
  const std::string line = "client: probe of " + nodes.address(Node::kDown) + ", " + nodes.address(Node::kOtherDown) +
                           " failed: the connection to the server\n";
  EXPECT_NE(failed.err.find(line), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace orvex::testing
