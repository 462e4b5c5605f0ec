/*
 * Keeps a map from a connection's address to a shared pointer and its certificate. closeRevoked
 * only marks entries and shuts them down; the later remove erases them and returns the mark.
 */
#include "server/established.h"

#include <sys/socket.h>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

void EstablishedConnections::add(const std::shared_ptr<TlsConnection>& conn, X509* cert) {
  X509Ptr own;
  // own takes the reference only once the count is raised; otherwise the entry has no certificate
  // and closeRevoked passes over it.
  if (cert != nullptr && X509_up_ref(cert) == 1) own.reset(cert);
  MutexLock hold(lock_);
  entries_[conn.get()] = Entry{conn, std::move(own)};
}

bool EstablishedConnections::remove(const TlsConnection* conn) {
  // Declared outside the locked block, so what the entry owned is released after the lock.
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

std::vector<std::string> EstablishedConnections::closeRevoked(const RevocationList& crls) {
  std::vector<std::string> lines;
  MutexLock hold(lock_);
  for (auto& [key, entry] : entries_) {
    // A marked entry is skipped, so a second reload before its remove does not log it again.
    if (entry.closed || !entry.cert || !crls.revokes(entry.cert.get())) continue;
    entry.closed = true;
    ::shutdown(entry.conn->channel().fd(), SHUT_RDWR);
    std::string line;
    appendf(line, "Certificate revoked: closed the connection of subject %s, serial %s\n",
            nameText(X509_get_subject_name(entry.cert.get())).c_str(),
            serialText(entry.cert.get()).c_str());
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace orvex
