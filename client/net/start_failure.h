// StartFailure: why the client's start-up cannot go on, as the step that
// failed found it, in words for the person and as an exit status for a
// script. The helpers below read the cause from the system; the cause that
// OpenSSL's error queue holds is read by protocol/tls_errors.h, without
// taking anything off the queue, so that the step's own report (its log
// lines) still shows the library's lines.
#pragma once

#include <string>
#include <vector>

// Every start-up step that reads the queue reports through these too.
#include "protocol/tls_errors.h"

namespace orvex {

struct StartFailure {
  enum class Kind {
    kNone,
    kSettings,     // a setting, the certificate or the key: exit 78
    kUnreachable,  // the server cannot be reached, refuses or went away: exit 69
    kRejected,     // the server rejected this client's certificate: exit 77
  };
  Kind kind = Kind::kNone;
  // reason: one line without its newline, naming the cause and the setting
  // to check; never a secret.
  std::string reason;
};

// ServerAttempt: one server tried at start-up (as "host:port") and why it
// could not be used.
struct ServerAttempt {
  std::string server;
  StartFailure failure;
};

// noServerFailure: the start failure when none of the servers tried could
// be used. One attempt's failure is given back as it is. Several make one
// line that names every server with its cause, in the order tried; its
// kind is kUnreachable when any server was unreachable (a later try may
// find it up), else kRejected when any refused this client's certificate,
// else kSettings.
StartFailure noServerFailure(const std::vector<ServerAttempt>& attempts);

// exitStatusFor: the exit status of kind (0 for kNone).
int exitStatusFor(StartFailure::Kind kind);

// unreadable: why path cannot be opened for reading ("no such file or
// directory"), or empty when it can.
std::string unreadable(const char* path);

// (asClause and systemText: protocol/text_format.h.)

}  // namespace orvex
