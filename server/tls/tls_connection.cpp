#include "server/tls/tls_connection.h"

#include <utility>

namespace orvex {

TlsConnection::TlsConnection(SslPtr ssl, UniqueFd fd) : channel_(std::move(ssl), std::move(fd)) {}

int TlsConnection::writeRecord(const void* buf, std::size_t n) {
  const IoResult r = channel_.write(buf, n);
  if (r.status == IoStatus::kOk) return r.bytes;
  return r.bytes > 0 ? -1 : r.bytes;
}

}  // namespace orvex
