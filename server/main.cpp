// orvex-server: the ORVEX rendezvous and relay server.
//
//   orvex-server [--config FILE] [--check-config | --status | --reload] [PORT]
//
// With --config (as the service runs it), the settings of FILE apply where
// the environment has none, relative file names are taken inside
// ORVEX_WORKING_DIRECTORY, and a configuration that cannot be used ends the
// start with exit status 78 and one line naming the setting and the file,
// before anything is written or bound, so the service manager does not
// restart it. --status and --reload talk to the running server over its
// control socket.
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

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/settings.h"
#include "protocol/trace_writer.h"
#include "server/config/config_file.h"
#include "server/config/options.h"
#include "server/config/server_config.h"
#include "server/housekeeping_thread.h"
#include "server/ops/check_config.h"
#include "server/ops/control_socket.h"
#include "server/ops/notify.h"
#include "server/ssl_server.h"

namespace {

// raiseDescriptorLimit: one descriptor per connection; use what the hard
// limit allows.
void raiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// fatalConfig: the one line of a configuration that cannot be used, with
// the journal's error priority, and the exit status that stops restarts.
int fatalConfig(const std::string& what) {
  orvex::journalLine(orvex::Priority::kError, "orvex-server: configuration error: " + what);
  return orvex::kExitConfig;
}

// portSetting: ORVEX_SERVER_PORT read as the port argument is, else 5000.
int32_t portSetting() {
  const orvex::Setting s = orvex::readSetting("ORVEX_SERVER_PORT");
  if (s.status != orvex::SettingStatus::kOk || s.value.empty()) return 5000;
  return static_cast<int32_t>(std::strtol(s.value.c_str(), nullptr, 10));
}

// askServer: --status and --reload. 0 when the server answered OK, 1 when
// it answered FAILED, 69 when no server answers.
int askServer(const orvex::ServerConfig& config, orvex::ServerAction action) {
  const std::string path = config.controlSocket.empty() ? orvex::kControlSocketDefault : config.controlSocket;
  const bool status = action == orvex::ServerAction::kStatus;
  // A reload loads every TLS file again; it may take a moment on a slow disk.
  const int timeoutMs = status ? 5000 : 60000;
  std::string answer, error;
  switch (orvex::controlRequest(path, status ? "status" : "reload", timeoutMs, answer, error)) {
    case orvex::ControlResult::kOk:
      std::fputs(status ? answer.c_str() : "orvex-server: reloaded: the new TLS configuration is in use\n", stdout);
      return 0;
    case orvex::ControlResult::kFailed:
      std::fprintf(stderr, "orvex-server: %s failed: %s\n", status ? "status" : "reload", answer.c_str());
      return 1;
    case orvex::ControlResult::kUnreachable:
    default:
      std::fprintf(stderr, "orvex-server: %s\n", error.c_str());
      return orvex::kExitUnavailable;
  }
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
    case orvex::ServerAction::kStatus:
    case orvex::ServerAction::kReload:
    default:
      break;
  }
  std::string configError;
  // Before any thread exists: it sets the environment.
  if (!cmd.configFile.empty() && !orvex::applyConfigFile(cmd.configFile, configError)) {
    return fatalConfig(configError);
  }
  orvex::ServerConfig config;
  if (!orvex::readServerConfig(config, configError)) return fatalConfig(configError);
  if (cmd.action == orvex::ServerAction::kCheckConfig) {
    return orvex::checkConfig(config, stdout, stderr);
  }
  if (cmd.action == orvex::ServerAction::kStatus || cmd.action == orvex::ServerAction::kReload) {
    return askServer(config, cmd.action);
  }
  const int32_t port = cmd.portGiven ? cmd.port : portSetting();
  if (!cmd.configFile.empty()) {
    // What --check-config finds wrong stops the service here, once.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    if (err == nullptr) return fatalConfig("no memory for the check");
    const int status = orvex::checkConfig(config, nullptr, err);
    std::fclose(err);
    std::string line(text != nullptr ? text : "", size);
    std::free(text);
    if (status != 0) {
      orvex::journalLine(orvex::Priority::kError, line);
      return status;
    }
  }
  if (!config.workingDirectory.empty() && chdir(config.workingDirectory.c_str()) != 0) {
    return fatalConfig("ORVEX_WORKING_DIRECTORY " + config.workingDirectory +
                       ": cannot be entered: " + std::strerror(errno));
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

  auto owned = std::make_unique<orvex::SSLServer>(port, config.logFile);
  // Hand-off: the server lives until the process ends; close_server ends its
  // log and the system reclaims the rest, since servlets may still run.
  orvex::server = owned.release();
  orvex::SSLServer& srv = *orvex::server;
  srv.setport(port);
  std::atexit(&orvex::close_server);
  srv.useConfig(config);

  orvex::Setting pass = orvex::readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "server: ORVEX_SERVER_PASSPHRASE_FILE cannot be read\n");
  }
  static_cast<void>(srv.setpassword(pass.value.c_str()));
  orvex::wipeString(pass.value);

  // Read and checked with the rest of the configuration above.
  srv.setLimits(config.maxConnections, config.handshakeTimeout);

  srv.LoadCertificates(config.certFile.c_str(), config.keyFile.c_str());
  if (!srv.joinCluster(configError)) {
    // Without the cluster this node could hand out ids that others hold.
    orvex::journalLine(orvex::Priority::kError, "orvex-server: " + configError);
    return 69;
  }
  static_cast<void>(srv.Open());
  std::signal(SIGPIPE, SIG_IGN);
  // Lives as long as the process; its thread never ends.
  static orvex::ServiceThread service(srv);
  if (!config.controlSocket.empty() && !service.openControl(config.controlSocket, configError)) {
    return fatalConfig(configError);
  }
  if (!service.start()) {
    std::fprintf(stderr, "Cannot create thread: service thread\n");
    return 1;
  }
  orvex::notifyReady(service.statusLine());
  static_cast<void>(srv.Accept());
  return 0;
}
