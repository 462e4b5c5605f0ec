// The client program: reads its settings, builds the console interface and
// the one Client, and runs the console on the main thread (client/console.h).
// Settings that cannot be used end the program before anything connects,
// with one line on standard error that names the setting (never its value)
// and exit status 78 (EX_CONFIG; 69 with --probe). ORVEX_TRACE decides what
// the screen shows (client/client_output.h); the exit statuses are in
// client/exit_status.h.
//
//   orvex-client            the console
//   orvex-client --probe    handshake and greeting only: exit 0, or 69 with the reason
//   orvex-client --help | --version
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/client_settings.h"
#include "client/console/console.h"
#include "client/console/line_input.h"
#include "client/console/user_if.h"
#include "client/e2e/e2e_policy.h"
#include "client/net/exit_status.h"
#include "client/net/probe.h"
#include "client/output/client_output.h"
#include "protocol/settings.h"

namespace {

// probeMode: set by --probe; every failure then ends with the probe's status.
bool probeMode = false;

int settingsError(const std::string& what) {
  orvex::reportOnStderr("client: " + what);
  return probeMode ? orvex::kExitUnavailable : orvex::kExitConfig;
}

void usage(std::FILE* out) {
  std::fputs(
      "Usage: orvex-client [--probe]\n"
      "       orvex-client --help | --version\n"
      "\n"
      "The ORVEX chat and call client: a terminal menu. It reads client.crt and\n"
      "clientkey.pem in the working directory; settings come from the\n"
      "environment (see orvex-client(1)).\n"
      "\n"
      "  --probe        connect, do the TLS handshake and the greeting, and exit\n"
      "                 0, or 69 with the reason (a health check)\n"
      "  -h, --help     this text\n"
      "  -V, --version  the version\n",
      out);
}

enum class Action { kConsole, kProbe, kHelp, kVersion, kUsageError };

Action parseCommandLine(int argc, char** argv) {
  enum : int { kOptProbe = 1000, kOptHelp, kOptVersion };
  static const option kLong[] = {
      {"probe", no_argument, nullptr, kOptProbe},
      {"help", no_argument, nullptr, kOptHelp},
      {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  Action action = Action::kConsole;
  for (;;) {
    const int c = getopt_long(argc, argv, "hV", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kOptProbe:
        if (action == Action::kConsole) action = Action::kProbe;
        break;
      case 'h':
      case kOptHelp:
        action = Action::kHelp;
        break;
      case 'V':
      case kOptVersion:
        if (action != Action::kHelp) action = Action::kVersion;
        break;
      default:
        return Action::kUsageError;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    return Action::kUsageError;
  }
  return action;
}

}  // namespace

int main(int argc, char** argv) {
  switch (parseCommandLine(argc, argv)) {
    case Action::kHelp:
      usage(stdout);
      return 0;
    case Action::kVersion:
      std::printf("orvex-client %s\n", ORVEX_VERSION);
      return 0;
    case Action::kUsageError:
      usage(stderr);
      return orvex::kExitUsage;
    case Action::kProbe:
      probeMode = true;
      break;
    case Action::kConsole:
    default:
      break;
  }

  // A write to a connection that the server has closed must fail with an
  // error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // The probe reports in its own words and keeps every trace out of them.
  if (!probeMode) {
    std::string outputError;
    if (!orvex::configureOutput(outputError)) return settingsError(outputError);
  }

  // Destroyed last: the Client and its listener are gone before the key is.
  // The probe never chats: it needs no shared key, and without one the
  // client runs as ORVEX_E2E=required: the key serves only the older modes.
  orvex::SecretSettings secrets;
  bool haveKey = false;
  std::string error;
  if (!orvex::installSecrets(secrets, !probeMode, &haveKey, error)) return settingsError(error);
  const orvex::E2eSettingsResult e2e = orvex::readE2eSettings(haveKey);
  if (!probeMode && !e2e.ok) return settingsError(e2e.error.c_str());
  std::vector<orvex::ServerAddress> servers;
  if (!orvex::readServerAddresses(servers, error)) return settingsError(error);

  orvex::UserIf ui;
  // Built without throwing, so that a failure shows as the program's own line.
  std::unique_ptr<orvex::Client> client(new (std::nothrow) orvex::Client(&ui));
  if (!client) {
    orvex::outf("Client %d: Count not creat client\n", static_cast<int>(getpid()));
    return probeMode ? orvex::kExitUnavailable : orvex::kExitNoClient;
  }
  if (!client->setServers(std::move(servers))) {
    return settingsError("ORVEX_SERVER_HOST must be 1 to 255 characters");
  }

  if (probeMode) return orvex::runProbe(*client, secrets.passphrase.value);
  // The migration mode says what it allows on every screen, where nothing
  // foreign can erase it.
  if (e2e.settings.mode == orvex::E2eMode::kPreferred) {
    orvex::notice("WARNING: " + e2e.note);
  } else if (!e2e.note.empty()) {
    orvex::outf("%s\n", e2e.note.c_str());
  }
  client->setE2eSettings(e2e.settings);
  orvex::LineInput input(STDIN_FILENO);
  return orvex::runConsole(client, ui, input, secrets.passphrase.value);
}
