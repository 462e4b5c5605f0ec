// ClientList: the registry of registered clients.
//
// Ids run from 1 to maxClients (99 unless ORVEX_MAX_CLIENTS says otherwise),
// at most maxClients clients at once; entry 0 is unused. Ids are given in
// increasing order, wrapping after maxClients to the next id that is free, so
// that an id freed by a client that has gone is given again as late as
// possible. A node of a cluster registers its clients under the ids the
// cluster gives (addAt) instead, which may be any id of that range. The registry keeps a certificate reference of its
// own per entry, the certificate's common name, and a shared (not owning in the sense of the servlet) pointer to the
// connection the client registered on.
//
// Locking: the registry has no lock of its own. Every call runs under the
// server's registryLock, together with the call registry. Methods that trace
// append their text to a caller's buffer, so that the caller writes it to
// standard output after the lock is released: nothing here prints while the
// lock is held (out of memory for a list is the one exception: it ends the
// process).
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"
#include "protocol/user_names.h"
#include "server/config/limits.h"
#include "server/tls/record_writer.h"

namespace orvex {

class ClientList {
 public:
  // kActiveWindow: a client active within this many seconds before a list
  // request counts as active (the bound is included).
  static constexpr int64_t kActiveWindow = 9999;

  // TimeSource: seconds since the epoch; replaceable for tests.
  using TimeSource = int64_t (*)();

  // ClientList: an empty registry of ids 1 to maxClients (a value below 1
  // counts as 1).
  explicit ClientList(int32_t maxClients = kMaxRegistered);
  ~ClientList() = default;  // each entry's X509Ptr releases its reference
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  // maxClients: the largest id, and the most clients registered at once.
  int32_t maxClients() const { return maxClients_; }

  // getNewID: the id that the next add will give; when every id is taken,
  // the place where the search for a free one starts (1 to maxClients + 1).
  int64_t getNewID() const;

  // add: registers under the next id with key, a reference of the registry's
  // own to certificate (may be null), its common name as commonName gives
  // it, and the connection. Traces "Added Client %d" when trace is set.
  // Returns the id, or 0 when maxClients clients are registered.
  int32_t add(int64_t key, X509* certificate, std::string name, std::shared_ptr<RecordWriter> ssl, std::string* trace);
  // The same, the name taken from certificate here.
  int32_t add(int64_t key, X509* certificate, std::shared_ptr<RecordWriter> ssl, std::string& trace);

  // addAt: registers as add does, under exactly id (one the cluster gave).
  // False, and nothing changed, when id is outside 1 to maxClients or
  // registered already. The next add searches from id + 1, as after add.
  [[nodiscard]] bool addAt(int32_t id, int64_t key, X509* certificate, std::string name,
                           std::shared_ptr<RecordWriter> ssl, std::string* trace);

  // getClientID: the first id whose key equals key, or 0.
  int64_t getClientID(int64_t key) const;

  // setActive: marks a registered id active now; other ids are ignored.
  void setActive(int64_t id);

  // updateStatus: marks active every client active within kActiveWindow.
  // Always 0.
  int32_t updateStatus();

  // getClientList: the active ids other than requester, 4 bytes each,
  // big-endian, increasing, then a zero byte; len receives 4 per id. The
  // buffer holds every id the registry could hold; the caller owns it. Out of memory: "No Memory Left", exit status 0.
  std::unique_ptr<uint8_t[]> getClientList(int32_t requester, int32_t& len, std::string& trace);

  // getClientCertificate: the entry's certificate, or null; the registry
  // keeps its reference (the caller must not free it).
  X509* getClientCertificate(int32_t id) const;

  // getClientStream: the entry's connection, or null once cleared.
  std::shared_ptr<RecordWriter> getClientStream(int64_t id) const;

  // getClientPublicKey: extracts and prints the public key of an entry's
  // certificate; null (with a message on standard error) when there is none.
  EvpPkeyPtr getClientPublicKey(int64_t id) const;

  // clearClientStream: forgets ssl in every entry that holds it.
  void clearClientStream(const RecordWriter* ssl);

  // removeConnection: ends every registration made on ssl (the client has
  // gone): its id is free again and no longer listed. Returns those ids.
  std::vector<int32_t> removeConnection(const RecordWriter* ssl);

  // getClientName: the common name of the entry's certificate as the
  // certificate holds it (UTF-8, whole: up to kMaxCertNameBytes), or empty.
  // A list shows it in its listedForm (protocol/user_names.h).
  const std::string& getClientName(int64_t id) const;

  // idOnConnection: the id registered on ssl, or 0 when none is.
  int32_t idOnConnection(const RecordWriter* ssl) const;

  // setFeatures / features: the feature bits a registered id announced
  // (FEATURES, protocol/conference_wire.h); 0 until it does, and again for
  // the next holder of the id. Other ids are ignored, and have none.
  void setFeatures(int64_t id, uint32_t bits);
  uint32_t features(int64_t id) const;

  // countWithCertificate: the registrations made with cert (the same
  // certificate, compared whole, not by name); 0 for null.
  int32_t countWithCertificate(const X509* cert) const;

  // version: changes with every registration that is added or ends and
  // every connection that is cleared. The one member that may be read
  // without the lock (it changes only under it), so that a relay can tell
  // without the lock whether the sender and receiver it checked last still
  // stand.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // setTimeSource: replaces the clock (tests).
  void setTimeSource(TimeSource now) { now_ = now; }

 private:
  // Entry: one id's registration; used false: the id is free.
  struct Entry {
    bool used = false;
    int16_t active = 0;
    uint32_t features = 0;
    int64_t key = 0;
    int64_t lastActive = 0;
    X509Ptr certificate;
    std::shared_ptr<RecordWriter> stream;
    std::string name;
  };

  bool inUse(int64_t id) const { return id >= 1 && id <= maxClients_ && entries_[static_cast<std::size_t>(id)].used; }
  const Entry& at(int64_t id) const { return entries_[static_cast<std::size_t>(id)]; }
  Entry& at(int64_t id) { return entries_[static_cast<std::size_t>(id)]; }
  // findFree: the first free id from nextID on, wrapping after maxClients;
  // 0 if none.
  int32_t findFree() const;
  // take: fills the free entry of id (in range) as add describes.
  void take(int32_t id, int64_t key, X509* cert, std::string name, std::shared_ptr<RecordWriter> ssl,
            std::string* trace);

  int32_t maxClients_;
  // entries_: by id, 0 to maxClients_ (entry 0 unused).
  std::vector<Entry> entries_;
  // Where the search for the next id starts: one past the id given last.
  int32_t nextID;
  TimeSource now_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace orvex
