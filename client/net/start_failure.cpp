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

std::string unreadable(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return systemText(errno);
  return std::string();
}

}  // namespace orvex
