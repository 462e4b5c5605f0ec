// The console for people, end to end: real client programs under
// pseudo-terminals and the real server. With ORVEX_TRACE=off the screen
// shows the menu, the list, the call and the conversation and nothing else,
// while every trace goes to client.log; a start-up that cannot work ends
// with one line that says why and a status a script can test; a server that
// goes away ends each client with one line and status 69.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/client_e2e.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kGreeting = "Hi this is me. Lets begin!";
const std::string kListEnd = "Select the client to begin connection\r\n";

// User: one client program, its directory and what the test knows of it.
struct User {
  std::string name;
  std::string dir;
  std::unique_ptr<PtyProcess> p;
  int32_t id = 0;
  bool quiet = false;

  std::string log() const { return readFile(dir + "/client.log"); }
  // traces: where this user's traces are: the log when quiet, else the screen.
  std::string traces() const { return quiet ? log() : p->output(); }
  std::size_t tracesOf(const std::string& needle) const {
    const std::string t = traces();
    std::size_t n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};

// login: the client program of PKI client name at its menu, with a fresh log.
void login(User& u, const std::string& name, int port, bool quiet, const std::string& stderrPath = "") {
  u.name = name;
  u.quiet = quiet;
  u.dir = Pki::shared().client(name);
  ASSERT_FALSE(u.dir.empty());
  unlink((u.dir + "/client.log").c_str());
  Env env;
  if (quiet) env.emplace_back("ORVEX_TRACE", "off");
  u.p = startClientProcess(name, port, env, stderrPath);
  ASSERT_TRUE(u.p);
  ASSERT_TRUE(atMenu(*u.p));
  ASSERT_TRUE(waitUntil([&] { return registeredId(u.traces()) != 0; }, 10000));
  u.id = registeredId(u.traces());
}

// showList: at the menu, the user asks for the list and then waits at it.
void showList(User& u) {
  const std::size_t lists = u.p->count(kListEnd);
  const std::size_t waits = u.tracesOf("Beginning of select call");
  ASSERT_TRUE(u.p->type("1\n"));
  ASSERT_TRUE(u.p->waitFor(kListEnd, 30000, lists + 1));
  ASSERT_TRUE(waitUntil([&] { return u.tracesOf("Beginning of select call") > waits; }, 30000));
}

// call: caller calls callee, both at their menus, and both are in the chat.
void call(User& caller, User& callee) {
  ASSERT_NO_FATAL_FAILURE(showList(callee));
  ASSERT_NO_FATAL_FAILURE(showList(caller));
  ASSERT_TRUE(caller.p->type(std::to_string(callee.id) + "\n"));
  ASSERT_TRUE(caller.p->waitFor(inCallWith(callee.id)));
  ASSERT_TRUE(callee.p->waitFor(inCallWith(caller.id)));
}

// lines: the screen's lines, as the terminal shows them.
std::vector<std::string> lines(const std::string& screen) {
  std::vector<std::string> all;
  for (std::size_t start = 0; start < screen.size();) {
    std::size_t end = screen.find("\r\n", start);
    if (end == std::string::npos) end = screen.size();
    all.push_back(screen.substr(start, end - start));
    start = end + 2;
  }
  return all;
}

// forPeople: a line that the quiet screen may show; peers are the names
// that received lines may carry.
bool forPeople(const std::string& line, const std::vector<std::string>& peers) {
  static const std::vector<std::regex> kAllowed = {
      std::regex(""),
      std::regex("Choose correct option\\.\\.\\."),
      std::regex("ORVEX: SECURE VIDEO CONFERENCING SYSTEM"),
      std::regex("-{39}"),
      std::regex("0\\. EXIT"),
      std::regex("1\\. List Active Users"),
      std::regex("List of Active users:"),
      std::regex("[0-9]+\\. [0-9]+( \\(.*\\))?"),
      std::regex("Select the client to begin connection"),
      std::regex("Connected to client#[0-9]+"),
      std::regex("Could not connect to client#[0-9]+"),
      std::regex("CLIENT::Listener:: keystream: .*"),
      std::regex("Peer: .*"),
      std::regex("First authenticated call with .*: its key is now pinned in .*"),
      std::regex("WARNING: .*"),
      std::regex("In a call with client#[0-9]+: /hangup ends it, /help lists the commands"),
      std::regex("Incoming call from .* \\(client#[0-9]+\\)"),
      std::regex("Call ended"),
      std::regex("Call ended by client#[0-9]+"),
  };
  for (const std::regex& re : kAllowed) {
    if (std::regex_match(line, re)) return true;
  }
  for (const std::string& peer : peers) {
    if (line.rfind(peer + ": ", 0) == 0) return true;
  }
  return false;
}

void expectOnlyLinesForPeople(const User& u, const std::vector<std::string>& peers) {
  for (const std::string& line : lines(u.p->output())) {
    EXPECT_TRUE(forPeople(line, peers)) << u.name << "'s screen shows \"" << line << "\"";
  }
}

// The traces of a whole call, and who prints them (caller, callee or both).
struct TraceLine {
  const char* text;
  bool caller;
  bool callee;
};
const std::vector<TraceLine> kCallTraces = {
    {":STARTSSL:ssl_connect>>>>>>>SUCCESS", true, true},
    {"Connected with ", true, true},
    {"Server certificates:", true, true},
    {"Received: \"Pmfg\"", true, true},
    {"Registering to server...", true, true},
    {"wih client ID = ", true, true},
    {"get Active user list", true, true},
    {"List of Active users:are:", true, true},
    {"Beginning of select call", true, true},
    {"select returned ", true, true},
    {"session = ", true, true},
    {"Value = 1", true, true},
    {"Selected value: ", true, false},
    {"Initiate chat session for dest: ", true, false},
    {"Waiting for client#", true, false},
    {"sending data...", true, false},
    {"Data sent...", true, false},
    {"CLIENT :: Listener:: Received= ", true, true},
    {"CLIENT :: Listener:: Sending= ", false, true},
    {"CALLREQUEST received", false, true},
    {"Sending:: ", true, true},
    {"Send Data: ", true, true},
    {"SENDDATA:: Packet", true, true},
    {"Recieved value 0. terminating now...", true, true},
    {"STOPSSL:Sending terminate signal to server...", true, true},
    {"ServerResponse:\"\\x07\"", true, true},
};

TEST(ClientConsoleTest, AQuietCallShowsOnlyTheMenuTheListTheCallAndTheConversation) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  User alice;
  User bob;
  ASSERT_NO_FATAL_FAILURE(login(alice, "quiet-alice", srv.port(), true));
  ASSERT_NO_FATAL_FAILURE(login(bob, "quiet-bob", srv.port(), true));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob));

  // Who calls, by name, before the chat begins; each line with its sender.
  const std::string bobScreen = bob.p->output();
  const std::string incoming = "Incoming call from quiet-alice (client#" + std::to_string(alice.id) + ")\r\n";
  ASSERT_NE(bobScreen.find(incoming), std::string::npos) << bobScreen;
  EXPECT_LT(bobScreen.find(incoming), bobScreen.find(inCallWith(alice.id)));
  EXPECT_NE(alice.p->output().find("1. " + std::to_string(bob.id) + " (quiet-bob)\r\n"), std::string::npos);
  ASSERT_TRUE(bob.p->waitFor("quiet-alice: " + kGreeting + "\r\n"));
  ASSERT_TRUE(bob.p->type("hello from bob\n"));
  ASSERT_TRUE(alice.p->waitFor("quiet-bob: hello from bob\r\n"));
  ASSERT_TRUE(alice.p->type("hello from alice\n"));
  ASSERT_TRUE(bob.p->waitFor("quiet-alice: hello from alice\r\n"));

  ASSERT_TRUE(alice.p->type("/hangup\n"));
  ASSERT_TRUE(backAtMenuAfter(*alice.p, "Call ended\r\n"));
  ASSERT_TRUE(backAtMenuAfter(*bob.p, endedByPeer(alice.id)));
  for (User* u : {&alice, &bob}) {
    ASSERT_TRUE(u->p->endInput());
    int status = -1;
    ASSERT_TRUE(u->p->waitExit(30000, &status));
    EXPECT_EQ(status, 0);
  }

  expectOnlyLinesForPeople(alice, {"quiet-bob"});
  expectOnlyLinesForPeople(bob, {"quiet-alice"});
  // Each received line once; a typed line never comes back on its own screen.
  EXPECT_EQ(bob.p->count("hello from alice"), 1u);
  EXPECT_EQ(alice.p->count("hello from bob"), 1u);
  EXPECT_EQ(alice.p->count("hello from alice"), 0u);
  EXPECT_EQ(bob.p->count("hello from bob"), 0u);
  // The mode, the verified peer and the code stay on the quiet screen.
  for (User* u : {&alice, &bob}) {
    EXPECT_NE(u->p->output().find("CLIENT::Listener:: keystream: authenticated\r\n"), std::string::npos);
  }
  EXPECT_NE(alice.p->output().find("Peer: quiet-bob (verified by "), std::string::npos);
  EXPECT_NE(bob.p->output().find("Peer: quiet-alice (verified by "), std::string::npos);

  // Every trace is in the log, and the log is its user's alone.
  for (const TraceLine& t : kCallTraces) {
    if (t.caller) {
      EXPECT_NE(alice.log().find(t.text), std::string::npos) << "caller: " << t.text;
    }
    if (t.callee) {
      EXPECT_NE(bob.log().find(t.text), std::string::npos) << "callee: " << t.text;
    }
  }
  for (User* u : {&alice, &bob}) {
    struct stat st;
    ASSERT_EQ(stat((u->dir + "/client.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The call's protection is on the screen, and kept in the log too.
    EXPECT_NE(u->log().find("keystream: authenticated"), std::string::npos);
  }
  // No secret, and none of what was said, is ever in a log.
  expectNoSecrets({{"alice's log", alice.log()}, {"bob's log", bob.log()}},
                  {kGreeting, "hello from bob", "hello from alice"});
  expectNoSecrets(srv);
}

TEST(ClientConsoleTest, AQuietUserIdleAtTheListSeesNothingNew) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  User alice;
  ASSERT_NO_FATAL_FAILURE(login(alice, "idle-alice", srv.port(), true));
  ASSERT_NO_FATAL_FAILURE(showList(alice));
  const std::string before = alice.p->output();
  const std::size_t passes = alice.tracesOf("select returned 0");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(alice.p->output(), before);
  // The wait went on meanwhile, into the log.
  EXPECT_GE(alice.tracesOf("select returned 0"), passes + 1);
  EXPECT_GE(alice.tracesOf("session = "), 1u);
  ASSERT_TRUE(alice.p->endInput());
  int status = -1;
  ASSERT_TRUE(alice.p->waitExit(30000, &status));
  EXPECT_EQ(status, 0);
}

// Each row: where the clients are when the server is killed, and whether
// they are quiet. One client has its standard error on its terminal (the
// line then shows once), the other in a file (the line on both).
struct LostRow {
  const char* name;
  bool inCall;
  bool quiet;
};

TEST(ClientConsoleTest, AServerKilledEndsEachClientWithOneLineAndStatus69) {
  const std::vector<LostRow> rows = {
      {"mid-call, quiet", true, true},
      {"mid-call, packets", true, false},
      {"at the user list, quiet", false, true},
      {"at the user list, packets", false, false},
  };
  for (const LostRow& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess srv;
    ASSERT_TRUE(srv.start());
    TempDir tmp;
    const std::string aliceErr = tmp.file("alice.stderr");
    User alice;
    User bob;
    ASSERT_NO_FATAL_FAILURE(login(alice, "lost-alice", srv.port(), row.quiet, aliceErr));
    ASSERT_NO_FATAL_FAILURE(login(bob, "lost-bob", srv.port(), row.quiet));
    if (row.inCall) {
      ASSERT_NO_FATAL_FAILURE(call(alice, bob));
      ASSERT_TRUE(bob.p->waitFor(kGreeting));
    } else {
      ASSERT_NO_FATAL_FAILURE(showList(bob));
      ASSERT_NO_FATAL_FAILURE(showList(alice));
    }
    const std::string line = "client: lost the connection to the server 127.0.0.1:" + std::to_string(srv.port());
    const std::size_t screenMark[2] = {alice.p->output().size(), bob.p->output().size()};
    const std::size_t sentMark[2] = {alice.tracesOf("Send Data:"), bob.tracesOf("Send Data:")};

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(srv.pid(), SIGKILL), 0);
    int srvStatus = 0;
    ASSERT_TRUE(srv.waitExit(10000, &srvStatus));
    // Typed after the server has gone: a chat line, or the peer's id.
    for (User* u : {&alice, &bob}) {
      const User& peer = u == &alice ? bob : alice;
      ASSERT_TRUE(u->p->type(row.inCall ? "typed after the end\n" : std::to_string(peer.id) + "\n"));
    }
    User* users[2] = {&alice, &bob};
    for (int i = 0; i < 2; ++i) {
      User& u = *users[i];
      SCOPED_TRACE(u.name);
      int status = -1;
      ASSERT_TRUE(u.p->waitExit(10000, &status));
      EXPECT_EQ(status, 69);
      EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(8));
      const std::string after = u.p->output().substr(screenMark[i]);
      EXPECT_EQ(u.p->count(line), 1u) << after;
      if (row.quiet) {
        EXPECT_EQ(after, line + "\r\n");
        EXPECT_NE(u.log().find(line + "\n"), std::string::npos);
      }
      EXPECT_EQ(u.tracesOf("Send Data:"), sentMark[i]) << "a line reported as sent";
      EXPECT_EQ(after.find("Connected to"), std::string::npos);
    }
    EXPECT_EQ(readFile(aliceErr), line + "\n");
    expectNoSecrets({{"alice's log", alice.log()}, {"bob's log", bob.log()}});
  }
}

// Each row: a start-up that cannot work; the status, the words the one line
// on standard error must hold, and the step messages (any of them) that the
// packets mode still prints.
struct StartRow {
  const char* name;
  int status;
  std::vector<std::string> cause;
  std::vector<std::string> steps;
};

TEST(ClientConsoleTest, AStartUpThatCannotWorkSaysWhyAndEndsWithItsStatus) {
  Pki& pki = Pki::shared();
  const std::string alice = pki.client("start-alice");
  ASSERT_FALSE(alice.empty());
  // A server whose certificate names another host, from the same CA.
  TempDir other;
  const std::string otherName = other.path() + "/other-name";
  ASSERT_TRUE(pki.run("server " + pki.dir() + " " + otherName + " --san DNS:other.example"));
  // A client certificate from a CA the server does not trust.
  const std::string foreign = pki.client("start-foreign", "--ca " + pki.otherCa());
  ASSERT_FALSE(foreign.empty());
  // A client without its key.
  TempDir keyless;
  ASSERT_TRUE(copyFile(alice + "/client.crt", keyless.file("client.crt")));
  ASSERT_TRUE(copyFile(alice + "/ca.crt", keyless.file("ca.crt")));

  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  ServerOptions misnamed;
  misnamed.certFile = otherName + "/server.crt";
  misnamed.keyFile = otherName + "/serverkey.pem";
  ServerProcess misnamedSrv(misnamed);
  ASSERT_TRUE(misnamedSrv.start());
  const int nobody = freePort();
  ASSERT_NE(nobody, 0);

  struct Case {
    StartRow row;
    std::string dir;
    int port;
    Env env;
  };
  const std::string pass = pki.clientPassphraseFile();
  std::vector<Case> cases = {
      {{"no server on the port",
        69,
        {"cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": connection refused", "ORVEX_SERVER_PORT"},
        {"OpenConnection...\t\t\tFailed"}},
       alice,
       nobody,
       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass}}},
      {{"server certificate for another host",
        78,
        {"the server's certificate is not accepted", "mismatch", "ORVEX_SERVER_HOST"},
        {"StartSSLcommunication \t\tFailed"}},
       alice,
       misnamedSrv.port(),
       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass}}},
      // TLS 1.3 hears the refusal after the client's side of the handshake:
      // the greeting finds the connection gone, and registration fails.
      {{"client certificate from another CA",
        77,
        {"rejected this client's certificate client.crt", "unknown ca"},
        {"Register On Server...\t\tFailed", "StartSSLcommunication \t\tFailed"}},
       foreign,
       srv.port(),
       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass}}},
      {{"missing key",
        78,
        {"cannot load the private key clientkey.pem: no such file or directory"},
        {"LoadCertificates from CA...\tFailed"}},
       keyless.path(),
       srv.port(),
       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass}}},
      {{"wrong pass phrase",
        78,
        {"cannot decrypt the private key clientkey.pem", "ORVEX_CLIENT_PASSPHRASE"},
        {"LoadCertificates from CA...\tFailed"}},
       alice,
       srv.port(),
       {{"ORVEX_CLIENT_PASSPHRASE", "not the pass phrase"}}},
      // Under required no call could be made without the end-to-end context.
      {{"peer CA missing, e2e required",
        78,
        {"authenticated calls cannot be set up", "ORVEX_PEER_CA_FILE"},
        {"Load end-to-end context...\tFailed"}},
       alice,
       srv.port(),
       {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass},
        {"ORVEX_E2E", "required"},
        {"ORVEX_PEER_CA_FILE", keyless.file("no-peer-ca.crt")}}},
  };
  // The server's CA file holding a public CA beside the deployment's own,
  // as for a server certificate bought from one: without its own peer CA
  // setting the client would take that CA's customers for peers.
  const std::string system = readFile("/etc/ssl/certs/ca-certificates.crt");
  const std::size_t firstEnd = system.find("-----END CERTIFICATE-----");
  if (firstEnd != std::string::npos) {
    const std::string mixed = keyless.file("public-and-own-ca.crt");
    ASSERT_TRUE(writeFile(mixed, readFile(alice + "/ca.crt") + system.substr(0, firstEnd + 25) + "\n"));
    cases.push_back({{"the server's CA file holds a public CA",
                      78,
                      {"ORVEX_PEER_CA_FILE must be set", "a public CA"},
                      {"Load end-to-end context...\tFailed"}},
                     alice,
                     srv.port(),
                     {{"ORVEX_CLIENT_PASSPHRASE_FILE", pass}, {"ORVEX_CA_FILE", mixed}}});
  }
  for (const Case& c : cases) {
    for (const bool quiet : {true, false}) {
      SCOPED_TRACE(std::string(c.row.name) + (quiet ? ", quiet" : ", packets"));
      unlink((c.dir + "/client.log").c_str());
      ChildCommand command{ORVEX_BIN_DIR "/client", c.dir, c.env};
      command.env.emplace_back("ORVEX_SHARED_KEY_FILE", pki.sharedKeyFile());
      command.env.emplace_back("ORVEX_CA_FILE", "ca.crt");
      command.env.emplace_back("ORVEX_SERVER_PORT", std::to_string(c.port));
      command.env.emplace_back("ORVEX_TRACE", quiet ? "off" : "packets");
      const ChildResult r = runToEnd(command);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, c.row.status);
      EXPECT_EQ(r.out.find("1. List Active Users"), std::string::npos) << "no menu";
      // The cause in one line: all of standard error when quiet, its last
      // line after the system's error texts otherwise.
      ASSERT_FALSE(r.err.empty());
      ASSERT_EQ(r.err.back(), '\n');
      const std::size_t lastStart = r.err.rfind('\n', r.err.size() - 2);
      const std::string cause = r.err.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
      if (quiet) {
        EXPECT_EQ(cause, r.err);
      }
      EXPECT_EQ(cause.rfind("client: ", 0), 0u) << cause;
      for (const std::string& word : c.row.cause) {
        EXPECT_NE(cause.find(word), std::string::npos) << word << " in " << cause;
      }
      // The step's message, as always: on the screen, or in the log.
      const std::string steps = quiet ? readFile(c.dir + "/client.log") : r.out;
      if (quiet) {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(steps.find(cause), std::string::npos) << "the log says why it ended";
      }
      bool stepShown = false;
      for (const std::string& step : c.row.steps) {
        stepShown = stepShown || steps.find(step) != std::string::npos;
      }
      EXPECT_TRUE(stepShown) << steps;
      expectNoSecrets({{"stdout", r.out}, {"stderr", r.err}, {"log", steps}}, {"not the pass phrase"});
    }
  }
}

}  // namespace
}  // namespace orvex::testing
