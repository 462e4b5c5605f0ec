// ServingState: an established connection between the threads that serve
// it: what its serving thread keeps from one record to the next, and what
// waits in the parking (server/serving/idle_parking.h) while the connection is
// quiet. Owned by exactly one of them at a time, through a unique_ptr.
#pragma once

#include <memory>

#include "server/relay/packet_handler.h"
#include "server/tls/tls_connection.h"

namespace orvex {

struct ServingState {
  std::shared_ptr<TlsConnection> conn;
  ServletContext sc;
};

}  // namespace orvex
