// Limits that keep one server process serving under faults and floods.
//
//   kHandshakeTimeout   10 s  a connection that has not finished its TLS
//                             handshake by then is closed and the failure is
//                             logged (override: ORVEX_HANDSHAKE_TIMEOUT_MS).
//                             Reads after the handshake keep no time-out: an
//                             idle chat client is legitimate.
//   kMaxConnections     512   concurrent connections; one over the cap
//                             closes the oldest connection still in its TLS
//                             handshake, or, when every connection is
//                             established, is itself closed at once; both
//                             are logged. A flood cannot exhaust threads or
//                             descriptors, and silent sockets cannot lock
//                             real clients out (override:
//                             ORVEX_MAX_CONNECTIONS).
//   kKeepAliveIdle       60 s TCP keepalive on accepted sockets: first probe
//   kKeepAliveInterval   10 s after this idle time, then every interval,
//   kKeepAliveCount       6   and the peer counts as gone after this many
//                             unanswered probes; its reads then fail and its
//                             servlet ends as for a closed connection.
//   kMaxRegistered       99   clients registered at once: the registry's size
//                             (ids 1 to 99 on the wire; override:
//                             ORVEX_MAX_CLIENTS).
//   kNodeDeliveryStall   1 s  how long a cluster node's delivery thread
//                             waits for one of its clients to take a
//                             packet from another node. The thread serves a
//                             quarter of the node's clients and its queue at
//                             NATS is bounded, so a client that takes
//                             nothing that long is disconnected rather than
//                             held for (a single server instead makes the
//                             sender wait, and drops nothing).
// Accepted sockets also get TCP_NODELAY, since every packet is a whole
// record that should leave at once.
#pragma once

#include <chrono>

namespace orvex {

constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr int kMaxConnections = 512;
constexpr int kMaxRegistered = 99;
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveCount = 6;
constexpr std::chrono::milliseconds kNodeDeliveryStall{1000};

}  // namespace orvex
