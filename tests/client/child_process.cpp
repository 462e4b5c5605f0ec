/*
 * Forks programs for tests, talks to them over pipes or a pseudo-terminal, then waits for them or
 * kills them. Each way of starting one builds the argument and environment arrays first, forks,
 * wires descriptors 0 to 2 in the child and execs; a child whose chdir or exec fails exits with
 * 127. A pid must be reaped only once, since its number may then go to another process; reaped_
 * keeps that rule in the two classes. The terminal's output is gathered by a reader thread, and
 * lock_ guards the text it shares with callers.
 */
#include "tests/client/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/testlib/server_process.h"

extern char** environ;

namespace orvex::testing {

namespace {

// Argument and environment arrays, built before fork: the child only calls
// async-signal-safe functions until it execs.
struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// storage holds the path and arguments first, then the environment, and argc marks where the two
// meet: path /bin/x with the one argument a gives argc 2, so argv is entries 0 and 1 and envp
// starts at entry 2.
void buildExecArgs(const ChildCommand& command, ExecArgs& a) {
  a.storage.push_back(command.path);
  for (const std::string& arg : command.args) a.storage.push_back(arg);
  const std::size_t argc = a.storage.size();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORVEX_", 6) == 0) continue;
    a.storage.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env) a.storage.push_back(name + "=" + value);
  // Pointers are taken only after the last push_back: growing the vector moves the strings, and a
  // short string keeps its characters inside the object, so earlier addresses would dangle.
  for (std::size_t i = 0; i < argc; ++i) a.argv.push_back(&a.storage[i][0]);
  a.argv.push_back(nullptr);
  for (std::size_t i = argc; i < a.storage.size(); ++i) a.envp.push_back(&a.storage[i][0]);
  a.envp.push_back(nullptr);
}

int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// reapWithin: true once pid has ended within timeoutMs and is reaped; status
// gets its exit status (-1 when a signal ended it).
bool reapWithin(pid_t pid, int timeoutMs, int* status) {
  int st = 0;
  // The test on pid is needed because waitpid(-1) waits for any child, and its error result -1
  // would compare equal to pid. On false, status is left as it was.
  if (pid < 0 || !waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeoutMs)) {
    return false;
  }
  *status = exitStatusOf(st);
  return true;
}

// endChild: SIGTERM, then SIGKILL if it does not go, then reaps it.
void endChild(pid_t pid) {
  kill(pid, SIGTERM);
  int st;
  const bool gone = waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 3000);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
}

}  // namespace

ChildResult runToEnd(const ChildCommand& command, int timeoutMs) {
  ChildResult r;
  ExecArgs a;
  buildExecArgs(command, a);
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the spare pipe ends out of the program, where a stray write end would hold
  // back end of file. dup2 clears the flag on its copies, so descriptors 1 and 2 survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(127);
    execve(a.argv[0], a.argv.data(), a.envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are read in one loop, because a child blocked on a full stderr pipe would never
  // finish its stdout. A poll that times out or is interrupted goes back to the deadline check;
  // less than 1 ms left truncates to 0 and ends the loop.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  // With both pipes at end of file the child has up to 5000 ms to exit, even past timeoutMs; if
  // time ran out with a pipe still open, it gets no such grace.
  const bool ended = waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, open == 0 ? 5000 : 0);
  if (!ended) {
    endChild(pid);
    return r;
  }
  // exited says only that endChild was not needed: a child that a signal from elsewhere ended has
  // exited true and status -1.
  r.exited = true;
  r.status = exitStatusOf(st);
  return r;
}

PtyProcess::~PtyProcess() { stop(); }

bool PtyProcess::start(const ChildCommand& command) {
  ExecArgs a;
  buildExecArgs(command, a);
  int master = -1;
  const char* errPath = command.stderrPath.empty() ? nullptr : command.stderrPath.c_str();
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return false;
  if (pid == 0) {
    termios t;
    if (tcgetattr(0, &t) == 0) {
      // Without echo, typed text does not come back in output(), where count would take it for the
      // program's own.
      t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      tcsetattr(0, TCSANOW, &t);
    }
    if (errPath != nullptr) {
      const int err = open(errPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err < 0) _exit(127);
      dup2(err, 2);
      close(err);
    }
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(127);
    execve(a.argv[0], a.argv.data(), a.envp.data());
    _exit(127);
  }
  pid_ = pid;
  master_ = master;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // The thread reads without waiting for a caller, so the program does not block on a full
  // terminal buffer. Call start once per object: assigning over a joinable thread ends the
  // process.
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

void PtyProcess::readLoop() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> hold(lock_);
      output_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO once the program has closed its side of the terminal.
    return;
  }
}

std::string PtyProcess::output() const {
  std::lock_guard<std::mutex> hold(lock_);
  return output_;
}

std::size_t PtyProcess::count(const std::string& needle) const {
  const std::string t = output();
  std::size_t n = 0;
  // Stepping by one counts overlapping matches: aa is found twice in aaa.
  for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

bool PtyProcess::waitFor(const std::string& needle, int timeoutMs, std::size_t times) const {
  return waitUntil([&] { return count(needle) >= times; }, timeoutMs);
}

bool PtyProcess::type(const std::string& text) {
  if (master_ < 0) return false;
  return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool PtyProcess::endInput() {
  const char eof = 0x04;  // VEOF of a fresh terminal
  return master_ >= 0 && write(master_, &eof, 1) == 1;
}

bool PtyProcess::waitExit(int timeoutMs, int* status) {
  if (!reaped_) {
    if (!reapWithin(pid_, timeoutMs, &status_)) return false;
    reaped_ = true;
    // The program's last lines may still sit in the terminal: the reader
    // drains them and ends at EIO, so output() is complete once we return.
    if (reader_.joinable()) reader_.join();
  }
  if (status != nullptr) *status = status_;
  return true;
}

// The order matters: ending the child makes the reader's read fail, the join waits for that, and
// only then is the descriptor closed, so no read can hit a reused number.
void PtyProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    endChild(pid_);
    reaped_ = true;
  }
  if (master_ >= 0) {
    // Closing the terminal ends the reader's read with an error.
    const int m = master_;
    if (reader_.joinable()) {
      // The reader returns once the child is gone (EIO); close afterwards.
      reader_.join();
    }
    close(m);
    master_ = -1;
  }
}

PipedProcess::~PipedProcess() {
  endInput();
  stop();
}

void PipedProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    endChild(pid_);
    reaped_ = true;
  }
}

bool PipedProcess::start(const ChildCommand& command, const std::string& outPath) {
  ExecArgs a;
  buildExecArgs(command, a);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(127);
    execve(a.argv[0], a.argv.data(), a.envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out);
  if (pid < 0) {
    close(in[1]);
    return false;
  }
  pid_ = pid;
  input_ = in[1];
  return true;
}

// A write may take only part of text, so done advances by what was accepted. Getting false for a
// reader that is gone needs SIGPIPE ignored in the test process; by default the signal ends it.
bool PipedProcess::feed(const std::string& text) {
  std::size_t done = 0;
  while (input_ >= 0 && done < text.size()) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return input_ >= 0;
}

void PipedProcess::endInput() {
  if (input_ < 0) return;
  close(input_);
  input_ = -1;
}

bool PipedProcess::waitExit(int timeoutMs, int* status) {
  if (!reaped_) {
    if (!reapWithin(pid_, timeoutMs, &status_)) return false;
    reaped_ = true;
  }
  if (status != nullptr) *status = status_;
  return true;
}

}  // namespace orvex::testing
