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
#include "server/tls/revocation.h"
#include "server/tls/tls_connection.h"

namespace orvex {

// kRevokedWriteTimeoutMs: how long that last packet may wait for a client
// that does not read; the connection is shut down either way.
inline constexpr int kRevokedWriteTimeoutMs = 1000;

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

  // Listed: one established connection as the status report shows it:
  // the connection (as its registrations name it), its own reference to
  // the certificate, and when its handshake ended (seconds since the epoch).
  struct Listed {
    const RecordWriter* conn = nullptr;
    X509Ptr cert;
    int64_t since = 0;
  };
  // list: the connections established now, oldest first.
  std::vector<Listed> list() ORVEX_EXCLUDES(lock_);

  // closeRevoked: ends every connection whose certificate crls revokes, so
  // that its client can tell why (a TERMINATE packet with status 0 and
  // kRevokedText as its payload, then the socket shut down), and returns
  // one log line per connection closed. The TLS library has no call that
  // sends an alert on an established connection, which would be the
  // standard way to say it.
  std::vector<std::string> closeRevoked(const RevocationList& crls) ORVEX_EXCLUDES(lock_);

  // closeConnection: shuts down the connection whose registrations name
  // conn, so that its servlet ends as for a lost connection (a node of a
  // cluster whose claim on the client's id was taken away). False when it
  // is not established here.
  bool closeConnection(const RecordWriter* conn) ORVEX_EXCLUDES(lock_);

 private:
  struct Entry {
    std::shared_ptr<TlsConnection> conn;
    X509Ptr cert;
    bool closed = false;  // shut down by closeRevoked, servlet not ended yet
    int64_t since = 0;
  };
  Mutex lock_;
  std::map<const TlsConnection*, Entry> entries_ ORVEX_GUARDED_BY(lock_);
};

}  // namespace orvex
