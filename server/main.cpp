// orvex-server: the ORVEX rendezvous and relay server.
//
//   orvex-server [--check-config] [PORT]
//
// Reads its certificate chain and key (server.crt and serverkey.pem in the
// working directory unless ORVEX_SERVER_CERT_FILE / ORVEX_SERVER_KEY_FILE
// say otherwise), appends to its log (Log.txt, ORVEX_LOG_FILE), and serves
// until it is stopped from outside. The key's pass phrase comes from
// ORVEX_SERVER_PASSPHRASE or ORVEX_SERVER_PASSPHRASE_FILE (the file wins);
// it is never printed. server/server_config.h lists the other settings;
// ORVEX_MAX_CONNECTIONS and ORVEX_HANDSHAKE_TIMEOUT_MS override the limits of
// server/limits.h.
//
// Threads: main sets up and runs the accept loop; one servlet thread per
// connection; the stdout trace writer; the service thread (reload on SIGHUP,
// metrics, CRL warnings), for which SIGHUP is blocked before any thread
// starts.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "protocol/settings.h"
#include "protocol/trace_writer.h"
#include "server/check_config.h"
#include "server/notify.h"
#include "server/options.h"
#include "server/server_config.h"
#include "server/service_thread.h"
#include "server/ssl_server.h"

namespace {

// positiveSetting: a setting read as a positive decimal number, or fallback.
long positiveSetting(const char* name, long fallback) {
  const orvex::Setting s = orvex::readSetting(name);
  if (s.status != orvex::SettingStatus::kOk) return fallback;
  char* end = nullptr;
  const long v = std::strtol(s.value.c_str(), &end, 10);
  if (end == s.value.c_str() || v <= 0) return fallback;
  return v;
}

// raiseDescriptorLimit: one descriptor per connection; use what the hard
// limit allows.
void raiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  const orvex::ServerCommandLine cmd = orvex::parseServerCommandLine(argc, argv);
  switch (cmd.action) {
    case orvex::ServerAction::kHelp:
      orvex::printServerUsage(stdout);
      return 0;
    case orvex::ServerAction::kVersion:
      orvex::printServerVersion(stdout);
      return 0;
    case orvex::ServerAction::kUsageError:
      orvex::printServerUsage(stderr);
      return orvex::kExitUsage;
    case orvex::ServerAction::kServe:
    case orvex::ServerAction::kCheckConfig:
    default:
      break;
  }
  orvex::ServerConfig config;
  std::string configError;
  if (!orvex::readServerConfig(config, configError)) {
    std::fprintf(stderr, "orvex-server: configuration error: %s\n", configError.c_str());
    return orvex::kExitConfig;
  }
  if (cmd.action == orvex::ServerAction::kCheckConfig) {
    return orvex::checkConfig(config, stdout, stderr);
  }

  // Before any thread exists, so that only the service thread takes it.
  orvex::blockReloadSignal();
  // Three malloc arenas shared by all servlets instead of one per thread:
  // what a handshake frees is reused by the next connection, and the TLS
  // buffers that come and go per record still find an arena free.
  mallopt(M_ARENA_MAX, 3);
  raiseDescriptorLimit();
  // Every servlet traces every packet: one writer keeps them from contending
  // for standard output.
  orvex::startStdoutWriter();

  auto owned = std::make_unique<orvex::SSLServer>(cmd.port, config.logFile);
  // Hand-off: the server lives until the process ends; close_server ends its
  // log and the system reclaims the rest, since servlets may still run.
  orvex::server = owned.release();
  orvex::SSLServer& srv = *orvex::server;
  srv.setport(cmd.port);
  std::atexit(&orvex::close_server);
  srv.config = config;

  orvex::Setting pass = orvex::readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "server: ORVEX_SERVER_PASSPHRASE_FILE cannot be read\n");
  }
  static_cast<void>(srv.setpassword(pass.value.c_str()));
  orvex::wipeString(pass.value);

  srv.maxConnections = static_cast<int>(positiveSetting("ORVEX_MAX_CONNECTIONS", orvex::kMaxConnections));
  srv.handshakeTimeout = std::chrono::milliseconds(
      positiveSetting("ORVEX_HANDSHAKE_TIMEOUT_MS", orvex::kHandshakeTimeout.count()));

  srv.LoadCertificates(config.certFile.c_str(), config.keyFile.c_str());
  static_cast<void>(srv.Open());
  std::signal(SIGPIPE, SIG_IGN);
  // Lives as long as the process; its thread never ends.
  static orvex::ServiceThread service(srv);
  if (!service.start()) {
    std::fprintf(stderr, "Cannot create thread: service thread\n");
    return 1;
  }
  orvex::notifyReady(service.statusLine());
  static_cast<void>(srv.Accept());
  return 0;
}
