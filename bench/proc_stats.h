// Readings of another process from /proc: its CPU time, its resident set,
// its thread count and the TCP port it listens on. Used to measure the
// server and the baseline from the outside, the same way for both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace orvex::bench {

// cpuSeconds: user + system time of the whole process (all threads), from
// /proc/PID/stat. Resolution is one clock tick (usually 10 ms).
std::optional<double> cpuSeconds(pid_t pid);

// residentKiB: VmRSS from /proc/PID/status.
std::optional<long> residentKiB(pid_t pid);

// threadCount: Threads from /proc/PID/status.
std::optional<long> threadCount(pid_t pid);

// IoCalls: the read-like and write-like system calls a process has made
// (syscr and syscw of /proc/PID/io, all its threads, living and ended).
struct IoCalls {
  unsigned long long reads = 0;
  unsigned long long writes = 0;
};
std::optional<IoCalls> ioCalls(pid_t pid);

// voluntarySwitches: the sum over the process's threads of the times each
// gave up its CPU to wait (voluntary_ctxt_switches in /proc/PID/task/*/status):
// a poll, futex or read that blocked. Waits that found their event already
// there are not counted; a thread that ended takes its count with it.
std::optional<unsigned long long> voluntarySwitches(pid_t pid);

// listeningPort: the TCP port of a socket in state LISTEN that the process
// holds, or nothing while it has none. The bench starts a program on port 0
// and reads the port back here, so that no fixed or guessed port is used.
std::optional<int> listeningPort(pid_t pid);

}  // namespace orvex::bench
