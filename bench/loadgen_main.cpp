// orvex_loadgen: the bench's load generator. One subcommand per kind of load;
// each prints its figures as "key value" lines on stdout for run-bench.sh
// and exits 0 when every packet arrived complete, once and in order, 1 when
// the run lost or corrupted anything or could not be set up, 2 on bad usage.
//
//   orvex_loadgen port  --pid PID [--timeout S]
//   orvex_loadgen relay --target server|baseline --port P [--pid PID] --pairs K
//                       [--rate R] [--window W] [--warmup S] [--measure S] [--workers N]
//                       [--drain S] [--syscall-window S]
//   orvex_loadgen setup --target T --port P [--connections N] [--registering M]
//   orvex_loadgen logins --target T --port P [--pid PID] [--clients N] [--warmup S] [--measure S]
//   orvex_loadgen idle  --target T --port P --pid PID [--clients N] [--registering M]
//                       [--settle S]
//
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

double percentileUs(std::vector<uint64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;
}

void printTimes(const char* prefix, const std::vector<uint64_t>& ns) {
  std::printf("%s_p50_us %.1f\n", prefix, percentileUs(ns, 0.50));
  std::printf("%s_p99_us %.1f\n", prefix, percentileUs(ns, 0.99));
  std::printf("%s_max_us %.1f\n", prefix, percentileUs(ns, 1.0));
  std::printf("%s_samples %zu\n", prefix, ns.size());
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Args args;
  if (argc < 2 || !parseArgs(argc, argv, args)) {
    std::fprintf(stderr, "usage: orvex_loadgen port|relay|setup|logins|idle --option value ...\n");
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
  if (rc == 2) std::fprintf(stderr, "orvex_loadgen: bad command or options\n");
  std::fflush(stdout);
  return rc;
}
