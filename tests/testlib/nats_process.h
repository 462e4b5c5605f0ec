// NatsProcess: a real nats-server with JetStream on a free loopback port,
// its store in a temporary directory of its own.
//
//   NatsProcess nats;
//   ASSERT_TRUE(nats.start()) << nats.diagnostics();
//   settings.urls = nats.url();         // nats://127.0.0.1:PORT
//
// Its output goes to a file in the directory. The destructor stops it
// (SIGTERM, then SIGKILL, by its pid) and removes the directory; if the
// test process dies first, the kernel kills it too (parent-death signal,
// tied to the thread that called start, as with ServerProcess).
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

class NatsProcess {
 public:
  NatsProcess();
  ~NatsProcess();
  NatsProcess(const NatsProcess&) = delete;
  NatsProcess& operator=(const NatsProcess&) = delete;

  // start: true once its own socket listens on the port; retries with
  // another port when the chosen one was taken meanwhile.
  bool start(int timeoutMs = 20000);
  // stop: ends and reaps the process (idempotent).
  void stop();
  bool running();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string outputText() const { return readFile(dir_.file("nats.log")); }
  // diagnostics: the pid, the port, whether it runs, the end of its output.
  std::string diagnostics();

 private:
  bool spawn();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace orvex::testing
