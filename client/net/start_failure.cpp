/*
 * Puts start-up failures into words and numbers: noServerFailure folds the attempts on several
 * servers into one failure, exitStatusFor maps a kind to a status, and unreadable tells why a file
 * cannot be opened.
 */
#include "client/net/start_failure.h"

#include <fcntl.h>
#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstring>

#include "client/net/exit_status.h"
#include "protocol/text_format.h"
#include "protocol/tls_ptr.h"

namespace orvex {

int exitStatusFor(StartFailure::Kind kind) {
  switch (kind) {
    case StartFailure::Kind::kSettings:
      return kExitConfig;
    case StartFailure::Kind::kUnreachable:
      return kExitUnavailable;
    case StartFailure::Kind::kRejected:
      return kExitNoPermission;
    case StartFailure::Kind::kNone:
    default:
      return kExitOk;
  }
}

StartFailure noServerFailure(const std::vector<ServerAttempt>& attempts) {
  using Kind = StartFailure::Kind;
  if (attempts.size() == 1) return attempts.front().failure;
  StartFailure all;
  // Stays when no attempt was kUnreachable or kRejected, so also for an empty list.
  all.kind = Kind::kSettings;
  bool anyUnreachable = false;
  bool anyRejected = false;
  std::string causes;
  std::string servers;
  for (const ServerAttempt& a : attempts) {
    anyUnreachable = anyUnreachable || a.failure.kind == Kind::kUnreachable;
    anyRejected = anyRejected || a.failure.kind == Kind::kRejected;
    if (!causes.empty()) causes += "; ";
    if (!servers.empty()) servers += ", ";
    servers += a.server;
    // Most causes name their server already; the others get it in front.
    if (a.failure.reason.find(a.server) == std::string::npos) causes += a.server + ": ";
    // With an empty reason the line before has already added the server, giving "a:1: failed".
    causes += a.failure.reason.empty() ? "failed" : a.failure.reason;
  }
  // A kRejected and a kUnreachable attempt, in either order, give kUnreachable, so exitStatusFor
  // returns 69, not 77.
  if (anyUnreachable) {
    all.kind = Kind::kUnreachable;
  } else if (anyRejected) {
    all.kind = Kind::kRejected;
  }
  all.reason = "none of the servers " + servers + " could be used (ORVEX_SERVER_HOST): " + causes;
  return all;
}

std::string unreadable(const char* path) {
  // The open tests permission too; a directory opens read-only and so counts as readable.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return systemText(errno);
  return std::string();
}

}  // namespace orvex
