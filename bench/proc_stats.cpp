/*
 * Takes readings of a process from the text files under /proc, opening them anew on each call and
 * keeping no state between calls. Figures on labelled lines go through one prefix search, while
 * the CPU time is picked by position from a single line. The port is found by joining two sources:
 * the socket inodes behind the process's descriptors and the kernel's TCP tables. A reading that
 * can't be had comes back as an empty optional, so callers must check before using it.
 */
#include "bench/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orvex::bench {

namespace {

// The match is anchored at the line start and includes the colon, so voluntary_ctxt_switches does
// not pick up the nonvoluntary_ctxt_switches line. strtol skips the blanks after the colon and
// stops at a unit such as kB.
std::optional<long> fieldOf(const std::string& file, const char* name) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const std::string prefix = std::string(name) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return std::nullopt;
}

std::optional<long> statusField(pid_t pid, const char* name) {
  return fieldOf("/proc/" + std::to_string(pid) + "/status", name);
}

// socketInodes: the inodes of the sockets among the process's descriptors.
std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char target[128];
    const std::string path = dir + "/" + e->d_name;
    // readlink writes no terminator, hence the byte kept free for it. The entries . and .. are not
    // links, so they fail here and are skipped.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) == 0) out.insert(std::strtoul(target + 8, nullptr, 10));
  }
  closedir(d);
  return out;
}

}  // namespace

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!in || !std::getline(in, all)) return std::nullopt;
  // The command name may hold blanks and parentheses; fields after it are
  // counted from the last ')'. utime and stime are fields 14 and 15.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first word read is field 3 and i below
  // equals the field's number.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks per second, utime 150 and stime 50 give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<long> residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

std::optional<long> threadCount(pid_t pid) { return statusField(pid, "Threads"); }

std::optional<IoCalls> ioCalls(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/io";
  const auto r = fieldOf(file, "syscr");
  const auto w = fieldOf(file, "syscw");
  if (!r || !w) return std::nullopt;
  return IoCalls{static_cast<unsigned long long>(*r), static_cast<unsigned long long>(*w)};
}

std::optional<unsigned long long> voluntarySwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  unsigned long long total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const auto n = fieldOf(dir + "/" + e->d_name + "/status", "voluntary_ctxt_switches");
    // A thread may end between the listing and this read; it then adds nothing and the sum goes
    // on.
    if (n) total += static_cast<unsigned long long>(*n);
  }
  closedir(d);
  return total;
}

std::optional<int> listeningPort(pid_t pid) {
  const std::set<unsigned long> inodes = socketInodes(pid);
  if (inodes.empty()) return std::nullopt;
  // The process's own view of the network namespace.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A") continue;  // LISTEN
      // The table covers the whole network namespace, so the inode tells this process's listeners
      // from others.
      if (inodes.count(std::strtoul(inode.c_str(), nullptr, 10)) == 0) continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // Address and port are in hex: 0100007F:1F90 gives 8080. The first match wins, tcp before
      // tcp6.
      return static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    }
  }
  return std::nullopt;
}

}  // namespace orvex::bench
