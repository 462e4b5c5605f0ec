// The server's command line (getopt_long):
//
//   orvex-server [--config FILE] [--check-config | --status | --reload] [PORT]
//   orvex-server --help | --version
//
// A bare first argument is the port, read as a decimal number the way it
// always was (strtol: "abc" is port 0, 70000 wraps to 4464); further bare
// arguments are ignored. Without one, ORVEX_SERVER_PORT (the same reading),
// else 5000. --config names the settings file (server/config/config_file.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvex {

// Exit statuses of sysexits(3) that the server uses.
constexpr int kExitUsage = 64;        // EX_USAGE: unknown option
constexpr int kExitConfig = 78;       // EX_CONFIG: the configuration cannot be used
constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no server answers on the control socket

enum class ServerAction {
  kServe,        // run the server
  kCheckConfig,  // load and check the configuration, then exit
  kStatus,       // ask the running server who is connected (control socket)
  kReload,       // ask the running server to reload, wait for its answer
  kHelp,         // print the usage on standard output, exit 0
  kVersion,      // print the version on standard output, exit 0
  kUsageError,   // print the usage on standard error, exit 64
};

struct ServerCommandLine {
  ServerAction action = ServerAction::kServe;
  int32_t port = 5000;
  bool portGiven = false;  // a bare port argument was given
  std::string configFile;  // --config; empty: none
};

// parseServerCommandLine: the action and port; getopt's own message for an
// unknown option goes to standard error.
ServerCommandLine parseServerCommandLine(int argc, char** argv);

// printServerUsage / printServerVersion: the texts for --help and --version.
void printServerUsage(std::FILE* out);
void printServerVersion(std::FILE* out);

}  // namespace orvex
