// The server as a service: its pass phrase from the environment, a file or
// the service manager's credential directory; the metrics file; the trace
// switch; and the command lines of both programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/integration/deploy_support.h"
#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// Runs the real server and client programs as child processes and judges them from outside, by
// exit status, standard output, standard error, log text and the files they leave. A test that
// needs a server starts its own, so client ids, counters and reload numbers begin afresh in it.
// The environment and any files the server reads are put in place before start(); then TLS test
// clients drive it through registered, setUpCall, relays and reload, and the texts it wrote are
// searched. In the table-driven tests SCOPED_TRACE names the row, so that a failure can be told
// apart from its neighbours.
TEST(ServiceTest, PassPhraseFromEnvironmentFileOrCredentialDirectory) {
  Pki& pki = Pki::shared();
  TempDir creds("orvex-creds");
  // As the service manager lays it out: the secret as given (no newline),
  // read-only, in a directory only the service may read.
  ASSERT_TRUE(writeFile(creds.file("server-passphrase"), pki.serverPassphrase()));
  // The file is written before its directory turns read-only, since creating an entry needs write
  // permission on the directory.
  ASSERT_EQ(chmod(creds.file("server-passphrase").c_str(), 0400), 0);
  ASSERT_EQ(chmod(creds.path().c_str(), 0500), 0);
  struct Row {
    const char* name;
    ServerOptions::Passphrase how;
    Env env;
  };
  // The first two rows leave the passing of the secret to ServerOptions. The third turns that off
  // and sets three variables itself, the plain one to a text that is not the pass phrase, so the
  // server can only start if it takes the secret from the file.
  const Row rows[] = {
      {"NAME", ServerOptions::Passphrase::kEnv, {}},
      {"NAME_FILE", ServerOptions::Passphrase::kFile, {}},
      {"credential directory",
       ServerOptions::Passphrase::kNone,
       {{"CREDENTIALS_DIRECTORY", creds.path()},
        {"ORVEX_SERVER_PASSPHRASE_FILE", creds.file("server-passphrase")},
        {"ORVEX_SERVER_PASSPHRASE", "the file wins over this"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions o;
    o.passphrase = row.how;
    o.env = row.env;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
    int32_t id = 0;
    EXPECT_TRUE(registered(srv.port(), "alice", &id));
    // A reload reads the pass phrase again from the same place.
    EXPECT_TRUE(reload(srv, 1)) << srv.logText();
    // A second login after the reload shows that the server still completes handshakes with the
    // TLS configuration it has just loaded.
    EXPECT_TRUE(registered(srv.port(), "bob", &id));
    // The server is stopped first, so that the search below also covers what it writes while
    // shutting down.
    srv.stop();
    for (const std::string& text : {srv.logText(), srv.stdoutText(), srv.stderrText()}) {
      EXPECT_EQ(text.find(pki.serverPassphrase()), std::string::npos);
    }
  }
  // Removing a file needs write permission on its directory, so the owner gets it back before the
  // TempDir goes out of scope.
  chmod(creds.path().c_str(), 0700);
}

TEST(ServiceTest, MetricsFileParsesAndCounts) {
  Pki& pki = Pki::shared();
  ServerOptions o;
  o.env = {{"ORVEX_METRICS_FILE", "metrics/orvex.prom"}, {"ORVEX_CRL_FILE", "crl.pem"}};
  ServerProcess srv(o);
  ASSERT_EQ(mkdir((srv.workDir() + "/metrics").c_str(), 0755), 0);
  // A CRL that runs out within the warning window.
  ASSERT_TRUE(pki.makeCrl(srv.workDir() + "/crl.pem", "--days 3"));
  ASSERT_TRUE(srv.start()) << srv.logText() << srv.stderrText();
  const std::string file = srv.workDir() + "/metrics/orvex.prom";
  ASSERT_TRUE(waitUntil([&] { return !readFile(file).empty(); }, 10000));
  EXPECT_TRUE(srv.waitForLog("Warning: the CRL of /CN=ORVEX Development CA expires on")) << srv.logText();

  {
    Call call;
    ASSERT_TRUE(setUpCall(srv.port(), "alice", "bob", call));
    ASSERT_TRUE(relays(call));
    ASSERT_TRUE(call.caller->send(TlsTestClient::packet(END_CALL, call.callerId, call.calleeId)));
    Packet p;
    ASSERT_TRUE(call.callee->readPacket(p));
    TlsTestClient stranger(TlsTestClient::forClient("mx-foreign", "--ca " + pki.otherCa()));
    EXPECT_TRUE(stranger.rejected(srv.port()));
    // A reload writes the file at once, though after its log line: the
    // writer thread may come a moment later on a loaded machine.
    ASSERT_TRUE(reload(srv, 1)) << srv.logText();
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(file).find("orvex_reloads_total{result=\"success\"} 1") != std::string::npos; }, 10000))
        << readFile(file);
  }
  const std::string text = readFile(file);
  std::map<std::string, std::string> types;
  std::vector<std::string> errors;
  const std::vector<PromSample> s = parsePrometheus(text, types, errors);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << text;
  EXPECT_EQ(promValue(s, "orvex_build_info"), 1);
  EXPECT_EQ(promValue(s, "orvex_registrations_total", "result=registered"), 2);
  EXPECT_EQ(promValue(s, "orvex_tls_handshakes_total", "result=accepted"), 2);
  EXPECT_EQ(promValue(s, "orvex_tls_handshakes_total", "result=rejected"), 1);
  EXPECT_GE(promValue(s, "orvex_packets_relayed_total"), 3);
  EXPECT_EQ(promValue(s, "orvex_calls_ended_total"), 1);
  EXPECT_EQ(promValue(s, "orvex_calls_active"), 0);
  EXPECT_EQ(promValue(s, "orvex_reloads_total", "result=success"), 1);
  EXPECT_EQ(promValue(s, "orvex_reloads_total", "result=failure"), 0);
  EXPECT_EQ(promValue(s, "orvex_crl_expiry_warning"), 1);
  const double now = static_cast<double>(time(nullptr));
  EXPECT_GT(promValue(s, "orvex_server_certificate_not_after_timestamp_seconds"), now + 86400 * 30);
  EXPECT_GT(promValue(s, "orvex_crl_next_update_timestamp_seconds"), now + 86400 * 2);
  EXPECT_LT(promValue(s, "orvex_crl_next_update_timestamp_seconds"), now + 86400 * 4);
  EXPECT_EQ(types["orvex_clients_connected"], "gauge");
  // Only the file itself: the temporary files were renamed.
  EXPECT_EQ(snapshot(srv.workDir() + "/metrics").size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the collector runs as another user
}

TEST(ServiceTest, TraceOffKeepsOnlyCallDurationsOnStandardOutput) {
  ServerOptions o;
  o.env = {{"ORVEX_TRACE", "off"}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  Call call;
  ASSERT_TRUE(setUpCall(srv.port(), "alice", "bob", call));
  ASSERT_TRUE(relays(call));
  ASSERT_TRUE(call.caller->send(TlsTestClient::packet(END_CALL, call.callerId, call.calleeId)));
  Packet p;
  ASSERT_TRUE(call.callee->readPacket(p));
  // setUpCall registers the caller first, so on a fresh server alice is 1 and bob is 2. Once this
  // line is out, the logins and relayed packets are past, and the search for dumps below looks at
  // a finished scenario.
  EXPECT_TRUE(srv.waitForStdout("Call Duration between 1 and 2: ")) << srv.stdoutText();
  const std::string out = srv.stdoutText();
  for (const char* dump : {"buf[0]=", "Reply message", "Data: Reply message", "New user: cid"}) {
    EXPECT_EQ(out.find(dump), std::string::npos) << dump;
  }
  // The log keeps its connection and certificate lines.
  EXPECT_NE(srv.logText().find("Subject: /CN=alice"), std::string::npos);
}

TEST(ServiceTest, CommandLinesOfBothPrograms) {
  TempDir wd("orvex-cli");
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    bool onStdout;
    const char* text;
  };
  const Row rows[] = {
      {"server --help",
       serverBinary(),
       {"--help"},
       0,
       true,
       "Usage: orvex-server [--config FILE] [--check-config | --status | --reload] [PORT]"},
      {"server --version", serverBinary(), {"--version"}, 0, true, "orvex-server 1."},
      {"server unknown option", serverBinary(), {"--verbose"}, 64, false, "Usage: orvex-server"},
      {"client --help", clientBinary(), {"--help"}, 0, true, "Usage: orvex-client [--probe]"},
      {"client --version", clientBinary(), {"-V"}, 0, true, "orvex-client 1."},
      {"client unknown option", clientBinary(), {"--port=5000"}, 64, false, "Usage: orvex-client"},
      {"client stray argument", clientBinary(), {"5000"}, 64, false, "unexpected argument '5000'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildResult r = runProgram(row.program, row.args, wd.path(), {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE((row.onStdout ? r.out : r.err).find(row.text), std::string::npos) << r.out << r.err;
    EXPECT_TRUE((row.onStdout ? r.err : r.out).empty()) << r.out << r.err;
  }
  EXPECT_TRUE(snapshot(wd.path()).empty());
}

TEST(ServiceTest, ClientProbe) {
  Pki& pki = Pki::shared();
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  const int downPort = freePort();
  struct Row {
    const char* name;
    std::string clientDir;
    int port;
    bool passphrase;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {"good", pki.client("alice"), srv.port(), true, 0, "OK: TLS handshake and greeting answered"},
      {"no server", pki.client("alice"), downPort, true, 69, "failed: the connection to the server"},
      {"wrong pass phrase", pki.client("alice"), srv.port(), false, 69, "failed: client.crt and clientkey.pem"},
      // Refused by the server, as the client itself is: a matter of
      // permission (77), not of the server being away.
      {"certificate of another CA", pki.client("pr-foreign", "--ca " + pki.otherCa()), srv.port(), true, 77,
       "rejected this client's certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env = {{"ORVEX_SERVER_PORT", std::to_string(row.port)}, {"ORVEX_CA_FILE", "ca.crt"}};
    if (row.passphrase) env.emplace_back("ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile());
    const ChildResult r = runProgram(clientBinary(), {"--probe"}, row.clientDir, env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((row.status == 0 ? r.out : r.err).find(row.text), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find(pki.clientPassphrase()), std::string::npos);
    EXPECT_EQ(r.err.find(pki.clientPassphrase()), std::string::npos);
  }
  // Each probe that got through ended with close_notify: no failed read
  // logged (the refused certificate is logged as such, not as a read).
  EXPECT_EQ(srv.logText().find("unexpected eof"), std::string::npos) << srv.logText();
  // A probe registers nobody: the first real client still gets id 1.
  int32_t id = 0;
  EXPECT_TRUE(registered(srv.port(), "bob", &id));
  EXPECT_EQ(id, 1);
}

}  // namespace
}  // namespace orvex::testing
