// NatsLink: this node's one connection to the cluster's NATS servers, its
// JetStream context, and the key-value buckets made on it.
//
// The library's handles are owned by unique_ptr with the library's own
// destroy calls, so that every path out of a half-made link frees what was
// made. A bucket (KvStorePtr) and a watcher (KvWatcherPtr) must go before
// the link that made them: the library keeps no reference of its own.
//
// Failures are status results with a text for the operator: the status's
// text (natsStatus_GetText) and, when the library has one, its last error,
// which may quote the NATS server and so passes through foreignText.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/thread_annotations.h"

namespace orvex {

struct NatsConnectionDeleter {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
};
struct NatsOptionsDeleter {
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
};
struct JsCtxDeleter {
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
};
struct KvStoreDeleter {
  void operator()(kvStore* p) const { kvStore_Destroy(p); }
};
struct KvEntryDeleter {
  void operator()(kvEntry* p) const { kvEntry_Destroy(p); }
};
struct KvWatcherDeleter {
  void operator()(kvWatcher* p) const { kvWatcher_Destroy(p); }
};
struct NatsMsgDeleter {
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
};
struct JsPubAckDeleter {
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
};
struct JsStreamInfoDeleter {
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
};

using NatsConnectionPtr = std::unique_ptr<natsConnection, NatsConnectionDeleter>;
using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;
using JsCtxPtr = std::unique_ptr<jsCtx, JsCtxDeleter>;
using KvStorePtr = std::unique_ptr<kvStore, KvStoreDeleter>;
using KvEntryPtr = std::unique_ptr<kvEntry, KvEntryDeleter>;
using KvWatcherPtr = std::unique_ptr<kvWatcher, KvWatcherDeleter>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsMsgDeleter>;
using JsPubAckPtr = std::unique_ptr<jsPubAck, JsPubAckDeleter>;
using JsStreamInfoPtr = std::unique_ptr<jsStreamInfo, JsStreamInfoDeleter>;

// natsErrorText: "what: the status's text" and the library's last error of
// this thread, escaped.
std::string natsErrorText(const char* what, natsStatus s);

// LinkLog: takes one line for the server's log; called from the library's
// threads as well (reconnects), so it must be safe to call from any thread.
using LinkLog = std::function<void(const std::string& line)>;

// LinkEvents: what the connection's callbacks tell the log. Made by open
// and handed to the library with the callbacks: the closed callback, the
// last one of a connection, frees it. Until then the link may cut it off
// from the log (detach), since the library calls back after the link is
// gone.
class LinkEvents {
 public:
  explicit LinkEvents(LinkLog log) : log_(std::move(log)) {}
  void say(const std::string& line) ORVEX_EXCLUDES(lock_);
  void detach() ORVEX_EXCLUDES(lock_);

 private:
  Mutex lock_;
  LinkLog log_ ORVEX_GUARDED_BY(lock_);
};

struct NatsLinkSettings {
  // urls: one or more NATS URLs, comma-separated (ORVEX_CLUSTER_URL);
  // tls:// for TLS, each server's certificate checked against its URL's host.
  std::string urls;
  // caFile, certFile, keyFile: PEM paths, empty for none (nats_tls.h). A
  // caFile, or a tls:// URL, makes the link TLS, which needs the caFile;
  // certFile and keyFile go together; keyPassphrase opens an encrypted key.
  std::string caFile;         // ORVEX_CLUSTER_CA_FILE
  std::string certFile;       // ORVEX_CLUSTER_CERT_FILE
  std::string keyFile;        // ORVEX_CLUSTER_KEY_FILE
  std::string keyPassphrase;  // never shown
  // clientName: how this node shows in the NATS server's monitoring.
  std::string clientName;
  LinkLog log;
  // connectTimeoutMs: for the first connection, and for each JetStream
  // request (a claim waits no longer than this for its answer).
  int64_t timeoutMs = 2000;
};

// BucketShape: one key-value bucket. ttlMs 0: entries never expire.
// replicas: how many NATS servers keep it (1, or up to 5 in a NATS cluster
// of as many); taken when the bucket is made.
struct BucketShape {
  std::string name;
  int64_t ttlMs = 0;
  int replicas = 1;
};

class NatsLink {
  // Only open makes a link; the token keeps the constructor to it.
  struct Token {};

 public:
  explicit NatsLink(Token) {}
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // open: connects to the first of settings.urls that answers (the library
  // moves to the others on its own when that one goes, and keeps trying for
  // as long as the link lives, logging each loss and return) and opens the
  // JetStream context; over TLS when the settings ask for it (nats_tls.h),
  // and a file that does not load fails here, before any connection. Sends leave at once (SendAsap): a claim is one
  // small request that must not wait in a buffer.
  [[nodiscard]] static natsStatus open(const NatsLinkSettings& settings, std::unique_ptr<NatsLink>& out,
                                       std::string& error);

  // bucket: the bucket of that shape, made when missing (every node asks for the
  // same one; the first makes it).
  [[nodiscard]] natsStatus bucket(const BucketShape& shape, KvStorePtr& out, std::string& error);

  // connected: the connection is up now (not reconnecting, not closed).
  bool connected() const;
  // connectedUrl: the URL of the NATS server the link is on now, empty
  // while it is not connected.
  std::string connectedUrl() const;

  jsCtx* js() const { return js_.get(); }
  natsConnection* connection() const { return conn_.get(); }

 private:
  // events_: owned by the connection's closed callback once connected.
  LinkEvents* events_ = nullptr;
  NatsOptionsPtr options_;
  NatsConnectionPtr conn_;
  JsCtxPtr js_;
};

// splitUrls: the comma-separated list, blanks around each item removed,
// empty items dropped.
std::vector<std::string> splitUrls(const std::string& urls);

}  // namespace orvex
