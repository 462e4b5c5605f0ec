// ServiceThread: the server's housekeeping, on one thread of its own for
// the life of the process:
//   - SIGHUP: reload. A whole new TLS context (chain, key, client CAs, CRLs)
//     is built and swapped in for new connections; established connections
//     and their calls go on untouched, except those whose certificate the
//     new CRLs revoke, which are closed. A reload that fails keeps the
//     context in use and logs why.
//   - the control socket (ORVEX_CONTROL_SOCKET, server/control_socket.h):
//     "status" lists who is connected (server/ops/status_report.h), "reload"
//     reloads as SIGHUP does and answers with the outcome, so that the
//     service manager's reload command can fail when the reload fails.
//   - every kMetricsInterval: the metrics file (ORVEX_METRICS_FILE), the
//     service manager's status line, and the CRL expiry check, which warns
//     kCrlWarnAhead before a CRL's nextUpdate and every day after that.
//
// SIGHUP is taken with sigtimedwait, so every thread of the process must
// have it blocked: main calls blockReloadSignal before it starts any thread.
// Logging on SIGHUP is not reopened: rotation is journald's or the log
// file's owner's business (copytruncate), and reopening has dropped
// clients in other daemons.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "server/ops/control_socket.h"
#include "server/ops/notify.h"

namespace orvex {

class SSLServer;

constexpr std::chrono::seconds kMetricsInterval{15};

// blockReloadSignal: blocks SIGHUP in the calling thread and so in every
// thread it starts afterwards.
void blockReloadSignal();

class ServiceThread {
 public:
  explicit ServiceThread(SSLServer& srv) : srv_(srv) {}

  // openControl: listens on the control socket path; false with error
  // (the server then does not start). Before start.
  [[nodiscard]] bool openControl(const std::string& path, std::string& error);

  // start: runs the loop above on a detached thread; false if it cannot be
  // started. The object must outlive the process's serving.
  bool start();

  // reload: one reload as SIGHUP triggers it; true when the new context is
  // in use, else false with reason (when given) saying why.
  bool reload(std::string* reason = nullptr);
  // control: the answer to one control command.
  std::string control(const std::string& command);
  // writeMetrics: the metrics file now (nothing without ORVEX_METRICS_FILE).
  void writeMetrics();
  // checkCrls: logs the CRL warnings due at now.
  void checkCrls(int64_t now);
  // statusLine: the service manager's STATUS= text.
  std::string statusLine();

 private:
  void run();
  // report: a line for the log and standard error (the journal).
  void report(Priority priority, const std::string& line);

  SSLServer& srv_;
  ControlSocket control_;
  // When each CRL (issuer and nextUpdate) was last warned about.
  std::map<std::string, int64_t> lastWarned_;
  bool metricsFailing_ = false;
};

}  // namespace orvex
