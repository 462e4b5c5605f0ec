// Config file: the settings of a deployed server in one file that every
// way of running it reads (the service, --check-config from a root shell,
// --status, the reload command), so that a check tests what the service
// will use.
//
// The format is the one of systemd's EnvironmentFile=: one NAME=value a
// line; blank lines and lines starting with # or ; are comments; the value
// may be wrapped in single or double quotes; spaces around the name and the
// value are dropped. Only ORVEX_ names are taken: another name is a typo
// that would otherwise be ignored in silence.
//
// A setting already in the environment, as NAME or NAME_FILE, wins over
// the file: the service manager's own lines (the credential that holds the
// pass phrase) and a one-off override in a shell both take precedence.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex {

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// parseConfigText: the entries of text, in order. False on the first line
// that is not a comment, a blank or NAME=value with an ORVEX_ name; error
// then says "<origin>:<line>: <why>" (never the value, which may be a path
// to a secret but is never the secret itself).
[[nodiscard]] bool parseConfigText(const std::string& text, const std::string& origin, ConfigEntries& out,
                                   std::string& error);

// applyConfigFile: reads path and sets each entry in the environment where
// neither NAME nor NAME_FILE is set yet. Call before any thread starts
// (setenv). False when the file cannot be read or parsed (error says why).
[[nodiscard]] bool applyConfigFile(const std::string& path, std::string& error);

}  // namespace orvex
