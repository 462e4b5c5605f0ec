// Child processes of the client tests: a program run to its end with pipes
// (runToEnd), a program under a pseudo-terminal that a test types into
// and reads from while it runs (PtyProcess), as a user at a terminal would,
// and a program fed through a pipe with its output in a file (PipedProcess),
// for inputs and outputs too large to hold in memory.
// Both start from this process's environment without any ORVEX_ setting,
// then add the ones given. Whatever they start they stop: a process still
// running at the end is ended by its pid and reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::testing {

struct ChildCommand {
  std::string path;                                      // the program
  std::string cwd;                                       // its working directory
  std::vector<std::pair<std::string, std::string>> env;  // settings added
  std::vector<std::string> args = {};                    // its arguments
  // stderrPath: PtyProcess only: standard error appended to this file
  // instead of the terminal (empty: the terminal).
  std::string stderrPath = {};
};

struct ChildResult {
  bool exited = false;  // ended by itself within the time-out
  int status = -1;      // exit status when exited normally, else -1
  std::string out;
  std::string err;
};

// runToEnd: runs command with standard input from /dev/null until it ends or
// timeoutMs passes (then it is killed and exited is false).
ChildResult runToEnd(const ChildCommand& command, int timeoutMs = 20000);

class PtyProcess {
 public:
  PtyProcess() = default;
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // start: forks command under a new pseudo-terminal (echo off, line mode).
  bool start(const ChildCommand& command);
  pid_t pid() const { return pid_; }

  // output: everything the program has written to its terminal so far.
  std::string output() const;
  // waitFor: true once output() holds needle at least `times` times.
  bool waitFor(const std::string& needle, int timeoutMs = 20000, std::size_t times = 1) const;
  // count: occurrences of needle in output().
  std::size_t count(const std::string& needle) const;

  // type: writes text to the terminal, as typed.
  bool type(const std::string& text);
  // endInput: the terminal's end-of-file character (at the start of a line).
  bool endInput();

  // waitExit: true once the program has ended within timeoutMs; status gets
  // its exit status (-1 when it was killed by a signal).
  bool waitExit(int timeoutMs, int* status);

 private:
  void readLoop();
  void stop();

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::string output_;
};

class PipedProcess {
 public:
  PipedProcess() = default;
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // start: forks command with standard input from a pipe and standard
  // output and error appended to the file outPath.
  bool start(const ChildCommand& command, const std::string& outPath);
  pid_t pid() const { return pid_; }

  // feed: writes all of text to the program's input, waiting while the
  // pipe is full; false once the program has stopped reading it.
  bool feed(const std::string& text);
  // endInput: closes the program's input (end of file).
  void endInput();

  // waitExit: as PtyProcess::waitExit.
  bool waitExit(int timeoutMs, int* status);
  // stop: ends the program (by its pid) and reaps it; idempotent.
  void stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace orvex::testing
