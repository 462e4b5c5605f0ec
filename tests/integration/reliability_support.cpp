/*
 * Supports the reliability tests with run scaling, recorded figures, a scan for sanitizer reports,
 * and control of a real client program on a pseudo-terminal. Starting a client builds its
 * environment, forks it onto the terminal and launches a thread that appends everything it prints
 * to one buffer. Waiting, counting and id parsing all search that buffer under the same mutex,
 * while typing writes to the terminal's master side. Teardown must kill the process before joining
 * the thread, because the thread ends only when its read fails.
 */
#include "tests/integration/reliability_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/testlib/pki.h"

extern char** environ;

namespace orvex::testing {

bool soak() {
  const char* v = std::getenv("ORVEX_SOAK");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool sanitized() {
#ifdef ORVEX_SANITIZED
  return true;
#else
  return false;
#endif
}

int scaled(int shortCount, int sanitizedCount, int longCount) {
  // Soak is tested first, so a soak run of a sanitizer build gets longCount, not sanitizedCount.
  if (soak()) return longCount;
  return sanitized() ? sanitizedCount : shortCount;
}

void recordFigure(const std::string& name, const std::string& text) {
  std::printf("[figure] %s: %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
  const std::string dir = ORVEX_RELIABILITY_DIR;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name + (soak() ? "_soak" : "") + ".txt", std::ios::trunc);
  out << name << ": " << text << "\n";
}

void expectNoSanitizerReports(const std::vector<std::pair<std::string, std::string>>& texts) {
  const char* const marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"};
  for (const auto& [where, text] : texts) {
    for (const char* m : marks) {
      const std::size_t at = text.find(m);
      EXPECT_EQ(at, std::string::npos) << "sanitizer report in " << where << ":\n"
                                       << text.substr(at == std::string::npos ? 0 : at, 4000);
    }
  }
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number starts after the 6 characters of the label; strtol skips the blanks and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

ClientProcess::ClientProcess(const std::string& name, int port) : dir_(Pki::shared().client(name)), port_(port) {}

ClientProcess::~ClientProcess() {
  // The master is closed last, after the join, so the reader never reads a descriptor that is
  // closed or already reused.
  kill();
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

bool ClientProcess::start() {
  Pki& pki = Pki::shared();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited ORVEX_ settings are dropped, so the client sees just the ones added below,
    // whatever the test run itself was given.
    if (std::strncmp(*e, "ORVEX_", 6) != 0) env.emplace_back(*e);
  }
  env.push_back("ORVEX_CLIENT_PASSPHRASE_FILE=" + pki.clientPassphraseFile());
  env.push_back("ORVEX_SHARED_KEY_FILE=" + pki.sharedKeyFile());
  env.push_back("ORVEX_SERVER_HOST=127.0.0.1");
  env.push_back("ORVEX_SERVER_PORT=" + std::to_string(port_));
  env.push_back("ORVEX_CA_FILE=" + dir_ + "/ca.crt");
  env.push_back("ORVEX_TRACE=packets");
  // The test peers speak the keystream modes of the previous version.
  env.push_back("ORVEX_E2E=preferred");
  // These pointers refer into the strings of env, which must not change from here until the exec.
  // Both vectors are filled before the fork because the child may not allocate.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = std::string(ORVEX_BIN_DIR) + "/client";
  char* argv[] = {bin.data(), nullptr};

  termios tio;
  std::memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);
  tio.c_lflag |= ICANON;  // line input, as at a terminal, without echo
  tio.c_iflag |= ICRNL;
  // Output newlines arrive as "\r\n", so a text to wait for that spans a line end must contain
  // both characters.
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_cc[VMIN] = 1;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &tio, nullptr);
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(dir_.c_str()) != 0) _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  master_ = master;
  reader_ = std::thread([this] { reader(); });
  // True means the fork succeeded. A failed chdir or exec shows up only as a child that exits with
  // 127.
  return true;
}

void ClientProcess::reader() {
  char buf[8192];
  for (;;) {
    // The read blocks without the lock, so a silent client doesn't hold up those searching the
    // output.
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EIO once the process and its terminal are gone
    std::lock_guard<std::mutex> hold(lock_);
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ClientProcess::waitForOutput(const std::string& text, int timeoutMs, std::size_t from) {
  return waitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(lock_);
        return out_.size() > from && out_.find(text, from) != std::string::npos;
      },
      timeoutMs);
}

std::size_t ClientProcess::count(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
  return n;
}

bool ClientProcess::type(const std::string& text) {
  return master_ >= 0 && ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ClientProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent to it.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void ClientProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

int32_t ClientProcess::id() {
  static const char kMark[] = "SUCCESS wih client ID = ";
  std::lock_guard<std::mutex> hold(lock_);
  const std::size_t at = out_.find(kMark);
  if (at == std::string::npos) return 0;
  return static_cast<int32_t>(std::strtol(out_.c_str() + at + sizeof kMark - 1, nullptr, 10));
}

std::string ClientProcess::output() {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

}  // namespace orvex::testing
