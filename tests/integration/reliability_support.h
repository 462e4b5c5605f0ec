// Helpers of the reliability tests: the scale of a run (short in ctest, long
// under scripts/soak.sh), the figures that make the reliability report, the
// real client program under a pseudo-terminal, and process figures from
// /proc. The secrets check comes from tests/testlib/secret_scan.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

// soak: true under scripts/soak.sh (ORVEX_SOAK=1): the long variants.
bool soak();
// sanitized: this build runs under ASan or TSan (memory figures are then
// the sanitizer's, not the server's).
bool sanitized();
// scaled: the count for this run: longCount under soak, sanitizedCount in a
// sanitizer build, shortCount otherwise.
int scaled(int shortCount, int sanitizedCount, int longCount);

// recordFigure: prints "name: text" and writes it, for the reliability
// report, to <build>/reliability/<name>.txt (<name>_soak.txt under soak).
void recordFigure(const std::string& name, const std::string& text);

// expectNoSanitizerReports: no ASan, UBSan or TSan report in the texts (the
// client program's output through its terminal, for instance).
void expectNoSanitizerReports(const std::vector<std::pair<std::string, std::string>>& texts);

// rssKb: the resident set of a process in KiB (-1 if gone).
long rssKb(pid_t pid);

// ClientProcess: the real client program (build/bin/client) of PKI client
// name, under a pseudo-terminal, connecting to the port. Its output (stdout
// and stderr, through the terminal) is collected by a thread of its own.
// The destructor kills it (SIGKILL, by pid) if it still runs and reaps it.
class ClientProcess {
 public:
  ClientProcess(const std::string& name, int port);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool start();
  // waitForOutput: true once text has appeared (at or after offset from).
  bool waitForOutput(const std::string& text, int timeoutMs = 10000, std::size_t from = 0);
  // count: how often text appears in the output so far.
  std::size_t count(const std::string& text);
  // type: writes text to the terminal as the user's keys.
  bool type(const std::string& text);
  // signal: sends sig to the process (by pid).
  void signal(int sig);
  // kill: SIGKILL and reap.
  void kill();
  // id: the client id it registered with (parsed from its output), or 0.
  int32_t id();
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  void reader();

  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int master_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string out_;
};

}  // namespace orvex::testing
