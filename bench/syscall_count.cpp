#include "bench/syscall_count.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"

extern char** environ;

namespace orvex::bench {

namespace {

// parsePerfOutput: the count before "raw_syscalls:sys_enter" and the number
// before "seconds time elapsed" in perf stat's plain output.
std::optional<SyscallCount> parsePerfOutput(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  SyscallCount c;
  bool haveCount = false;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
      char* end = nullptr;
      const double v = std::strtod(line.c_str(), &end);
      if (end != line.c_str()) {  // "<not counted>" and the like are no count
        c.count = v;
        haveCount = true;
      }
    } else if (line.find("seconds time elapsed") != std::string::npos) {
      c.elapsedS = std::strtod(line.c_str(), nullptr);
    }
  }
  if (!haveCount || c.elapsedS <= 0) return std::nullopt;
  return c;
}

}  // namespace

std::optional<SyscallCount> countSyscalls(pid_t pid, double seconds) {
  char path[] = "/tmp/orvex-perf.XXXXXX";
  UniqueFd out(mkstemp(path));
  if (!out.valid()) return std::nullopt;
  const std::string pidText = std::to_string(pid);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", seconds);
  std::vector<std::string> args = {"perf", "stat", "-e", "raw_syscalls:sys_enter", "-p", pidText,
                                   "-o", path, "--", "sleep", secs};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Plain digits whatever the caller's locale.
  std::vector<std::string> envText = {"LC_ALL=C"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("LC_", 0) != 0 && std::string(*e).rfind("LANG=", 0) != 0) envText.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, "perf", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  std::optional<SyscallCount> result;
  if (rc == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result = parsePerfOutput(path);
  }
  unlink(path);
  return result;
}

}  // namespace orvex::bench
