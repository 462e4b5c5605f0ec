// The deployed server's own ways in: one settings file (--config) that the
// service, --check-config and a root shell read alike; the control socket
// with --status (who is connected) and --reload (a reload that can fail
// its caller); and a restart that binds at once while the clients of the
// server before it still hold their connections.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/integration/deploy_support.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// settingsFile: the lines of a --config file.
std::string settingsFile(const Pki& pki, const std::string& more) {
  return "# as /etc/orvex/server.env\n"
         "ORVEX_SERVER_CERT_FILE=" +
         pki.serverCert() +
         "\n"
         "ORVEX_SERVER_KEY_FILE=" +
         pki.serverKey() +
         "\n"
         "ORVEX_SERVER_PASSPHRASE_FILE=\"" +
         pki.serverPassphraseFile() +
         "\"\n"
         "ORVEX_TRACE=off\n" +
         more;
}

// Writes server.env anew for each row and checks it from a directory unrelated to the settings.
// The settings file, the working directory and the shell's directory are three separate places, so
// that the snapshots of the last two show whatever the check writes there.
TEST(ConfigFileTest, CheckReadsTheFileAndTheWorkingDirectoryAsTheServiceDoes) {
  Pki& pki = Pki::shared();
  TempDir etc("orvex-etc");
  TempDir state("orvex-state");    // stands for /var/lib: the service makes orvex/ in it
  TempDir elsewhere("orvex-cwd");  // the shell's directory, which must not matter
  ASSERT_TRUE(copyFile(pki.caCert(), state.file("client-ca.crt")));
  // Only named, not created: the check must accept that it is absent and must not make it, which
  // the snapshot of state confirms.
  const std::string missingWd = state.file("orvex");
  struct Row {
    const char* name;
    std::string lines;  // after settingsFile's
    Env env;
    int status;
    std::vector<std::string> texts;  // in stdout (0) or stderr (78)
  };
  // The first and third rows mark the limit of what may be absent: a metrics file directly in the
  // missing working directory is accepted, one in its subdirectory sub is not. In the row where
  // the environment wins, the file says off and then bogus, so only the environment's value can
  // make the check succeed.
  const Row rows[] = {
      {"state directory not made yet: its files are no error",
       "ORVEX_WORKING_DIRECTORY=" + missingWd + "\nORVEX_METRICS_FILE=" + missingWd + "/orvex.prom\n",
       {},
       0,
       {"configuration OK", "working directory " + missingWd + ": not there yet; the service makes it"}},
      {"relative names are taken inside the working directory",
       "ORVEX_WORKING_DIRECTORY=" + state.path() + "\nORVEX_CLIENT_CA_FILE=client-ca.crt\n",
       {},
       0,
       {"configuration OK", "client CA: /CN=ORVEX Development CA"}},
      {"a missing directory that the service does not make is an error",
       "ORVEX_WORKING_DIRECTORY=" + missingWd + "\nORVEX_METRICS_FILE=" + missingWd + "/sub/orvex.prom\n",
       {},
       78,
       {"ORVEX_METRICS_FILE " + missingWd + "/sub/orvex.prom: cannot be written"}},
      {"a wrong key path names the setting and the file",
       "ORVEX_SERVER_KEY_FILE=" + etc.file("nokey.pem") + "\n",
       {},
       78,
       {"ORVEX_SERVER_KEY_FILE " + etc.file("nokey.pem") + ": "}},
      {"the environment wins over the file", "ORVEX_TRACE=bogus\n", {{"ORVEX_TRACE", "off"}}, 0, {"configuration OK"}},
      {"a line that is not NAME=value", "ORVEX_TRACE off\n", {}, 78, {etc.file("server.env") + ":6: not NAME=value"}},
      {"a name that is not a setting",
       "TRACE=off\n",
       {},
       78,
       {etc.file("server.env") + ":6: not an ORVEX_ setting name"}},
      {"an open quote", "ORVEX_LOG_FILE=\"Log.txt\n", {}, 78, {":6: the quote around the value of ORVEX_LOG_FILE"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(writeFile(etc.file("server.env"), settingsFile(pki, row.lines)));
    const auto before = snapshot(state.path());
    // Run from elsewhere, which stays empty. client-ca.crt lies in state, so the row with the
    // relative name passes only if the name is taken from ORVEX_WORKING_DIRECTORY and not from the
    // shell's directory.
    const ChildResult r =
        runProgram(serverBinary(), {"--config", etc.file("server.env"), "--check-config"}, elsewhere.path(), row.env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    for (const std::string& t : row.texts) {
      EXPECT_NE((row.status == 0 ? r.out : r.err).find(t), std::string::npos) << t << "\n" << r.out << r.err;
    }
    // A newline count of 1 means that one fault gives one line, without a second message that
    // follows from the first.
    if (row.status == 78) {
      EXPECT_EQ(countOf(r.err, "\n"), 1) << r.err;  // one line
    }
    EXPECT_EQ(snapshot(state.path()), before);
    EXPECT_TRUE(snapshot(elsewhere.path()).empty());
    EXPECT_EQ(r.out.find(pki.serverPassphrase()), std::string::npos);
    EXPECT_EQ(r.err.find(pki.serverPassphrase()), std::string::npos);
  }
  // A settings file that cannot be read is an error of its own; the server does not go on with the
  // environment alone.
  const ChildResult gone =
      runProgram(serverBinary(), {"--config", etc.file("none.env"), "--check-config"}, elsewhere.path(), {});
  EXPECT_EQ(gone.status, 78);
  EXPECT_NE(gone.err.find("--config " + etc.file("none.env") + ": cannot be read"), std::string::npos) << gone.err;
}

TEST(ConfigFileTest, ServerWithABadKeyEndsOnceWithStatus78BeforeItBinds) {
  // What the service manager sees: one line, status 78 (no restart), and
  // nothing written or bound.
  Pki& pki = Pki::shared();
  TempDir etc("orvex-etc");
  TempDir wd("orvex-state");
  const int port = freePort();
  // The key is named twice in this file: settingsFile gives the good one, and the later line
  // replaces it with a path that does not exist.
  ASSERT_TRUE(writeFile(etc.file("server.env"),
                        settingsFile(pki, "ORVEX_SERVER_KEY_FILE=/etc/orvex/no-such-key.pem\nORVEX_WORKING_DIRECTORY=" +
                                              wd.path() + "\nORVEX_SERVER_PORT=" + std::to_string(port) + "\n")));
  // Started in / with no extra environment, so the port and the working directory can come only
  // from the settings file.
  const ChildResult r = runProgram(serverBinary(), {"--config", etc.file("server.env")}, "/", {});
  ASSERT_TRUE(r.exited) << "killed by a signal: an abort";
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(countOf(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("ORVEX_SERVER_KEY_FILE /etc/orvex/no-such-key.pem: "), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot(wd.path()).empty());
}

// connectAs: whether user uid:gid (no other groups) may connect to the
// socket at path; the child reports errno.
int connectErrnoAs(const std::string& path, uid_t uid, gid_t gid) {
  // Done in a child because a process that gives up root cannot take it back; the test itself must
  // keep its user.
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: groups and gid can be changed only while still root, so setuid comes
    // last. Status 100 says that the switch itself failed. _exit leaves out the exit handlers and
    // buffered output that the child shares with the test.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts as zeros and the last byte is not written, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // 0 if connected, otherwise the errno of the child, which fits the eight bits of an exit status;
  // -1 if a signal ended it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sets up a client in each state the table can show (caller, callee, registered without a call,
// not registered), then compares the output of --status line by line with the IDs the server gave
// them.
TEST(ControlSocketTest, StatusListsEachClientWithItsNameSerialAndCall) {
  Pki& pki = Pki::shared();
  ASSERT_FALSE(pki.client("st-carol").empty());
  TempDir run("orvex-run");
  const std::string sock = run.file("control.sock");
  ServerOptions o;
  o.env = {{"ORVEX_CONTROL_SOCKET", sock}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.stderrText();

  Call call;
  ASSERT_TRUE(setUpCall(srv.port(), "alice", "bob", call));
  int32_t carolId = 0;
  auto carol = registered(srv.port(), "st-carol", &carolId);
  ASSERT_TRUE(carol);
  // Connected and greeted but not registered, so it has no ID and its line starts with "-". It
  // uses alice's certificate again, so the name alone does not tell it from the caller.
  TlsTestClient unregistered(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(unregistered.connect(srv.port()) && unregistered.greet());

  const Env env{{"ORVEX_CONTROL_SOCKET", sock}};
  // The second process finds the running server only through the socket path in its environment.
  const ChildResult r = runProgram(serverBinary(), {"--status"}, run.path(), env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string a = std::to_string(call.callerId), b = std::to_string(call.calleeId);
  // Four clients: alice, bob, st-carol and the unregistered one. The call of alice and bob counts
  // once.
  EXPECT_NE(r.out.find("Listening on port " + std::to_string(srv.port()) + "; 4 clients connected, 1 calls"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ID"), std::string::npos) << r.out;
  struct Expect {
    const char* name;
    std::vector<std::string> parts;  // of one line of the table, in order
  };
  // The space after an ID keeps 1 from matching the line of client 12. Each side of the call must
  // name the other.
  const Expect expects[] = {
      {"caller", {a + " ", "alice", "UTC", "with " + b + " (bob) since "}},
      {"callee", {b + " ", "bob", "UTC", "with " + a + " (alice) since "}},
      {"not in a call", {std::to_string(carolId) + " ", "st-carol", "UTC  -"}},
      {"not registered", {"- ", "alice", "(not registered)"}},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.name);
    bool found = false;
    std::size_t start = 0;
    while (!found && start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      // On a last line without a newline, end is npos and the length is cut to the rest of the
      // text; start then moves to the end and the loop stops.
      const std::string line = r.out.substr(start, end - start);
      start = end == std::string::npos ? r.out.size() : end + 1;
      if (line.rfind(e.parts[0], 0) != 0) continue;
      std::size_t at = 0;
      found = true;
      for (const std::string& p : e.parts) {
        // Each search begins where the part before it was found, so parts in the wrong order do
        // not match. If one is missing, found is false again and the next line is tried.
        at = line.find(p, at);
        if (at == std::string::npos) {
          found = false;
          break;
        }
      }
    }
    EXPECT_TRUE(found) << r.out;
  }
  // Serials as the log has them, to revoke by.
  const std::string log = srv.logText();
  const std::size_t serialAt = log.find("Serial: ");
  ASSERT_NE(serialAt, std::string::npos);
  // "Serial: " has 8 characters. With serialAt 100 and the newline at 124, the serial starts at
  // 108 and is 124 - 100 - 8 = 16 characters long.
  const std::string serial = log.substr(serialAt + 8, log.find('\n', serialAt) - serialAt - 8);
  EXPECT_NE(r.out.find(serial), std::string::npos) << serial << "\n" << r.out;

  // Only the owner, its group and root may open it.
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the set-ID and sticky bits too, so the mode must be 0660 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Only root can become another user, so other users skip this part and check the mode alone.
  if (geteuid() == 0) {
    // The directory open to all, so that the socket's own mode decides.
    ASSERT_EQ(chmod(run.path().c_str(), 0755), 0);
    // The same user is refused with its own group and let in with the socket's, so the group
    // permission is what decides.
    EXPECT_EQ(connectErrnoAs(sock, 65534, 65534), EACCES);
    EXPECT_EQ(connectErrnoAs(sock, 65534, st.st_gid), 0);  // the socket's group
  }
  // No server there: 69 and why.
  const ChildResult none =
      runProgram(serverBinary(), {"--status"}, run.path(), {{"ORVEX_CONTROL_SOCKET", run.file("none.sock")}});
  EXPECT_EQ(none.status, 69);
  EXPECT_NE(none.err.find("cannot connect to " + run.file("none.sock")), std::string::npos) << none.err;
}

TEST(ControlSocketTest, ReloadAnswersItsCallerAndAFailedOneKeepsTheOldCrl) {
  Pki& pki = Pki::shared();
  for (const char* name : {"cr-good", "cr-revoked"}) ASSERT_FALSE(pki.client(name).empty());
  // Revoked before the CRL is made, because a CRL lists only what was revoked up to then.
  ASSERT_TRUE(pki.revoke("cr-revoked"));
  TempDir run("orvex-run");
  const std::string sock = run.file("control.sock");
  ServerOptions o;
  o.env = {{"ORVEX_CONTROL_SOCKET", sock}, {"ORVEX_CRL_FILE", "crl.pem"}};
  ServerProcess srv(o);
  // The working directory exists as soon as srv is constructed; the CRL must be in it before
  // start, which reads crl.pem by its relative name.
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem"));
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  const Env env{{"ORVEX_CONTROL_SOCKET", sock}};
  struct Row {
    const char* name;
    std::string crl;  // the new contents of crl.pem
    int status;
    const char* text;  // on stdout (0) or stderr (1)
  };
  // The last row reads the good CRL while the table is built, before the loop overwrites the file.
  // It comes last so that it also shows that a reload works after two failed ones.
  const Row rows[] = {
      {"garbage CRL", "-----BEGIN X509 CRL-----\ngarbage\n-----END X509 CRL-----\n", 1,
       "orvex-server: reload failed: crl.pem: "},
      {"empty CRL file", "", 1, "orvex-server: reload failed: "},
      {"the same good CRL again", readFile(srv.workDir() + "/crl.pem"), 0, "reloaded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(writeFile(srv.workDir() + "/crl.pem", row.crl));
    // --reload returns with the outcome as its exit status, so the checks below need not wait for
    // the log.
    const ChildResult r = runProgram(serverBinary(), {"--reload"}, run.path(), env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((row.status == 0 ? r.out : r.err).find(row.text), std::string::npos) << r.out << r.err;
    if (row.status != 0) {
      EXPECT_NE(r.err.find("the TLS configuration in use stays"), std::string::npos) << r.err;
    }
    // The CRL in force is still the one that revokes cr-revoked.
    TlsTestClient revoked(TlsTestClient::forClient("cr-revoked"));
    // Both halves are needed: a server that had dropped its CRL would let cr-revoked in, and one
    // that had taken a broken CRL could refuse cr-good.
    EXPECT_TRUE(revoked.rejected(srv.port()));
    int32_t id = 0;
    EXPECT_TRUE(registered(srv.port(), "cr-good", &id));
    EXPECT_TRUE(srv.running());
  }
  // One for each of the two bad files; the good reload adds none.
  EXPECT_EQ(countOf(srv.logText(), "Reload failed: "), 2) << srv.logText();
  const ChildResult unknown = runProgram(serverBinary(), {"--status"}, run.path(), env);
  EXPECT_EQ(unknown.status, 0);
}

TEST(RestartTest, NewServerBindsAtOnceWhileOldClientsHoldTheirConnections) {
  // Clients that do not read keep the old server's ends of their
  // connections open (FIN_WAIT2); without SO_REUSEADDR the new server's
  // bind fails with "Address already in use" and it aborts.
  const int port = freePort();
  ServerOptions o;
  o.useArgs = true;
  // The port is fixed by argument so that both servers, made from the same options, compete for
  // the same one.
  o.args = {std::to_string(port)};
  auto first = std::make_unique<ServerProcess>(o);
  ASSERT_TRUE(first->start()) << first->stderrText();
  Call call;
  ASSERT_TRUE(setUpCall(port, "alice", "bob", call));
  int32_t id = 0;
  auto atMenu = registered(port, "carol", &id);
  ASSERT_TRUE(atMenu);
  auto atList = registered(port, "dave", &id);
  ASSERT_TRUE(atList);
  bool ok = false;
  // A client that has asked for the list is at another point of the protocol than carol, who has
  // only registered.
  atList->listUsers(id, &ok);
  ASSERT_TRUE(ok);
  // The clients are still held by the test, so their ends of the connections stay open while the
  // second server starts.
  first->stop();

  const auto began = std::chrono::steady_clock::now();
  ServerProcess second(o);
  // The wait allows 5 seconds but the check below only 1, so a bind that succeeds late is reported
  // as slow and not as a failed start.
  ASSERT_TRUE(second.start(5000)) << second.stderrText();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(second.stderrText().find("can't bind port"), std::string::npos) << second.stderrText();
  // A full registration shows that the new server serves clients, not just that it has bound the
  // port.
  auto fresh = registered(port, "alice", &id);
  EXPECT_TRUE(fresh);
  // The old clients learn that their server has gone.
  EXPECT_TRUE(atMenu->expectClosed(2000));
  EXPECT_TRUE(call.caller->expectClosed(2000));
}

}  // namespace
}  // namespace orvex::testing
