#include "server/tls/established.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "protocol/packet.h"
#include "server/tls/cert_facts.h"

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

void EstablishedConnections::add(const std::shared_ptr<TlsConnection>& conn, X509* cert) {
  X509Ptr own;
  if (cert != nullptr && X509_up_ref(cert) == 1) own.reset(cert);
  MutexLock hold(lock_);
  entries_[conn.get()] = Entry{conn, std::move(own), false, nowSeconds()};
}

bool EstablishedConnections::remove(const TlsConnection* conn) {
  Entry gone;
  {
    MutexLock hold(lock_);
    auto it = entries_.find(conn);
    if (it == entries_.end()) return false;
    gone = std::move(it->second);
    entries_.erase(it);
  }
  return gone.closed;
}

int64_t EstablishedConnections::size() {
  MutexLock hold(lock_);
  return static_cast<int64_t>(entries_.size());
}

std::vector<EstablishedConnections::Listed> EstablishedConnections::list() {
  std::vector<Listed> out;
  {
    MutexLock hold(lock_);
    for (const auto& [key, entry] : entries_) {
      if (entry.closed) continue;
      Listed l;
      l.conn = entry.conn.get();
      if (entry.cert && X509_up_ref(entry.cert.get()) == 1) l.cert.reset(entry.cert.get());
      l.since = entry.since;
      out.push_back(std::move(l));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.since < b.since; });
  return out;
}

std::vector<std::string> EstablishedConnections::closeRevoked(const RevocationList& crls) {
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<TlsConnection>> revoked;
  MutexLock hold(lock_);
  for (auto& [key, entry] : entries_) {
    if (entry.closed || !entry.cert || !crls.revokes(entry.cert.get())) continue;
    entry.closed = true;
    revoked.push_back(entry.conn);
    std::string line;
    appendf(line, "Certificate revoked: closed the connection of subject %s, serial %s\n",
            nameText(X509_get_subject_name(entry.cert.get())).c_str(), serialText(entry.cert.get()).c_str());
    lines.push_back(std::move(line));
  }
  // The last word to each, then the shutdown that ends its servlet. Under
  // lock_, so that no servlet closes its descriptor meanwhile (remove waits);
  // a client that does not read costs at most the write deadline.
  for (const std::shared_ptr<TlsConnection>& conn : revoked) {
    Packet bye = makePacket(TERMINATE, 0, 0);
    std::memcpy(bye.payload, kRevokedText, std::strlen(kRevokedText));
    setLength(bye, static_cast<uint16_t>(std::strlen(kRevokedText)));
    static_cast<void>(conn->channel().write(&bye, sizeof bye, kRevokedWriteTimeoutMs));
    ::shutdown(conn->channel().fd(), SHUT_RDWR);
  }
  return lines;
}

bool EstablishedConnections::closeConnection(const RecordWriter* conn) {
  MutexLock hold(lock_);
  for (auto& [key, entry] : entries_) {
    if (entry.closed || static_cast<const RecordWriter*>(entry.conn.get()) != conn) continue;
    // Not marked closed: that would tell the servlet of a revocation.
    // Under lock_, so that the servlet cannot close the descriptor meanwhile.
    ::shutdown(entry.conn->channel().fd(), SHUT_RDWR);
    return true;
  }
  return false;
}

}  // namespace orvex
