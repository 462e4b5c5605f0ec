// EstablishedConnections: every connection past its TLS handshake, with the
// client's certificate, so that a reload with a new CRL can close the
// connections of the certificates it revokes.
//
// Locking: its own lock, never held during TLS I/O. A servlet removes its
// connection before it closes it, so while an entry is here its descriptor
// is still the connection's own and shutdown() on it is safe; the servlet's
// next read then fails and it ends as for any closed connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/thread_annotations.h"
#include "protocol/tls_ptr.h"
#include "server/revocation.h"
#include "server/tls_connection.h"

namespace orvex {

class EstablishedConnections {
 public:
  // add: conn has finished its handshake with certificate cert (a reference
  // of its own is taken; null is allowed).
  void add(const std::shared_ptr<TlsConnection>& conn, X509* cert) ORVEX_EXCLUDES(lock_);
  // remove: conn is about to close. True when closeRevoked closed it (its
  // certificate was revoked), false when it ended of its own accord.
  bool remove(const TlsConnection* conn) ORVEX_EXCLUDES(lock_);
  // size: connections established now.
  int64_t size() ORVEX_EXCLUDES(lock_);

  // closeRevoked: shuts down every connection whose certificate crls
  // revokes and returns one log line per connection closed.
  std::vector<std::string> closeRevoked(const RevocationList& crls) ORVEX_EXCLUDES(lock_);

 private:
  struct Entry {
    std::shared_ptr<TlsConnection> conn;
    X509Ptr cert;
    bool closed = false;  // shut down by closeRevoked, servlet not ended yet
  };
  Mutex lock_;
  std::map<const TlsConnection*, Entry> entries_ ORVEX_GUARDED_BY(lock_);
};

}  // namespace orvex
