// orvex_loadgen: the bench's load generator. One subcommand per kind of load;
// each prints its figures as "key value" lines on stdout for run-bench.sh
// and exits 0 when every packet arrived complete, once and in order, 1 when
// the run lost or corrupted anything or could not be set up, 2 on bad usage.
//
//   orvex_loadgen port  --pid PID [--timeout S]
//   orvex_loadgen relay --target server|baseline --port P [--pid PID] --pairs K
//                       [--rate R] [--window W] [--warmup S] [--measure S] [--workers N]
//                       [--drain S] [--syscall-window S] [--peer-port P2]
//                       [--cpu-of NAME:PID,NAME:PID...]
//   orvex_loadgen setup --target T --port P [--connections N] [--registering M]
//   orvex_loadgen logins --target T --port P [--pid PID] [--clients N] [--warmup S] [--measure S]
//   orvex_loadgen idle  --target T --port P --pid PID [--clients N] [--registering M]
//                       [--settle S]
//   orvex_loadgen spread --ports P1,P2,... [--clients N] [--threads N] [--list-timeout S]
//
// relay --peer-port: the second end of every pair on that port (another node
// of a cluster); --cpu-of: the CPU per packet of those processes as well, as
// cpu_us_per_packet_NAME. spread: logins over the nodes of a cluster, each
// node's user list checked (spread_load.h).
// TLS files: --cert (client.crt), --key (clientkey.pem); the key's pass
// phrase from ORVEX_CLIENT_PASSPHRASE(_FILE), the CA from ORVEX_CA_FILE
// (ca.crt). Connections go to 127.0.0.1 only.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_tls.h"
#include "bench/proc_stats.h"
#include "bench/relay_load.h"
#include "bench/setup_load.h"
#include "bench/spread_load.h"
#include "bench/times.h"
#include "protocol/settings.h"
#include "protocol/tls_policy.h"

namespace {

using namespace orvex::bench;

using Args = std::map<std::string, std::string>;

bool parseArgs(int argc, char** argv, Args& out) {
  for (int i = 2; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) return false;
    out[argv[i] + 2] = argv[i + 1];
  }
  return true;
}

std::string get(const Args& a, const char* k, const char* def) {
  const auto it = a.find(k);
  return it == a.end() ? def : it->second;
}
double getD(const Args& a, const char* k, double def) {
  const auto it = a.find(k);
  return it == a.end() ? def : std::strtod(it->second.c_str(), nullptr);
}
long getL(const Args& a, const char* k, long def) {
  const auto it = a.find(k);
  return it == a.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
}

// printSyscalls: the target's system calls per relayed packet. perf's exact
// count where it ran; else the /proc estimate (read-like and write-like
// calls plus the waits that blocked), which leaves out polls that did not
// block and other calls, so it is a floor.
void printSyscalls(const RelayResult& r) {
  if (r.windowPackets == 0) return;
  const double packets = static_cast<double>(r.windowPackets);
  std::optional<double> procEstimate;
  if (r.ioCalls >= 0 && r.waits >= 0) {
    std::printf("io_calls_per_packet %.3f\n", r.ioCalls / packets);
    std::printf("waits_per_packet %.3f\n", r.waits / packets);
    procEstimate = (r.ioCalls + r.waits) / packets;
    std::printf("proc_syscalls_per_packet %.3f\n", *procEstimate);
  }
  if (r.perfSyscalls >= 0 && r.perfPackets > 0) {
    const double perf = r.perfSyscalls / static_cast<double>(r.perfPackets);
    std::printf("perf_syscalls_per_packet %.3f\n", perf);
    std::printf("syscalls_per_packet %.3f\n", perf);
    std::printf("syscalls_method perf\n");
  } else if (procEstimate) {
    std::printf("syscalls_per_packet %.3f\n", *procEstimate);
    std::printf("syscalls_method proc\n");
  }
}

// parseInts: "1,2,3" into numbers; false for anything else.
bool parseInts(const std::string& s, std::vector<long>& out) {
  const char* p = s.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v <= 0) return false;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out.empty();
}

// parseCpuOf: "NAME:PID,NAME:PID" into names and pids.
bool parseCpuOf(const std::string& s, std::vector<std::string>& names, std::vector<pid_t>& pids) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    const std::string item = s.substr(at, comma - at);
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    const long pid = std::strtol(item.c_str() + colon + 1, &end, 10);
    if (pid <= 0 || *end != '\0') return false;
    names.push_back(item.substr(0, colon));
    pids.push_back(static_cast<pid_t>(pid));
    at = comma + 1;
  }
  return !names.empty();
}

bool parseTarget(const Args& a, Target& t) {
  const std::string s = get(a, "target", "");
  if (s == "server")
    t = Target::kServer;
  else if (s == "baseline")
    t = Target::kBaseline;
  else
    return false;
  return true;
}

orvex::SslCtxPtr clientContext(const Args& a) {
  ClientTlsFiles files;
  files.certFile = get(a, "cert", "client.crt");
  files.keyFile = get(a, "key", "clientkey.pem");
  const orvex::Setting ca = orvex::readSetting("ORVEX_CA_FILE");
  files.caFile = ca.status == orvex::SettingStatus::kOk ? ca.value : "ca.crt";
  orvex::Setting pass = orvex::readSetting("ORVEX_CLIENT_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "loadgen: ORVEX_CLIENT_PASSPHRASE_FILE cannot be read\n");
    return nullptr;
  }
  files.passphrase = pass.value;
  orvex::wipeString(pass.value);
  return makeClientContext(files);
}

int cmdPort(const Args& a) {
  const pid_t pid = static_cast<pid_t>(getL(a, "pid", 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(getD(a, "timeout", 20));
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto port = listeningPort(pid)) {
      std::printf("%d\n", *port);
      return 0;
    }
    if (kill(pid, 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "loadgen: process %d is not listening\n", static_cast<int>(pid));
  return 1;
}

int cmdRelay(const Args& a) {
  RelayConfig cfg;
  if (!parseTarget(a, cfg.target)) return 2;
  cfg.port = static_cast<int>(getL(a, "port", 0));
  cfg.targetPid = static_cast<pid_t>(getL(a, "pid", 0));
  cfg.pairs = static_cast<int>(getL(a, "pairs", 1));
  cfg.workers = static_cast<int>(getL(a, "workers", 2));
  cfg.rate = getD(a, "rate", 0);
  cfg.window = static_cast<int>(getL(a, "window", 64));
  cfg.warmupS = getD(a, "warmup", 0.5);
  cfg.measureS = getD(a, "measure", 3);
  cfg.drainS = getD(a, "drain", 10);
  cfg.syscallWindowS = getD(a, "syscall-window", 0);
  cfg.peerPort = static_cast<int>(getL(a, "peer-port", 0));
  std::vector<std::string> cpuNames;
  if (a.count("cpu-of") != 0 && !parseCpuOf(a.at("cpu-of"), cpuNames, cfg.alsoSampled)) return 2;
  auto ctx = clientContext(a);
  if (!ctx) return 1;
  const RelayResult r = runRelay(ctx.get(), cfg);
  std::printf("sent %llu\n", static_cast<unsigned long long>(r.sent));
  std::printf("delivered %llu\n", static_cast<unsigned long long>(r.delivered));
  std::printf("lost %llu\n", static_cast<unsigned long long>(r.lost()));
  std::printf("corrupt %llu\n", static_cast<unsigned long long>(r.corrupt));
  std::printf("duplicate %llu\n", static_cast<unsigned long long>(r.duplicate));
  std::printf("out_of_order %llu\n", static_cast<unsigned long long>(r.gaps));
  std::printf("intact %d\n", r.intact() ? 1 : 0);
  const double pps = r.windowS > 0 ? static_cast<double>(r.windowPackets) / r.windowS : 0;
  std::printf("pps %.0f\n", pps);
  if (r.cpuS >= 0 && r.windowPackets > 0) {
    std::printf("cpu_s %.2f\n", r.cpuS);
    std::printf("cpu_us_per_packet %.2f\n", r.cpuS * 1e6 / static_cast<double>(r.windowPackets));
  }
  for (std::size_t i = 0; i < r.alsoCpuS.size() && r.windowPackets > 0; ++i) {
    if (r.alsoCpuS[i] < 0) continue;
    std::printf("cpu_us_per_packet_%s %.2f\n", cpuNames[i].c_str(),
                r.alsoCpuS[i] * 1e6 / static_cast<double>(r.windowPackets));
  }
  printSyscalls(r);
  printTimes("latency", r.latencyNs);
  if (!r.intact()) std::fprintf(stderr, "loadgen: relay run FAILED its completeness check\n");
  return r.intact() ? 0 : 1;
}

int cmdSetup(const Args& a) {
  SetupConfig cfg;
  if (!parseTarget(a, cfg.target)) return 2;
  cfg.port = static_cast<int>(getL(a, "port", 0));
  cfg.connections = static_cast<int>(getL(a, "connections", 200));
  cfg.registering = static_cast<int>(getL(a, "registering", 98));
  auto ctx = clientContext(a);
  if (!ctx) return 1;
  const SetupResult r = runSetup(ctx.get(), cfg);
  std::printf("intact %d\n", r.ok ? 1 : 0);
  printTimes("setup", r.setupNs);
  printTimes("handshake", r.handshakeNs);
  printTimes("greeting", r.greetingNs);
  return r.ok ? 0 : 1;
}

int cmdLogins(const Args& a) {
  LoginConfig cfg;
  if (!parseTarget(a, cfg.target)) return 2;
  cfg.port = static_cast<int>(getL(a, "port", 0));
  cfg.targetPid = static_cast<pid_t>(getL(a, "pid", 0));
  cfg.clients = static_cast<int>(getL(a, "clients", 64));
  cfg.warmupS = getD(a, "warmup", 0.5);
  cfg.measureS = getD(a, "measure", 3);
  if (cfg.clients < 1) return 2;
  auto ctx = clientContext(a);
  if (!ctx) return 1;
  const LoginResult r = runLogins(ctx.get(), cfg);
  std::printf("intact %d\n", r.ok ? 1 : 0);
  std::printf("logins %llu\n", static_cast<unsigned long long>(r.logins));
  std::printf("failures %llu\n", static_cast<unsigned long long>(r.failures));
  std::printf("logins_per_s %.0f\n", r.windowS > 0 ? static_cast<double>(r.logins) / r.windowS : 0);
  if (r.cpuS >= 0 && r.logins > 0) {
    std::printf("cpu_us_per_login %.1f\n", r.cpuS * 1e6 / static_cast<double>(r.logins));
  }
  printTimes("login", r.loginNs);
  if (!r.ok) std::fprintf(stderr, "loadgen: %llu logins failed\n", static_cast<unsigned long long>(r.failures));
  return r.ok ? 0 : 1;
}

int cmdIdle(const Args& a) {
  IdleConfig cfg;
  if (!parseTarget(a, cfg.target)) return 2;
  cfg.port = static_cast<int>(getL(a, "port", 0));
  cfg.targetPid = static_cast<pid_t>(getL(a, "pid", 0));
  cfg.clients = static_cast<int>(getL(a, "clients", 98));
  cfg.registering = static_cast<int>(getL(a, "registering", cfg.clients));
  cfg.settleS = getD(a, "settle", 1.0);
  auto ctx = clientContext(a);
  if (!ctx) return 1;
  const IdleResult r = runIdle(ctx.get(), cfg);
  std::printf("intact %d\n", r.ok ? 1 : 0);
  std::printf("rss_empty_kib %ld\n", r.emptyKiB);
  std::printf("rss_loaded_kib %ld\n", r.loadedKiB);
  std::printf("threads_loaded %ld\n", r.threadsLoaded);
  std::printf("kib_per_client %.1f\n", r.perClientKiB);
  return r.ok ? 0 : 1;
}

int cmdSpread(const Args& a) {
  SpreadConfig cfg;
  std::vector<long> ports;
  if (!parseInts(get(a, "ports", ""), ports)) return 2;
  for (const long p : ports) cfg.ports.push_back(static_cast<int>(p));
  cfg.clients = static_cast<int>(getL(a, "clients", 1000));
  cfg.threads = static_cast<int>(getL(a, "threads", 8));
  cfg.listTimeoutMs = static_cast<int>(getD(a, "list-timeout", 30) * 1000);
  if (cfg.clients < static_cast<int>(cfg.ports.size()) || cfg.threads < 1) return 2;
  auto ctx = clientContext(a);
  if (!ctx) return 1;
  const SpreadResult r = runSpread(ctx.get(), cfg);
  std::printf("intact %d\n", r.ok ? 1 : 0);
  std::printf("clients %d\n", cfg.clients);
  std::printf("registered %d\n", r.registered);
  std::printf("failures %d\n", r.failures);
  std::printf("unique_ids %d\n", r.uniqueIds);
  std::printf("logins_s %.3f\n", r.loginsS);
  printTimes("login", r.loginNs);
  // least_listed: the shortest of the lists, a list that was not exactly
  // every other id counting as 0; what figure 12 compares with clients - 1.
  int least = r.listed.empty() ? 0 : cfg.clients;
  for (std::size_t n = 0; n < r.listed.size(); ++n) {
    std::printf("node%zu_listed %d\n", n + 1, r.listed[n]);
    least = std::min(least, r.complete[n] ? r.listed[n] : 0);
  }
  std::printf("least_listed %d\n", least);
  if (r.listsS >= 0) std::printf("lists_ms %.1f\n", r.listsS * 1000);
  if (!r.ok) std::fprintf(stderr, "loadgen: the spread logins FAILED their check\n");
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Args args;
  if (argc < 2 || !parseArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: orvex_loadgen port|relay|setup|logins|idle|spread --option value ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "port")
    rc = cmdPort(args);
  else if (cmd == "relay")
    rc = cmdRelay(args);
  else if (cmd == "setup")
    rc = cmdSetup(args);
  else if (cmd == "logins")
    rc = cmdLogins(args);
  else if (cmd == "idle")
    rc = cmdIdle(args);
  else if (cmd == "spread")
    rc = cmdSpread(args);
  if (rc == 2) std::fprintf(stderr, "orvex_loadgen: bad command or options\n");
  std::fflush(stdout);
  return rc;
}
