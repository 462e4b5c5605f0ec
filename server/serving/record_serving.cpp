// RecordServing (record_serving.h): the serving threads' loop over records,
// and the hand-overs between serving threads and the parking.
#include "server/serving/record_serving.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>

#include "protocol/packet.h"
#include "protocol/text_format.h"
#include "protocol/trace_writer.h"
#include "server/relay/packet_handler.h"
#include "server/serving/thread_start.h"
#include "server/tls/revocation.h"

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

// ServingBody: what a serving thread runs; it owns the state it serves.
class ServingBody final : public ThreadBody {
 public:
  ServingBody(RecordServing& serving, std::unique_ptr<ServingState> st, const RecordServing::Ended& ended)
      : state(std::move(st)), serving_(serving), ended_(ended) {}

  void run() override {
    if (serving_.run(std::move(state))) {
      // Parked: the connection lives on without this thread, and what the
      // thread freed goes back to the system. (Its stack goes whole once
      // the parking's thread has joined it; see mapped_stack_threads.h.)
      OPENSSL_thread_stop();
      trimFreedMemory();
      return;
    }
    ended_();
    // Each thread leaves its error queue empty.
    OPENSSL_thread_stop();
  }

  // state: back to the starter when no thread could be made for it.
  std::unique_ptr<ServingState> state;

 private:
  RecordServing& serving_;
  const RecordServing::Ended& ended_;
};
}  // namespace

bool RecordServing::start(std::unique_ptr<ServingState>& st) {
  auto made = std::make_unique<ServingBody>(*this, std::move(st), ended_);
  ServingBody& body = *made;
  std::unique_ptr<ThreadBody> owned = std::move(made);
  // Without the parking's thread nothing would join a serving thread.
  const int rc =
      parking_.running() ? threads_.start(owned, kServletStackBytes) : startDetachedThread(owned, kServletStackBytes);
  if (rc == 0) return true;
  // No thread: the body was not run, and its state goes back.
  st = std::move(body.state);
  return false;
}

bool RecordServing::run(std::unique_ptr<ServingState> st) {
  bool mayPark = true;
  while (serveRecords(*st, mayPark)) {
    // Nothing waits in the channel (the last wait found no bytes), so the
    // next record shows as the socket's readability.
    const int fd = st->conn->channel().fd();
    if (parking_.park(fd, st)) return true;
    // No place in the parking: this thread goes on waiting for it.
    mayPark = false;
  }
  return false;
}

bool RecordServing::serveRecords(ServingState& st, bool mayPark) {
  const ServerContext shared = context_();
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
      logErrors_("read");
      ++sc.failedReads;
      continue;
    }
    const StepResult step = handlePacket(shared, sc, buf, static_cast<std::size_t>(r.bytes));
    if (traces.size() >= kTraceBatchBytes) writeTraces(&traces);
    if (step == StepResult::kEnd) break;
  }
  writeTraces(&traces);
  sc.traceBatch = nullptr;
  if (established_.remove(conn.get())) {
    sc.departure = DepartureReason::kCertificateRevoked;
  } else if (conn->stalled()) {
    sc.departure = DepartureReason::kStalled;
    ++shared.metrics->clientsStalled;
  }
  endServlet(shared, sc);
  chan.close();
  return false;
}

}  // namespace orvex
