// System calls of another process, counted exactly by the kernel's
// raw_syscalls:sys_enter tracepoint through `perf stat`, where perf is
// installed and the kernel lets this user attach to the process. Counting
// slows every system call a little, so the relay loads count in a window of
// their own, after the window that times the target.
#pragma once

#include <sys/types.h>

#include <optional>

namespace orvex::bench {

struct SyscallCount {
  double count = 0;     // system calls entered by all the process's threads
  double elapsedS = 0;  // how long perf counted
  double perSecond() const { return elapsedS > 0 ? count / elapsedS : 0; }
};

// countSyscalls: runs `perf stat -e raw_syscalls:sys_enter -p PID` for
// seconds and waits for it. Nothing when perf is missing, is refused, or
// counted nothing.
std::optional<SyscallCount> countSyscalls(pid_t pid, double seconds);

}  // namespace orvex::bench
