// SSLServer's lifecycle operations and its exit handler, in-process.
#include "server/ssl_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex {

// SSLServerInspector: the lifecycle fields, which the server keeps to
// itself, as these tests check and set them.
struct SSLServerInspector {
  static int32_t port(const SSLServer& s) { return s.port; }
  static int32_t sock(const SSLServer& s) { return s.sock; }
  // Returned by reference, unlike the other fields, so a test can force a state as well as read
  // it.
  static int32_t& state(SSLServer& s) { return s.state; }
  static std::string password(const SSLServer& s) { return s.password; }
  static const std::optional<std::string>& certFile(const SSLServer& s) { return s.certFile; }
};

namespace {

using Inspect = SSLServerInspector;

// The server opens Log.txt relative to the working directory, so each test moves into its own
// temporary directory before it constructs a server.
class SSLServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // Runs before dir is destroyed, so the process has left the directory by then and the next
  // test's getcwd finds the original one.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd), 0); }
  std::string log() const { return testing::readFile(dir.file("Log.txt")); }

  testing::TempDir dir;
  char oldCwd[4096];
};

TEST_F(SSLServerTest, StateMachineRefusals) {
  SSLServer srv;
  EXPECT_EQ(Inspect::port(srv), 5000);
  EXPECT_EQ(Inspect::state(srv), PORT_SET);
  EXPECT_EQ(Inspect::sock(srv), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(srv.Open(6000), SSLServer::kWrongState);
  EXPECT_EQ(srv.Accept(), SSLServer::kWrongState);
  srv.setport(0);  // the system picks a free port
  EXPECT_EQ(srv.Open(), SSLServer::kDone);
  EXPECT_EQ(Inspect::state(srv), LISTENING);
  const int32_t sock = Inspect::sock(srv);
  // Calling setport on a listening server leads back to PORT_SET with the same descriptor, so the
  // Accept below is refused although the socket is still open.
  srv.setport(0);
  EXPECT_EQ(srv.Open(), SSLServer::kDone);  // already open: nothing changes but the state
  EXPECT_EQ(Inspect::sock(srv), sock);
  EXPECT_EQ(Inspect::state(srv), PORT_SET);
  EXPECT_EQ(srv.Accept(), SSLServer::kWrongState);
  // Set directly, so the refusal in this state is checked without a client having to connect.
  Inspect::state(srv) = ACCEPTING;
  EXPECT_EQ(srv.Open(), SSLServer::kWrongState);
  // One line per refusal or repeated open, in call order; the first successful Open prints
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Close the connection first\nOpen the socket first\nSocket Already Open\n"
            "Open the socket first\nSet the port first\n");
}

TEST_F(SSLServerTest, SetPasswordLimits) {
  SSLServer srv;
  // 99 characters is the longest password taken, and its length is returned; 100 gives 0 and
  // leaves the earlier password in place.
  EXPECT_EQ(srv.setpassword(std::string(99, 'p').c_str()), 99);
  EXPECT_EQ(srv.setpassword(std::string(100, 'q').c_str()), 0);
  EXPECT_EQ(Inspect::password(srv), std::string(99, 'p'));
  EXPECT_EQ(srv.setpassword(""), 0);
}

TEST_F(SSLServerTest, CertificatesLoadOnce) {
  testing::Pki& pki = testing::Pki::shared();
  SSLServer srv;
  static_cast<void>(srv.setpassword(pki.serverPassphrase().c_str()));
  EXPECT_EQ(srv.LoadCertificates(pki.serverCert().c_str(), pki.serverKey().c_str()), 1);
  EXPECT_EQ(*Inspect::certFile(srv), pki.serverCert());
  EXPECT_EQ(Inspect::password(srv), "");  // not kept once the key is loaded
  ::testing::internal::CaptureStdout();
  // Neither file exists, so the result 1 shows that the call returned before trying to read them.
  EXPECT_EQ(srv.LoadCertificates("missing.crt", "missing.pem"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Certificates already Loaded \n");
}

TEST_F(SSLServerTest, CloseServerEndsTheLog) {
  {
    // The inner scope destroys the server before the log is read, so the exact comparison also
    // covers whatever its destructor does.
    SSLServer srv;
    server = &srv;
    close_server();
    // Cleared while srv still exists, so the global never points to a destroyed server.
    server = nullptr;
    close_server();  // without a server: nothing
    srv.writeLog("dropped once the log is closed\n");
  }
  EXPECT_EQ(log(), "Server Started..\nServer Shutdown..\n");
}

TEST_F(SSLServerTest, RunsWithoutALog) {
  ASSERT_EQ(mkdir("Log.txt", 0755), 0);  // a directory: fopen fails
  ::testing::internal::CaptureStderr();
  SSLServer srv;
  // Only the prefix is compared, leaving the rest of the error text free.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Log: ", 0), 0u);
  EXPECT_FALSE(srv.hasLog());
  srv.writeLog("nowhere\n");
}

}  // namespace
}  // namespace orvex
