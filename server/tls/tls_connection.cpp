#include "server/tls/tls_connection.h"

#include <sys/socket.h>

#include <utility>

namespace orvex {

TlsConnection::TlsConnection(SslPtr ssl, UniqueFd fd) : channel_(std::move(ssl), std::move(fd)) {}

int TlsConnection::writeRecord(const void* buf, std::size_t n) {
  const IoResult r = channel_.write(buf, n);
  if (r.status == IoStatus::kOk) return r.bytes;
  return r.bytes > 0 ? -1 : r.bytes;
}

int TlsConnection::writeRecordWithin(const void* buf, std::size_t n, int timeoutMs) {
  if (timeoutMs < 0) return writeRecord(buf, n);
  const IoResult r = channel_.write(buf, n, timeoutMs);
  if (r.status == IoStatus::kOk) return r.bytes;
  // The channel takes no more writes after a timeout; the shutdown wakes the
  // servlet, wherever it waits, to end the client. The descriptor stays
  // open while this object lives, so it cannot name another socket yet.
  if (r.status == IoStatus::kTimeout && !stalled_.exchange(true, std::memory_order_acq_rel)) {
    ::shutdown(channel_.fd(), SHUT_RDWR);
  }
  return -1;
}

}  // namespace orvex
