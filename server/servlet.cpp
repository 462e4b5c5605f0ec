// The connection servlet: one thread per accepted connection. It runs the
// handshake under a deadline, then hands the established connection to a
// thread with a small stack (servlet_thread.h), which reads records one at a
// time and hands each to handlePacket. Waiting for a record holds no lock at
// all; only taking a record out of the received bytes takes the channel's
// lock, so writers on other servlets can reach this connection while it
// waits.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>

#include "protocol/packet.h"
#include "protocol/text_format.h"
#include "protocol/trace_writer.h"
#include "server/packet_handler.h"
#include "server/revocation.h"
#include "server/servlet_thread.h"
#include "server/ssl_server.h"

namespace orvex {

namespace {
// A connection without a record for this long counts as idle.
constexpr int kIdleMs = 500;
// Traces gathered beyond this much are written even while records keep
// coming.
constexpr std::size_t kTraceBatchBytes = 64 * 1024;

// writeTraces: the servlet's gathered traces to standard output, in one
// piece; called before every wait for the socket, so nothing stays behind
// while the connection is quiet.
void writeTraces(void* arg) {
  auto* traces = static_cast<std::string*>(arg);
  if (traces->empty()) return;
  writeAll(stdout, *traces, true);
  traces->clear();
}

// trimFreedMemory: gives the pages that free() left behind back to the
// system, this thread's stack pages below the idle wait first. A trim of the
// heap covers the whole process, so one at a time is enough: a
// servlet that finds another trimming skips its own. One at a time is also
// required where the allocator is not glibc's own (ASan and TSan builds):
// glibc then sets its arenas up lazily in the first malloc_trim, and two
// threads in that first call at once crash (seen when many connections fell
// idle together).
void trimFreedMemory() {
  releaseUnusedStack();
  static std::mutex trimLock;
  std::unique_lock<std::mutex> hold(trimLock, std::try_to_lock);
  if (hold.owns_lock()) malloc_trim(0);
}

// endServletThread: the connection of this thread's servlet has ended and
// its last reference here is gone.
void endServletThread(SSLServer* srv) {
  srv->connectionEnded();
  // Each thread leaves its error queue empty.
  OPENSSL_thread_stop();
}

// ServingBody: what a serving thread runs; it owns the state it serves.
class ServingBody final : public ThreadBody {
 public:
  ServingBody(SSLServer& srv, std::unique_ptr<ServingState> st)
      : state(std::move(st)), srv_(srv) {}

  void run() override {
    if (srv_.runServing(std::move(state))) {
      // Parked: the connection lives on without this thread, and what the
      // thread freed goes back to the system. (Its stack goes whole once
      // the parking's thread has joined it; see serving_threads.h.)
      OPENSSL_thread_stop();
      trimFreedMemory();
      return;
    }
    endServletThread(&srv_);
  }

  // state: back to the starter when no thread could be made for it.
  std::unique_ptr<ServingState> state;

 private:
  SSLServer& srv_;
};
}  // namespace

void Servletfn(std::unique_ptr<ServletArg> arg) {
  SSLServer* srv = arg->server;
  const int result = srv->Servlet(std::move(arg->ssl), arg->handshakeKey);
  arg.reset();
  if (result == SSLServer::kHandedOver) {
    // The serving thread counts the connection down when it ends it.
    OPENSSL_thread_stop();
    return;
  }
  endServletThread(srv);
}

int SSLServer::Servlet(std::shared_ptr<TlsConnection> conn, uint64_t handshakeKey) {
  TlsChannel& chan = conn->channel();
  const IoResult hs = chan.handshake(true, TlsChannel::Clock::now() + handshakeTimeout);
  handshakeDone(handshakeKey);
  if (hs.status != IoStatus::kOk) {
    std::string line;
    ++(hs.status == IoStatus::kTimeout ? metrics.handshakesTimedOut : metrics.handshakesRejected);
    if (hs.status == IoStatus::kTimeout) {
      appendf(line, "TLS handshake not completed within %lld ms\n",
              static_cast<long long>(handshakeTimeout.count()));
    }
    // The library's error says only that verification failed; the verify
    // result says why (expired, unknown issuer, wrong purpose, ...).
    SSL* tls = chan.sslForInspection();
    const long verify = tls != nullptr ? SSL_get_verify_result(tls) : X509_V_OK;
    line += describeRejection(tls, verify);
    writeLog(line);
    logErrors("handshake");
    const ServerContext shared = packetContext();
    ServletContext sc;
    sc.self = conn;
    endServlet(shared, sc);
    chan.close();
    return kServed;
  }
  auto next = std::make_unique<ServingState>();
  next->conn = conn;
  next->sc.self = conn;
  next->sc.peerCertificate = ShowCerts(chan.sslForInspection());
  ++metrics.handshakesAccepted;
  established.add(conn, next->sc.peerCertificate.get());
  // The records go to a thread with a small stack (see servlet_thread.h);
  // this one ends and takes what the handshake left on it along.
  if (startServing(next)) return kHandedOver;
  // No thread for it: this thread's stack serves as well.
  return runServing(std::move(next)) ? kHandedOver : kServed;
}

bool SSLServer::startServing(std::unique_ptr<ServingState>& st) {
  auto made = std::make_unique<ServingBody>(*this, std::move(st));
  ServingBody& body = *made;
  std::unique_ptr<ThreadBody> owned = std::move(made);
  // Without the parking's thread nothing would join a serving thread.
  const int rc = parking.running() ? servingThreads.start(owned, kServletStackBytes)
                                   : startDetachedThread(owned, kServletStackBytes);
  if (rc == 0) return true;
  // No thread: the body was not run, and its state goes back.
  st = std::move(body.state);
  return false;
}

bool SSLServer::runServing(std::unique_ptr<ServingState> st) {
  bool mayPark = true;
  while (serveRecords(*st, mayPark)) {
    // Nothing waits in the channel (the last wait found no bytes), so the
    // next record shows as the socket's readability.
    const int fd = st->conn->channel().fd();
    if (parking.park(fd, st)) return true;
    // No place in the parking: this thread goes on waiting for it.
    mayPark = false;
  }
  return false;
}

bool SSLServer::serveRecords(ServingState& st, bool mayPark) {
  const ServerContext shared = packetContext();
  ServletContext& sc = st.sc;
  const std::shared_ptr<TlsConnection>& conn = st.conn;
  TlsChannel& chan = conn->channel();

  uint8_t buf[kPacketSize];
  // The traces of a burst of records go out together, before the servlet
  // waits again: one hand-over to the writer per burst instead of one per
  // packet, in this connection's order.
  std::string traces;
  if (shared.tracePackets) sc.traceBatch = &traces;
  // The wait for a record is the channel's receive itself. A client that
  // stays silent for a while gives its buffers back, and the servlet then
  // waits without a time limit.
  int waitMs = kIdleMs;
  while (sc.failedReads <= kMaxFailedReads) {
    std::memset(buf, 0, sizeof buf);
    const IoResult r = chan.readWithin(buf, sizeof buf, waitMs, &writeTraces, &traces);
    if (r.status == IoStatus::kTimeout) {
      std::string().swap(traces);
      chan.releaseBuffers();
      if (mayPark) {
        sc.traceBatch = nullptr;
        return true;
      }
      trimFreedMemory();
      waitMs = -1;
      continue;
    }
    waitMs = kIdleMs;
    if (r.status != IoStatus::kOk) {
      logErrors("read");
      ++sc.failedReads;
      continue;
    }
    const StepResult step = handlePacket(shared, sc, buf, static_cast<std::size_t>(r.bytes));
    if (traces.size() >= kTraceBatchBytes) writeTraces(&traces);
    if (step == StepResult::kEnd) break;
  }
  writeTraces(&traces);
  sc.traceBatch = nullptr;
  if (established.remove(conn.get())) sc.departure = DepartureReason::kCertificateRevoked;
  endServlet(shared, sc);
  chan.close();
  return false;
}

}  // namespace orvex
