/*
 * Sleeps in poll until a SIGHUP, a control request or the next periodic pass is due, then handles
 * it in the same loop. A reload builds the new context first and installs it only if that
 * succeeded, then closes revoked connections and refreshes CRL warnings and metrics without
 * waiting for the next pass. lastWarned_ and metricsFailing_ carry over from pass to pass without
 * a lock, so once the loop runs, the methods that touch them belong on its thread.
 */
#include "server/housekeeping_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"
#include "server/ops/notify.h"
#include "server/ops/status_report.h"
#include "server/serving/thread_start.h"
#include "server/ssl_server.h"

namespace orvex {

// While blocked, a SIGHUP stays pending instead of ending the process, its default action, until
// run reads it from the signalfd.
void blockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool ServiceThread::start() {
  std::unique_ptr<ThreadBody> body = makeThreadBody([this] { run(); });
  return startDetachedThread(body, 0) == 0;
}

void ServiceThread::report(Priority priority, const std::string& line) {
  srv_.writeLog(line);
  journalLine(priority, line);
}

bool ServiceThread::openControl(const std::string& path, std::string& error) { return control_.open(path, error); }

std::string ServiceThread::control(const std::string& command) {
  if (command == "status") return "OK\n" + formatStatus(statusLine(), srv_.statusEntries());
  if (command == "reload") {
    std::string reason;
    if (reload(&reason)) return "OK\n";
    return "FAILED " + reason + "; the TLS configuration in use stays\n";
  }
  return "FAILED unknown command (status, reload)\n";
}

void ServiceThread::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // SIGHUP is blocked in every thread, so it waits for this descriptor.
  UniqueFd hangups(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  using Clock = std::chrono::steady_clock;
  // Already due, so the first pass runs at once rather than after kMetricsInterval.
  auto next = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= next) {
      checkCrls(nowSeconds());
      writeMetrics();
      notifyStatus(statusLine());
      // Counted from the start of this pass, not from the old deadline, so a long delay is
      // followed by one pass and not by several in a row.
      next = now + kMetricsInterval;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    pollfd fds[2] = {{hangups.get(), POLLIN, 0}, {control_.fd(), POLLIN, 0}};
    // The cast drops the fraction of a millisecond, so one is added: with 14999.6 ms left poll
    // waits 15000, not 14999, and does not wake just short of the deadline. A deadline already
    // passed gives 0, which only looks at the descriptors.
    const int n = ::poll(fds, 2, wait.count() > 0 ? static_cast<int>(wait.count()) + 1 : 0);
    // A time-out or an interrupted poll; the top of the loop decides whether a pass is due.
    if (n <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      // Reads until the descriptor is empty; it is non-blocking, so the last read fails instead of
      // holding up the loop.
      while (::read(hangups.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) reload();
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      control_.serveOne([this](const std::string& command) { return control(command); });
    }
  }
}

std::string ServiceThread::statusLine() {
  const int32_t calls = srv_.callCounts().active;
  std::string s;
  appendf(s, "Listening on port %d; %lld clients connected, %d calls", srv_.listeningPort(),
          static_cast<long long>(srv_.connectedClients()), calls);
  if (const ClusterNode* node = srv_.clusterNode()) s += "; " + clusterLine(node->view());
  return s;
}

// Both outcomes end in notifyReady, the failed one too, because the server goes on serving with
// the old context after notifyReloading.
bool ServiceThread::reload(std::string* reason) {
  notifyReloading();
  srv_.writeLog("Reload: SIGHUP received, loading the TLS configuration\n");
  // The pass phrase is read again, as it was at start: the key file may
  // have been replaced by one under the same pass phrase.
  Setting pass = readSetting("ORVEX_SERVER_PASSPHRASE");
  TlsBuild built;
  if (pass.status == SettingStatus::kFileError) {
    built.reason = "ORVEX_SERVER_PASSPHRASE_FILE cannot be read";
  } else {
    built = buildServerContext(srv_.serverConfig(), pass.value);
  }
  wipeString(pass.value);
  if (!built.ctx) {
    ++srv_.counters().reloadsFailed;
    report(Priority::kError, "Reload failed: " + built.reason + "; the TLS configuration in use stays\n");
    srv_.writeLog(built.tlsErrors);
    notifyReady("Reload failed: " + built.reason + "; " + statusLine());
    if (reason != nullptr) *reason = built.reason;
    return false;
  }
  for (const std::string& w : built.facts.warnings) report(Priority::kWarning, w + "\n");
  // Taken before built is moved from; closeRevoked below needs the list.
  const std::shared_ptr<const RevocationList> crls = built.facts.crls;
  // Installed before the revoked connections are closed, so a client that reconnects at once meets
  // the new context.
  srv_.installContext(std::move(built));
  ++srv_.counters().reloadsSucceeded;
  report(Priority::kNotice, "Reload: the new TLS configuration is in use for new connections\n");
  for (const std::string& line : srv_.closeRevoked(*crls)) {
    ++srv_.counters().revokedConnectionsClosed;
    report(Priority::kNotice, line);
  }
  checkCrls(nowSeconds());
  writeMetrics();
  notifyReady(statusLine());
  return true;
}

void ServiceThread::checkCrls(int64_t now) {
  const TlsFacts facts = srv_.tlsFacts();
  if (!facts.crls) return;
  for (const CrlFacts& crl : facts.crls->facts()) {
    // A renewed CRL has another nextUpdate and so another key: its warnings start afresh, with 0
    // as the time of the last one.
    const std::string key = crl.issuer + "@" + std::to_string(crl.nextUpdate);
    const auto it = lastWarned_.find(key);
    const CrlNotice n = crlNotice(crl, now, it == lastWarned_.end() ? 0 : it->second);
    if (!n.due) continue;
    lastWarned_[key] = now;
    report(n.expired ? Priority::kError : Priority::kWarning, n.text);
  }
}

void ServiceThread::writeMetrics() {
  const std::string& metricsFile = srv_.serverConfig().metricsFile;
  if (metricsFile.empty()) return;
  MetricsGauges g;
  g.clientsConnected = srv_.connectedClients();
  const SSLServer::CallCounts calls = srv_.callCounts();
  g.callsActive = calls.active;
  g.callsEnded = calls.ended;
  g.conferencesActive = calls.conferencesActive;
  g.conferencesEnded = calls.conferencesEnded;
  const TlsFacts facts = srv_.tlsFacts();
  if (!facts.chain.empty()) g.certificateNotAfter = facts.chain.front().notAfter;
  if (facts.crls && !facts.crls->empty()) {
    g.hasCrl = true;
    for (const CrlFacts& crl : facts.crls->facts()) {
      // Keeps the earliest nextUpdate, with 0 meaning none: values 0, 500 and 300 leave 300.
      if (crl.nextUpdate != 0 && (g.crlNextUpdate == 0 || crl.nextUpdate < g.crlNextUpdate)) {
        g.crlNextUpdate = crl.nextUpdate;
      }
    }
    // Stays true after the CRL has expired, not just in the time before.
    g.crlExpiring = g.crlNextUpdate != 0 && nowSeconds() >= g.crlNextUpdate - kCrlWarnAhead;
  }
  if (const ClusterNode* node = srv_.clusterNode()) {
    const ClusterView v = node->view();
    g.clustered = true;
    g.natsConnected = v.connected;
    // The peers do not include this node, hence the one added: two peers give 3. While they are
    // unknown the gauge is 0.
    g.clusterNodes = v.peersKnown ? static_cast<int64_t>(v.peers.size()) + 1 : 0;
    g.clusterClients = v.clients;
    g.nodeMessagesDropped = static_cast<int64_t>(v.dropped);
  }
  std::string error;
  const bool ok = writeMetricsFile(metricsFile, formatMetrics(srv_.counters(), g), error);
  // Said once when it starts failing and once when it works again.
  if (!ok && !metricsFailing_) report(Priority::kError, "Metrics: " + error + "\n");
  if (ok && metricsFailing_) report(Priority::kNotice, "Metrics: written again\n");
  metricsFailing_ = !ok;
}

}  // namespace orvex
