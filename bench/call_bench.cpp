// orvex_call_bench: what a call costs with the real programs, per mode: two
// client processes of this build through a running server, driven through
// their standard input and output as a person would at the console. For
// each mode it measures
//   - the time from the CALL leaving the caller (its trace of the request,
//     after the console's second of pacing that follows the typed choice) to
//     the first line shown on the callee's screen (the caller's greeting),
//     over several calls, each a fresh handshake or keystream; and
//   - the CPU of both client processes (every thread, /proc/PID/task/*/
//     schedstat) per chat line, for a burst of lines typed at the caller
//     and shown by the callee.
// Modes: "authenticated" (both ends of this version), and "keystream": the
// callee's end-to-end context cannot load (ORVEX_PEER_CA_FILE names no file),
// so it answers as a client of the previous version and the call runs on the
// per-call keystream. Prints "key value" lines; exit status 1 when a step
// did not happen within its time limit.
//
//   orvex_call_bench --client BIN --pki DIR --caller NAME --callee NAME --port PORT
//                    [--calls N] [--lines N]
//
// DIR is a development PKI of scripts/make-pki.sh with clients NAME. Each
// figure has a pair of processes of its own, in the clients' PKI
// directories; every process started here is ended by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/probe.h"

namespace {

using orvex::bench::nowNs;

constexpr int kStepLimitMs = 30000;
const std::string kMenuEnd = "1. List Active Users\n";
const std::string kListEnd = "Select the client to begin connection\n";
const std::string kGreeting = "Hi this is me. Lets begin!";
// Every chat line of the burst: 60 bytes with its newline.
const std::string kLineText = "bench line of the call bench: sixty bytes with its newline.";

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output and error
  std::string seen;
  bool ended = false;  // its output has ended
};

bool start(Child& c, const std::string& program, const std::string& dir, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
  fcntl(c.out, F_SETFL, O_NONBLOCK);
  return true;
}

// pump: reads what the children wrote, waiting up to ms for any of it.
void pump(std::vector<Child*> children, int ms) {
  std::vector<pollfd> fds;
  for (Child* c : children) fds.push_back({c->out, POLLIN, 0});
  if (poll(fds.data(), fds.size(), ms) <= 0) return;
  for (std::size_t i = 0; i < children.size(); ++i) {
    char buf[65536];
    ssize_t n;
    while ((n = read(children[i]->out, buf, sizeof buf)) > 0) children[i]->seen.append(buf, n);
    if (n == 0) children[i]->ended = true;
  }
}

std::size_t count(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// waitFor: true once c has written needle `times` times (both children are
// read meanwhile, so that neither blocks on a full pipe).
bool waitFor(Child& c, Child& other, const std::string& needle, std::size_t times) {
  const uint64_t end = nowNs() + static_cast<uint64_t>(kStepLimitMs) * 1000000;
  while (count(c.seen, needle) < times) {
    if (nowNs() > end || c.ended || other.ended) {
      std::fprintf(stderr, "call bench: no \"%s\" (%zu times) within %d s%s; the end of its output:\n%s\n",
                   needle.c_str(), times, kStepLimitMs / 1000, c.ended || other.ended ? " (a client ended)" : "",
                   c.seen.substr(c.seen.size() > 2000 ? c.seen.size() - 2000 : 0).c_str());
      return false;
    }
    pump({&c, &other}, 5);
  }
  return true;
}

bool type(Child& c, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(c.in, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// cpuNs: the CPU time of every thread of pid, from the scheduler's own
// nanosecond count.
uint64_t cpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// finish: end of input at the menu ends each program; one that does not
// end in time is ended by its pid. Reaped either way.
void finish(Child& c) {
  if (c.pid <= 0) return;
  if (c.in >= 0) close(c.in);
  c.in = -1;
  int status = 0;
  const uint64_t end = nowNs() + 10ULL * 1000000000ULL;
  while (waitpid(c.pid, &status, WNOHANG) == 0) {
    if (nowNs() > end) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      break;
    }
    char buf[65536];
    while (read(c.out, buf, sizeof buf) > 0) {
    }
    usleep(10000);
  }
  close(c.out);
  c.pid = -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

struct Options {
  std::string client, pki, caller = "bench-caller", callee = "bench-callee";
  int port = 0;
  int calls = 5;
  int lines = 2000;
};

struct Figures {
  double setupMs = 0;  // median over the calls
  double setupMaxMs = 0;
  double cpuUsPerLine = 0;
  bool ok = false;
};

// runMode: one caller and one callee in the mode given. timed: the calls
// are timed (with the packet traces on, the default, so that the caller's
// trace of the CALL leaving is seen as it happens); else one call carries
// the burst of lines (traces off, so that the CPU is the chat's own).
Figures runMode(const Options& o, bool authenticated, bool timed) {
  Figures f;
  const std::string clients = o.pki + "/clients/";
  // Each mode starts without pins, so that the keystream mode is not taken
  // for a downgrade of a peer pinned before.
  for (const std::string& n : {o.caller, o.callee}) std::remove((clients + n + "/known_peers").c_str());
  std::vector<std::string> env = {"ORVEX_CLIENT_PASSPHRASE_FILE=" + o.pki + "/secrets/client_passphrase",
                                  "ORVEX_SHARED_KEY_FILE=" + o.pki + "/secrets/shared_key",
                                  "ORVEX_CA_FILE=ca.crt",
                                  "ORVEX_SERVER_HOST=127.0.0.1",
                                  "ORVEX_SERVER_PORT=" + std::to_string(o.port),
                                  timed ? "ORVEX_TRACE=packets" : "ORVEX_TRACE=off",
                                  "ORVEX_E2E=preferred"};
  std::vector<std::string> calleeEnv = env;
  if (!authenticated) calleeEnv.push_back("ORVEX_PEER_CA_FILE=" + o.pki + "/no-peer-ca.crt");
  Child caller, callee;
  if (!start(callee, o.client, clients + o.callee, calleeEnv) || !start(caller, o.client, clients + o.caller, env)) {
    std::fprintf(stderr, "call bench: cannot start %s\n", o.client.c_str());
    finish(caller);
    finish(callee);
    return f;
  }
  auto fail = [&]() {
    finish(caller);
    finish(callee);
    return f;
  };
  if (!waitFor(caller, callee, kMenuEnd, 1) || !waitFor(callee, caller, kMenuEnd, 1)) return fail();
  const std::regex idOf("([0-9]+) \\(" + o.callee + "\\)\n");
  std::vector<double> setups;
  const int calls = timed ? o.calls : 1;
  for (int i = 0; i < calls; ++i) {
    const std::size_t round = static_cast<std::size_t>(i) + 1;
    if (!type(callee, "1\n") || !waitFor(callee, caller, kListEnd, round)) return fail();
    if (!type(caller, "1\n") || !waitFor(caller, callee, kListEnd, round)) return fail();
    std::smatch m;
    const std::string lastList = caller.seen.substr(caller.seen.rfind("List of Active users:"));
    if (!std::regex_search(lastList, m, idOf)) {
      std::fprintf(stderr, "call bench: %s is not on the caller's list\n", o.callee.c_str());
      return fail();
    }
    const std::string calleeId = m[1].str();
    const std::size_t greetings = count(callee.seen, kGreeting);
    // The console waits its second of pacing after the number is typed;
    // the call begins when the CALL leaves, which the caller traces just
    // before it writes the packet.
    const std::string leaving = "Initiate chat session for dest: " + calleeId + "\n";
    const std::size_t placed = count(caller.seen, leaving);
    if (!type(caller, calleeId + "\n")) return fail();
    if (timed && !waitFor(caller, callee, leaving, placed + 1)) return fail();
    const uint64_t t0 = nowNs();
    if (!waitFor(callee, caller, kGreeting, greetings + 1)) return fail();
    setups.push_back(static_cast<double>(nowNs() - t0) / 1e6);
    if (!waitFor(caller, callee, "In a call with client#", round)) return fail();
    if (!waitFor(callee, caller, "In a call with client#", round)) return fail();
    if (!timed) {
      // The burst: every line typed at once, timed until the callee has shown the last.
      std::string burst;
      for (int l = 0; l < o.lines; ++l) burst += kLineText + "\n";
      const std::size_t shown = count(callee.seen, kLineText);
      const uint64_t c0 = cpuNs(caller.pid) + cpuNs(callee.pid);
      if (!type(caller, burst) || !waitFor(callee, caller, kLineText, shown + static_cast<std::size_t>(o.lines))) {
        return fail();
      }
      const uint64_t c1 = cpuNs(caller.pid) + cpuNs(callee.pid);
      f.cpuUsPerLine = static_cast<double>(c1 - c0) / 1e3 / o.lines;
    }
    if (!type(caller, "/hangup\n") || !waitFor(caller, callee, kMenuEnd, round + 1) ||
        !waitFor(callee, caller, kMenuEnd, round + 1)) {
      return fail();
    }
  }
  const std::string mode =
      authenticated ? "CLIENT::Listener:: keystream: authenticated" : "is not authenticated end to end";
  if (count(caller.seen, mode) < static_cast<std::size_t>(calls)) {
    std::fprintf(stderr, "call bench: the calls did not run in the %s mode\n",
                 authenticated ? "authenticated" : "keystream");
    return fail();
  }
  finish(caller);
  finish(callee);
  f.setupMs = median(setups);
  f.setupMaxMs = *std::max_element(setups.begin(), setups.end());
  f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* v = argv[i + 1];
    if (opt == "--client") {
      // The clients start in their own directories.
      char* full = realpath(v, nullptr);
      o.client = full != nullptr ? full : v;
      std::free(full);
    }
    if (opt == "--pki") o.pki = v;
    if (opt == "--caller") o.caller = v;
    if (opt == "--callee") o.callee = v;
    if (opt == "--port") o.port = std::atoi(v);
    if (opt == "--calls") o.calls = std::max(1, std::atoi(v));
    if (opt == "--lines") o.lines = std::max(1, std::atoi(v));
  }
  if (o.client.empty() || o.pki.empty() || o.port <= 0) {
    std::fprintf(stderr,
                 "usage: orvex_call_bench --client BIN --pki DIR --caller NAME --callee NAME --port PORT "
                 "[--calls N] [--lines N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The keystream mode first: each run begins without pins anyway.
  const Figures ks = runMode(o, false, true);
  const Figures ksLines = runMode(o, false, false);
  const Figures auth = runMode(o, true, true);
  const Figures authLines = runMode(o, true, false);
  if (!ks.ok || !ksLines.ok || !auth.ok || !authLines.ok) return 1;
  std::printf("call_setup_ms_authenticated %.3f\n", auth.setupMs);
  std::printf("call_setup_max_ms_authenticated %.3f\n", auth.setupMaxMs);
  std::printf("call_setup_ms_keystream %.3f\n", ks.setupMs);
  std::printf("call_setup_max_ms_keystream %.3f\n", ks.setupMaxMs);
  std::printf("call_line_cpu_us_authenticated %.3f\n", authLines.cpuUsPerLine);
  std::printf("call_line_cpu_us_keystream %.3f\n", ksLines.cpuUsPerLine);
  std::printf("call_line_added_us %.3f\n", authLines.cpuUsPerLine - ksLines.cpuUsPerLine);
  std::printf("call_calls %d\ncall_lines %d\n", o.calls, o.lines);
  return 0;
}
