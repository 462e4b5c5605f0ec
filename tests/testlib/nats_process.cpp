#include "tests/testlib/nats_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testlib/free_port.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

NatsProcess::NatsProcess() : dir_("orvex-nats") {}

NatsProcess::~NatsProcess() { stop(); }

bool NatsProcess::spawn() {
  const std::string store = dir_.file("store");
  const std::string port = std::to_string(port_);
  // Loopback only, JetStream with its store here, nothing else listening.
  std::vector<std::string> args{ORVEX_NATS_SERVER, "-js", "-a", "127.0.0.1", "-p", port, "-sd", store};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir_.file("nats.log");
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || n < 0) _exit(127);
    dup2(n, 0);
    dup2(o, 1);
    dup2(o, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool NatsProcess::start(int timeoutMs) {
  if (dir_.path().empty()) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (port_ == 0 || !spawn()) return false;
    const bool up = waitUntil([&] { return !running() || isListeningIn(pid_, port_); }, timeoutMs);
    if (up && running()) return true;
    if (running()) return false;  // timed out
    // Exited: most likely the port was taken between freePort and bind.
  }
  return false;
}

bool NatsProcess::running() {
  if (reaped_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return r == 0;
}

void NatsProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  if (!waitUntil([&] { return !running(); }, 5000)) {
    kill(pid_, SIGKILL);
    waitUntil([&] { return !running(); }, 5000);
  }
}

std::string NatsProcess::diagnostics() {
  const std::string text = outputText();
  const std::size_t keep = 3000;
  std::string s = "nats-server pid " + std::to_string(pid_) + " on port " + std::to_string(port_) +
                  (running() ? ": running" : ": not running");
  s += "\n--- nats-server output ---\n" + (text.size() <= keep ? text : "[...]" + text.substr(text.size() - keep));
  return s;
}

}  // namespace orvex::testing
