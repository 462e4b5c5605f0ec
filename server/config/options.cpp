/*
 * Turns the command line into an action, a port and a settings path, and holds the texts for help
 * and version. Parsing only fills the returned struct: it neither reads the settings file nor
 * looks at the environment, and carrying out the action is left to the caller. When several
 * actions are given, the switch ranks them.
 */
#include "server/config/options.h"

#include <getopt.h>

#include <cstdlib>

namespace orvex {

ServerCommandLine parseServerCommandLine(int argc, char** argv) {
  // Numbered from 1000 to stay clear of the character codes that getopt_long returns for -h and
  // -V.
  enum : int { kOptCheckConfig = 1000, kOptHelp, kOptVersion, kOptConfig, kOptStatus, kOptReload };
  // The null row at the end is what stops getopt_long's search of the table.
  static const option kLong[] = {
      {"check-config", no_argument, nullptr, kOptCheckConfig},
      {"config", required_argument, nullptr, kOptConfig},
      {"status", no_argument, nullptr, kOptStatus},
      {"reload", no_argument, nullptr, kOptReload},
      {"help", no_argument, nullptr, kOptHelp},
      {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  ServerCommandLine out;
  // getopt keeps its position in this global, so it is reset for each parse.
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "hV", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kOptCheckConfig:
        // The first of --check-config, --status and --reload wins, since each replaces only
        // kServe: "--status --reload" gives kStatus.
        if (out.action == ServerAction::kServe) out.action = ServerAction::kCheckConfig;
        break;
      case kOptStatus:
        if (out.action == ServerAction::kServe) out.action = ServerAction::kStatus;
        break;
      case kOptReload:
        if (out.action == ServerAction::kServe) out.action = ServerAction::kReload;
        break;
      case kOptConfig:
        // A repeated --config replaces the earlier path.
        out.configFile = optarg;
        break;
      case 'h':
      case kOptHelp:
        // Help overrides whatever action came before it, and version yields to help alone, so "-V
        // -h" and "-h -V" both print the usage.
        out.action = ServerAction::kHelp;
        break;
      case 'V':
      case kOptVersion:
        if (out.action != ServerAction::kHelp) out.action = ServerAction::kVersion;
        break;
      default:
        // Returns at once, so a later option cannot replace the error, and the port keeps its
        // default.
        out.action = ServerAction::kUsageError;
        return out;
    }
  }
  // GNU getopt_long by default moves bare arguments behind the options, so "5001 --status" still
  // finds 5001 here. portGiven lets the caller tell a typed 5000 from the default.
  if (optind < argc) {
    out.port = static_cast<int32_t>(std::strtol(argv[optind], nullptr, 10));
    out.portGiven = true;
  }
  return out;
}

// The text is written by hand, so a change to kLong has to be repeated here.
void printServerUsage(std::FILE* out) {
  std::fputs(
      "Usage: orvex-server [--config FILE] [--check-config | --status | --reload] [PORT]\n"
      "       orvex-server --help | --version\n"
      "\n"
      "The ORVEX rendezvous and relay server: TLS with client certificates on\n"
      "PORT (default ORVEX_SERVER_PORT, else 5000) of every IPv4 interface.\n"
      "\n"
      "  --config FILE   settings (NAME=value lines, as /etc/orvex/server.env);\n"
      "                  a setting in the environment wins over the file\n"
      "  --check-config  load the certificate chain, the key with its pass phrase,\n"
      "                  the client CAs and the CRL, print their expiry, write\n"
      "                  nothing, and exit 0, or 78 naming what is wrong\n"
      "  --status        who is connected to the running server, and their calls\n"
      "  --reload        reload the running server's TLS files and wait: exit 0,\n"
      "                  or 1 with the reason (the old files stay in use)\n"
      "  -h, --help      this text\n"
      "  -V, --version   the version\n"
      "\n"
      "Settings come from the environment; see orvex-server(8).\n",
      out);
}

void printServerVersion(std::FILE* out) { std::fprintf(out, "orvex-server %s\n", ORVEX_VERSION); }

}  // namespace orvex
