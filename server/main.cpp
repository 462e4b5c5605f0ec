// server: the ORVEX rendezvous and relay server.
//
//   server [PORT]
//
// Reads server.crt and serverkey.pem from the working directory, appends to
// Log.txt there, and serves until it is stopped from outside. The key's pass
// phrase comes from ORVEX_SERVER_PASSPHRASE or ORVEX_SERVER_PASSPHRASE_FILE
// (the file wins); it is never printed. ORVEX_MAX_CONNECTIONS and
// ORVEX_HANDSHAKE_TIMEOUT_MS override the limits of server/limits.h.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "protocol/settings.h"
#include "protocol/trace_writer.h"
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
  // Three malloc arenas shared by all servlets instead of one per thread:
  // what a handshake frees is reused by the next connection, and the TLS
  // buffers that come and go per record still find an arena free.
  mallopt(M_ARENA_MAX, 3);
  int32_t port = 5000;
  if (argc > 1) port = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
  raiseDescriptorLimit();
  // Every servlet traces every packet: one writer keeps them from contending
  // for standard output.
  orvex::startStdoutWriter();

  auto owned = std::make_unique<orvex::SSLServer>();
  // Hand-off: the server lives until the process ends; close_server ends its
  // log and the system reclaims the rest, since servlets may still run.
  orvex::server = owned.release();
  orvex::SSLServer& srv = *orvex::server;
  srv.setport(port);
  std::atexit(&orvex::close_server);

  orvex::Setting pass = orvex::readSetting("ORVEX_SERVER_PASSPHRASE");
  if (pass.status == orvex::SettingStatus::kFileError) {
    std::fprintf(stderr, "server: ORVEX_SERVER_PASSPHRASE_FILE cannot be read\n");
  }
  static_cast<void>(srv.setpassword(pass.value.c_str()));
  orvex::wipeString(pass.value);

  srv.maxConnections = static_cast<int>(positiveSetting("ORVEX_MAX_CONNECTIONS", orvex::kMaxConnections));
  srv.handshakeTimeout = std::chrono::milliseconds(
      positiveSetting("ORVEX_HANDSHAKE_TIMEOUT_MS", orvex::kHandshakeTimeout.count()));

  srv.LoadCertificates("server.crt", "serverkey.pem");
  static_cast<void>(srv.Open());
  std::signal(SIGPIPE, SIG_IGN);
  static_cast<void>(srv.Accept());
  return 0;
}
