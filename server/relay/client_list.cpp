/*
 * Holds registrations in an array indexed directly by client id. add picks an id through findFree
 * and addAt is given one; both fill the entry in take, which also moves the starting point of the
 * next search. Lookups by id check inUse first, so unknown ids yield null, 0 or an empty name,
 * while lookups by key, connection or certificate scan the ids in increasing order. An entry lasts
 * until removeConnection resets it.
 */
#include "server/relay/client_list.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "protocol/cert_names.h"
#include "protocol/packet.h"
#include "protocol/text_format.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {
int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

// maxClients_ is declared before entries_, so the clamped value sizes the array: 99 clients need
// 100 entries because slot 0 stays unused.
ClientList::ClientList(int32_t maxClients)
    : maxClients_(std::max<int32_t>(maxClients, 1)),
      entries_(static_cast<std::size_t>(maxClients_) + 1),
      nextID(1),
      now_(&wallSeconds) {}

int32_t ClientList::findFree() const {
  for (int32_t k = 0; k < maxClients_; ++k) {
    // nextID is maxClients_ + 1 after the largest id was given: with 99 ids and nextID 100, k = 0
    // yields 99 % 99 + 1 = 1, so the search wraps.
    const int32_t id = (nextID - 1 + k) % maxClients_ + 1;
    if (!at(id).used) return id;
  }
  return 0;
}

int64_t ClientList::getNewID() const {
  const int32_t id = findFree();
  return id != 0 ? id : nextID;
}

int32_t ClientList::add(int64_t key, X509* cert, std::shared_ptr<RecordWriter> ssl, std::string& trace) {
  return add(key, cert, commonName(cert, kMaxCertNameBytes), std::move(ssl), &trace);
}

int32_t ClientList::add(int64_t key, X509* cert, std::string name, std::shared_ptr<RecordWriter> ssl,
                        std::string* trace) {
  const int32_t id = findFree();
  if (id == 0) return 0;
  take(id, key, cert, std::move(name), std::move(ssl), trace);
  return id;
}

bool ClientList::addAt(int32_t id, int64_t key, X509* cert, std::string name, std::shared_ptr<RecordWriter> ssl,
                       std::string* trace) {
  if (id < 1 || id > maxClients_ || at(id).used) return false;
  take(id, key, cert, std::move(name), std::move(ssl), trace);
  return true;
}

void ClientList::take(int32_t id, int64_t key, X509* cert, std::string name, std::shared_ptr<RecordWriter> ssl,
                      std::string* trace) {
  version_.fetch_add(1, std::memory_order_release);
  Entry& e = at(id);
  e.used = true;
  e.key = key;
  // The entry's X509Ptr will release one reference, so one is taken here and the caller keeps its
  // own.
  if (cert != nullptr) X509_up_ref(cert);
  e.certificate.reset(cert);
  e.name = std::move(name);
  e.stream = std::move(ssl);
  e.active = 0;
  e.features = 0;
  // Stamping the time lets updateStatus mark a new client active for a list requested within
  // kActiveWindow, even if setActive was never called for it.
  e.lastActive = now_();
  if (trace != nullptr) appendf(*trace, "Added Client %d\n", id);
  nextID = id + 1;
}

int64_t ClientList::getClientID(int64_t key) const {
  for (int32_t id = 1; id <= maxClients_; ++id) {
    if (at(id).used && at(id).key == key) return id;
  }
  return 0;
}

void ClientList::setActive(int64_t id) {
  if (!inUse(id)) return;
  at(id).active = 1;
  at(id).lastActive = now_();
}

int32_t ClientList::updateStatus() {
  const int64_t now = now_();
  for (int32_t id = 1; id <= maxClients_; ++id) {
    if (at(id).used && now - at(id).lastActive <= kActiveWindow) at(id).active = 1;
  }
  return 0;
}

std::unique_ptr<uint8_t[]> ClientList::getClientList(int32_t requester, int32_t& len, std::string& trace) {
  // Room for every id plus a spare word: 99 clients give 4 * 100 + 4 = 404 bytes, while the
  // longest list takes 396, so the closing zero byte fits.
  const std::size_t size = 4 * (static_cast<std::size_t>(maxClients_) + 1) + 4;
  std::unique_ptr<uint8_t[]> list(new (std::nothrow) uint8_t[size]);
  if (!list) {
    // The process ends here, so the trace gathered so far is written first or it would be lost.
    writeAll(stdout, trace);
    std::printf("No Memory Left");
    std::exit(0);
  }
  std::memset(list.get(), 0, size);
  updateStatus();
  int32_t n = 0;
  for (int32_t id = 1; id <= maxClients_; ++id) {
    if (!at(id).used || at(id).active != 1 || id == requester) continue;
    storeBe32(list.get() + 4 * n, id);
    ++n;
  }
  len = 4 * n;
  list[static_cast<std::size_t>(4 * n)] = 0;
  // Every id's first byte is zero, so the list read as text is empty.
  appendf(trace, "len = %d, list: %s\n", len, reinterpret_cast<const char*>(list.get()));
  appendf(trace, "Client List: ");
  appendDump(trace, list.get(), static_cast<std::size_t>(len), DumpStyle::kPlain);
  appendf(trace, "\n");
  return list;
}

void ClientList::setFeatures(int64_t id, uint32_t bits) {
  if (inUse(id)) at(id).features = bits;
}

uint32_t ClientList::features(int64_t id) const { return inUse(id) ? at(id).features : 0; }

X509* ClientList::getClientCertificate(int32_t id) const {
  if (!inUse(id)) return nullptr;
  return at(id).certificate.get();
}

std::shared_ptr<RecordWriter> ClientList::getClientStream(int64_t id) const {
  if (!inUse(id)) return nullptr;
  return at(id).stream;
}

EvpPkeyPtr ClientList::getClientPublicKey(int64_t id) const {
  if (!inUse(id) || !at(id).certificate) {
    std::fprintf(stderr, "Could not find %d clientCertificate\n", static_cast<int>(id));
    return nullptr;
  }
  // X509_get_pubkey returns a reference of its own, so the key stays usable after the entry is
  // gone.
  EvpPkeyPtr key(X509_get_pubkey(at(id).certificate.get()));
  if (!key) {
    std::fprintf(stderr, "Error getting public key from certificate");
    return nullptr;
  }
  switch (EVP_PKEY_base_id(key.get())) {
    case EVP_PKEY_RSA:
      std::printf("%d bit RSA Key\n\n", EVP_PKEY_bits(key.get()));
      PEM_write_PUBKEY(stdout, key.get());
      break;
    case EVP_PKEY_DSA:
      std::printf("%d bit DSA Key\n\n", EVP_PKEY_bits(key.get()));
      break;
    default:
      std::printf("%d bit non-RSA/DSA Key\n\n", EVP_PKEY_bits(key.get()));
      break;
  }
  return key;
}

void ClientList::clearClientStream(const RecordWriter* ssl) {
  version_.fetch_add(1, std::memory_order_release);
  for (int32_t id = 1; id <= maxClients_; ++id) {
    // Only the connection is dropped: the id stays taken and the certificate and name remain,
    // whereas removeConnection frees the id.
    if (at(id).used && at(id).stream.get() == ssl) at(id).stream.reset();
  }
}

std::vector<int32_t> ClientList::removeConnection(const RecordWriter* ssl) {
  version_.fetch_add(1, std::memory_order_release);
  std::vector<int32_t> gone;
  for (int32_t id = 1; id <= maxClients_; ++id) {
    if (!at(id).used || at(id).stream.get() != ssl) continue;
    gone.push_back(id);
    // Assigning an empty entry releases the certificate and connection references and clears the
    // features. nextID is left alone, so add gives the id again only when its search comes round
    // to it.
    at(id) = Entry{};
  }
  return gone;
}

const std::string& ClientList::getClientName(int64_t id) const {
  // The function returns a reference, so the empty name for an unknown id must outlive the call.
  static const std::string kNone;
  return inUse(id) ? at(id).name : kNone;
}

int32_t ClientList::idOnConnection(const RecordWriter* ssl) const {
  // Entries whose connection was cleared hold null, so a null ssl would otherwise match one of
  // them.
  if (ssl == nullptr) return 0;
  for (int32_t id = 1; id <= maxClients_; ++id) {
    if (at(id).used && at(id).stream.get() == ssl) return id;
  }
  return 0;
}

int32_t ClientList::countWithCertificate(const X509* cert) const {
  if (cert == nullptr) return 0;
  int32_t n = 0;
  for (int32_t id = 1; id <= maxClients_; ++id) {
    // X509_cmp compares the certificates' digests and then their encodings:
    // two certificates with one name are still two.
    if (at(id).used && at(id).certificate && X509_cmp(at(id).certificate.get(), cert) == 0) ++n;
  }
  return n;
}

}  // namespace orvex
