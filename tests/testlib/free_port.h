// freePort: a TCP port on 127.0.0.1 that was free a moment ago (bound to
// port 0 and read back, then released). A fixture that starts a server on it
// retries with another port if the server finds it taken meanwhile.
#pragma once

#include <sys/types.h>

namespace orvex::testing {

// freePort: the port, or 0 if none could be had.
int freePort();

// isListening: whether some socket listens on the IPv4 port (from
// /proc/net/tcp, without connecting, so the server sees no connection).
bool isListening(int port);

// isListeningIn: whether a socket that process pid holds listens on the
// port. Unlike isListening it cannot mistake another process's server that
// took the same port for the one this test started.
bool isListeningIn(pid_t pid, int port);

}  // namespace orvex::testing
