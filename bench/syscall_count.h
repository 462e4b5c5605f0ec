// System calls of another process, counted exactly by the kernel's
// raw_syscalls:sys_enter tracepoint through `perf stat`, where perf is
// installed and the kernel lets this user attach to the process.
//
// perf starts with its counter disabled and is switched on and off through
// its control FIFOs, each switch acknowledged, so that the caller knows the
// moments between which it counted and can count its own packets between
// the same two moments. Counting slows every system call of the target a
// little, so the relay loads count in a window of their own after the one
// that times the target.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvex::bench {

class SyscallCounter {
 public:
  SyscallCounter() = default;
  // Stops a perf that is still running (by its pid) and removes its files.
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // start: runs perf attached to pid, not yet counting. False when perf is
  // missing or cannot attach (within a few seconds); the caller then goes
  // without the count.
  [[nodiscard]] bool start(pid_t pid);

  // enable / disable: switch the counting on and off; each returns once
  // perf has acknowledged it. False when perf did not.
  [[nodiscard]] bool enable();
  [[nodiscard]] bool disable();

  // finish: ends perf and returns the system calls it counted while
  // enabled, or nothing.
  std::optional<double> finish();

 private:
  bool command(const char* text);
  void stop();

  pid_t perf_ = 0;
  int ctl_ = -1;  // perf's control FIFO, written
  int ack_ = -1;  // its acknowledgements, read
  std::string dir_;
};

}  // namespace orvex::bench
