#include "server/relay/client_list.h"

#include <openssl/pem.h>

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

ClientList::ClientList() : nextID(1), now_(&wallSeconds) {}

int32_t ClientList::findFree() const {
  for (int32_t k = 0; k < kMaxClients; ++k) {
    const int32_t id = (nextID - 1 + k) % kMaxClients + 1;
    if (!used_[id]) return id;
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
  version_.fetch_add(1, std::memory_order_release);
  used_[id] = true;
  clientKey[id] = key;
  if (cert != nullptr) X509_up_ref(cert);
  certificate[id].reset(cert);
  name_[id] = std::move(name);
  stream[id] = std::move(ssl);
  active[id] = 0;
  features_[id] = 0;
  lastActive[id] = now_();
  if (trace != nullptr) appendf(*trace, "Added Client %d\n", id);
  nextID = id + 1;
  return id;
}

int64_t ClientList::getClientID(int64_t key) const {
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (used_[id] && clientKey[id] == key) return id;
  }
  return 0;
}

void ClientList::setActive(int64_t id) {
  if (!inUse(id)) return;
  active[id] = 1;
  lastActive[id] = now_();
}

int32_t ClientList::updateStatus() {
  const int64_t now = now_();
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (used_[id] && now - lastActive[id] <= kActiveWindow) active[id] = 1;
  }
  return 0;
}

std::unique_ptr<uint8_t[]> ClientList::getClientList(int32_t requester, int32_t& len, std::string& trace) {
  const std::size_t size = 4 * static_cast<std::size_t>(kTableSize) + 4;
  std::unique_ptr<uint8_t[]> list(new (std::nothrow) uint8_t[size]);
  if (!list) {
    writeAll(stdout, trace);
    std::printf("No Memory Left");
    std::exit(0);
  }
  std::memset(list.get(), 0, size);
  updateStatus();
  int32_t n = 0;
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (!used_[id] || active[id] != 1 || id == requester) continue;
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
  if (inUse(id)) features_[id] = bits;
}

uint32_t ClientList::features(int64_t id) const { return inUse(id) ? features_[id] : 0; }

X509* ClientList::getClientCertificate(int32_t id) const {
  if (!inUse(id)) return nullptr;
  return certificate[id].get();
}

std::shared_ptr<RecordWriter> ClientList::getClientStream(int64_t id) const {
  if (!inUse(id)) return nullptr;
  return stream[id];
}

EvpPkeyPtr ClientList::getClientPublicKey(int64_t id) const {
  if (!inUse(id) || !certificate[id]) {
    std::fprintf(stderr, "Could not find %d clientCertificate\n", static_cast<int>(id));
    return nullptr;
  }
  EvpPkeyPtr key(X509_get_pubkey(certificate[id].get()));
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
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (used_[id] && stream[id].get() == ssl) stream[id].reset();
  }
}

std::vector<int32_t> ClientList::removeConnection(const RecordWriter* ssl) {
  version_.fetch_add(1, std::memory_order_release);
  std::vector<int32_t> gone;
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (!used_[id] || stream[id].get() != ssl) continue;
    gone.push_back(id);
    used_[id] = false;
    clientKey[id] = 0;
    active[id] = 0;
    lastActive[id] = 0;
    certificate[id].reset();
    name_[id].clear();
    stream[id].reset();
  }
  return gone;
}

const std::string& ClientList::getClientName(int64_t id) const {
  static const std::string kNone;
  return inUse(id) ? name_[id] : kNone;
}

int32_t ClientList::idOnConnection(const RecordWriter* ssl) const {
  if (ssl == nullptr) return 0;
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    if (used_[id] && stream[id].get() == ssl) return id;
  }
  return 0;
}

int32_t ClientList::countWithCertificate(const X509* cert) const {
  if (cert == nullptr) return 0;
  int32_t n = 0;
  for (int32_t id = 1; id <= kMaxClients; ++id) {
    // X509_cmp compares the certificates' digests and then their encodings:
    // two certificates with one name are still two.
    if (used_[id] && certificate[id] && X509_cmp(certificate[id].get(), cert) == 0) ++n;
  }
  return n;
}

}  // namespace orvex
