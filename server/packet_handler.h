// The servlet's packet step, apart from sockets: one record in, its replies,
// questions and relays out through Connection objects. The servlet's read
// loop (SSLServer::Servlet) calls it for every record it reads; tests and the
// fuzz target call it with fake connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/tls_ptr.h"
#include "server/connection.h"

namespace orvex {

class SSLServer;

// ServletContext: what one servlet keeps between packets.
struct ServletContext {
  std::shared_ptr<Connection> self;  // this servlet's own connection
  X509Ptr peerCertificate;           // from ShowCerts; stored with each registration
  int failedReads = 0;               // ends the servlet when above kMaxFailedReads
};

// kMaxFailedReads: the servlet ends once failedReads exceeds this.
constexpr int kMaxFailedReads = 4;

enum class StepResult {
  kContinue,  // read the next record
  kEnd,       // the servlet ends (after TERMINATE)
};

// handlePacket: handles one record of n bytes (1 to 1024; more is cut to
// 1024, missing bytes count as 0) received on ctx.self. Writes the reply to
// ctx.self and questions, answers and relays to other registered
// connections; takes srv.registryLock for each registry step and never holds
// it while writing; writes the packet's traces to standard output in one
// write and its log lines to srv's log. Sets ctx.failedReads to 0, or above
// kMaxFailedReads for TERMINATE.
[[nodiscard]] StepResult handlePacket(SSLServer& srv, ServletContext& ctx, const uint8_t* bytes,
                                      std::size_t n);

// endServlet: detaches ctx.self from the client registry (under the lock)
// and releases the peer certificate. The caller then closes the connection.
void endServlet(SSLServer& srv, ServletContext& ctx);

}  // namespace orvex
