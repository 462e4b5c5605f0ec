#include "bench/syscall_count.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace orvex::bench {

namespace {

constexpr int kAckTimeoutMs = 5000;

// perfCount: the count before "raw_syscalls:sys_enter" in perf stat's plain
// output ("<not counted>" and the like are no count).
std::optional<double> perfCount(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    if (end != line.c_str()) return v;
  }
  return std::nullopt;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

SyscallCounter::~SyscallCounter() {
  stop();
  if (!dir_.empty()) {
    for (const char* f : {"/ctl", "/ack", "/out"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
}

void SyscallCounter::stop() {
  if (ctl_ >= 0) close(ctl_);
  if (ack_ >= 0) close(ack_);
  ctl_ = ack_ = -1;
  if (perf_ > 0) {
    kill(perf_, SIGKILL);
    int status = 0;
    while (waitpid(perf_, &status, 0) < 0 && errno == EINTR) {
    }
    perf_ = 0;
  }
}

bool SyscallCounter::start(pid_t pid) {
  char tmpl[] = "/tmp/orvex-perf.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  const std::string ctl = dir_ + "/ctl", ack = dir_ + "/ack", out = dir_ + "/out";
  if (mkfifo(ctl.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) return false;
  // Opened now without waiting: perf opens it for writing when it starts.
  ack_ = open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (ack_ < 0) return false;

  const std::string control = "fifo:" + ctl + "," + ack;
  const std::string pidText = std::to_string(pid);
  std::vector<std::string> args = {"perf", "stat",  "-D", "-1", "--control", control, "-e", "raw_syscalls:sys_enter",
                                   "-p",   pidText, "-o", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Plain digits whatever the caller's locale.
  std::vector<std::string> envText = {"LC_ALL=C"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG=", 5) != 0) envText.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&perf_, "perf", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    perf_ = 0;
    return false;
  }
  // The control FIFO opens once perf holds its reading end; a perf that
  // failed before that has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
  while ((ctl_ = open(ctl.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || exited(perf_) || std::chrono::steady_clock::now() > deadline) {
      if (exited(perf_)) perf_ = 0;
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SyscallCounter::command(const char* text) {
  if (ctl_ < 0 || write(ctl_, text, std::strlen(text)) != static_cast<ssize_t>(std::strlen(text))) return false;
  // perf answers "ack\n" once it has carried the command out; it reads its
  // control FIFO only after it has attached, so the first answer also says
  // that it is ready.
  char buf[16];
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
  while (got < 4) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ack_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(ack_, buf + got, sizeof buf - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The writing end went away: perf has ended.
      if (exited(perf_)) perf_ = 0;
      return false;
    }
  }
  return std::strncmp(buf, "ack\n", 4) == 0;
}

bool SyscallCounter::enable() { return command("enable\n"); }
bool SyscallCounter::disable() { return command("disable\n"); }

std::optional<double> SyscallCounter::finish() {
  if (perf_ <= 0) return std::nullopt;
  // SIGINT makes perf stat print what it counted and exit.
  kill(perf_, SIGINT);
  int status = 0;
  pid_t r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
  while ((r = waitpid(perf_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r != perf_) return std::nullopt;  // the destructor ends it
  perf_ = 0;
  return perfCount(dir_ + "/out");
}

}  // namespace orvex::bench
