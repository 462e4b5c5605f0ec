// ServerProcess: the real server binary (build*/bin/server) in a fresh
// working directory of its own, on a free loopback port.
//
//   ServerProcess srv;                  // PKI from Pki::shared(), pass phrase in the environment
//   ASSERT_TRUE(srv.start());           // true once the port is listening
//   TlsTestClient c(TlsTestClient::forClient("alice")); c.connect(srv.port());
//   srv.logText();                      // Log.txt so far
//
// stdout and stderr go to files in the working directory. The destructor
// stops the server (SIGTERM, then SIGKILL if needed, by its pid), reaps it
// and removes the directory. If the test process dies without running the
// destructor, the kernel kills the server too (parent-death signal; tied to
// the thread that called start, so start servers from a thread that lives as
// long as they do, such as the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

struct ServerOptions {
  enum class Passphrase { kEnv, kFile, kNone };
  // How the pass phrase reaches the server; passphraseValue overrides the
  // PKI's value (e.g. a wrong one).
  Passphrase passphrase = Passphrase::kEnv;
  std::string passphraseValue;  // empty: the PKI's pass phrase
  bool overridePassphrase = false;
  // certFile / keyFile: copied to server.crt / serverkey.pem; empty: the PKI's.
  std::string certFile;
  std::string keyFile;
  // args: the command-line arguments; empty: the free port chosen.
  std::vector<std::string> args;
  bool useArgs = false;
  // env: extra environment (e.g. ORVEX_MAX_CONNECTIONS).
  std::vector<std::pair<std::string, std::string>> env;
};

// oneCertificateForMany: options for a test whose many connections all
// present one client certificate (load and fault tests): the server's cap
// on registrations per certificate is lifted to the registry's size.
ServerOptions oneCertificateForMany(ServerOptions options = {});

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // start: starts the server and waits until its own socket listens on the
  // port (true), or until it exits or timeoutMs passes (false). Retries with another port
  // when the chosen one was taken meanwhile (not with useArgs).
  bool start(int timeoutMs = 20000);
  // launch: starts without waiting for the port (for servers expected to
  // fail at start-up).
  bool launch();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& workDir() const { return dir_.path(); }

  std::string logText() const { return readFile(dir_.file("Log.txt")); }
  std::string stdoutText() const { return readFile(dir_.file("stdout.txt")); }
  std::string stderrText() const { return readFile(dir_.file("stderr.txt")); }

  // waitForLog / waitForStdout: true once the text appears (polled).
  bool waitForLog(const std::string& text, int timeoutMs = 10000) const;
  bool waitForStdout(const std::string& text, int timeoutMs = 10000) const;

  // running: the process has not exited yet.
  bool running();
  // waitExit: waits up to timeoutMs for the process to end; status gets the
  // waitpid status. False on timeout.
  bool waitExit(int timeoutMs, int* status);
  // stop: ends and reaps the process (idempotent); a sanitizer report on
  // its standard error fails the current test.
  void stop();

  // diagnostics: for a test's failure message: the pid and port, whether
  // the process still runs (or how it ended), whether the socket listening
  // on the port is its own, the end of its standard error and Log.txt.
  // Test threads may call it at once, while no thread starts or stops it.
  std::string diagnostics() const;

  // threadCount / fdCount: of the running process, from /proc (-1 if gone).
  int threadCount() const;
  int fdCount() const;

 private:
  bool spawn();

  ServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = true;
  bool checkedReports_ = true;
  int status_ = 0;
};

// waitUntil: polls pred every 5 ms until it holds (true) or timeoutMs passes.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 5 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
}

}  // namespace orvex::testing
