// checkConfig: the server's --check-config. It loads what the server would
// load (the chain, the key with its pass phrase, the client CAs, the CRLs),
// prints each certificate's and each CRL's expiry, and checks that the log
// and the metrics file could be written, without writing anything: no log
// line, no file, no socket. The service unit runs it before every start,
// so a configuration error stops there with exit status 78 instead of
// looping through restarts.
#pragma once

#include <cstdio>

#include "server/config/server_config.h"

namespace orvex {

// checkConfig: 0 when the configuration can be used (report on out, or
// nowhere when out is null), or kExitConfig (78) with one line naming the
// setting, the file and what is wrong on err. Files in a working directory
// that does not exist yet but that the service manager makes at start (its
// parent is there) are not errors.
int checkConfig(const ServerConfig& cfg, std::FILE* out, std::FILE* err);
// checkConfigTo: the same with a report stream that is never null.
int checkConfigTo(const ServerConfig& cfg, std::FILE* out, std::FILE* err);

}  // namespace orvex
