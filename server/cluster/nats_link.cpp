#include "server/cluster/nats_link.h"

#include <string>
#include <vector>

#include "protocol/foreign_text.h"
#include "server/cluster/nats_tls.h"

namespace orvex {

namespace {

// The library's last error may quote the NATS server; only so much of it.
constexpr std::size_t kMaxLibraryText = 200;

void logLine(void* closure, const std::string& line) { static_cast<LinkEvents*>(closure)->say(line); }

void onDisconnected(natsConnection*, void* closure) {
  logLine(closure, "cluster: lost the connection to NATS; reconnecting (ids are not handed out meanwhile)");
}

void onReconnected(natsConnection* nc, void* closure) {
  char url[256] = {0};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
  logLine(closure, "cluster: connected to NATS again at " + foreignText(url, sizeof url));
}

void onClosed(natsConnection*, void* closure) {
  // The last callback of a connection: the events are the library's until
  // here, and end with it.
  std::unique_ptr<LinkEvents> events(static_cast<LinkEvents*>(closure));
  events->say("cluster: the connection to NATS is closed");
}

void onAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  // NATS_SLOW_CONSUMER lands here: a watcher that fell behind lost updates.
  logLine(closure, std::string("cluster: NATS reports ") + natsStatus_GetText(err));
}

}  // namespace

void LinkEvents::say(const std::string& line) {
  MutexLock hold(lock_);
  if (log_) log_(line);
}

void LinkEvents::detach() {
  MutexLock hold(lock_);
  log_ = nullptr;
}

NatsLink::~NatsLink() {
  // The connection's callbacks still run after it is destroyed, on the
  // library's thread: from here on they say nothing to a log that may be
  // gone, and an orderly close is no loss of NATS to report.
  if (events_ != nullptr) events_->detach();
}

std::string natsErrorText(const char* what, natsStatus s) {
  std::string text = std::string(what) + ": " + natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && last != NATS_OK) {
    text += " (";
    appendForeign(text, detail, kMaxLibraryText);
    text += ")";
  }
  return text;
}

std::vector<std::string> splitUrls(const std::string& urls) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= urls.size()) {
    std::size_t end = urls.find(',', start);
    if (end == std::string::npos) end = urls.size();
    std::size_t b = start, e = end;
    while (b < e && (urls[b] == ' ' || urls[b] == '\t')) ++b;
    while (e > b && (urls[e - 1] == ' ' || urls[e - 1] == '\t')) --e;
    if (e > b) out.push_back(urls.substr(b, e - b));
    start = end + 1;
  }
  return out;
}

natsStatus NatsLink::open(const NatsLinkSettings& settings, std::unique_ptr<NatsLink>& out, std::string& error) {
  const std::vector<std::string> urls = splitUrls(settings.urls);
  if (urls.empty()) {
    error = "cluster: no NATS URL given";
    return NATS_INVALID_ARG;
  }
  std::vector<const char*> list;
  for (const std::string& u : urls) list.push_back(u.c_str());

  auto link = std::make_unique<NatsLink>(Token{});
  auto events = std::make_unique<LinkEvents>(settings.log);
  void* closure = events.get();

  natsOptions* rawOptions = nullptr;
  natsStatus s = natsOptions_Create(&rawOptions);
  link->options_.reset(rawOptions);
  if (s != NATS_OK) {
    error = natsErrorText("cluster: natsOptions_Create", s);
    return s;
  }
  natsOptions* o = link->options_.get();
  // Each call's status is kept in order; the first failure stops the rest.
  const auto step = [&s](natsStatus r) {
    if (s == NATS_OK) s = r;
  };
  step(natsOptions_SetServers(o, list.data(), static_cast<int>(list.size())));
  step(natsOptions_SetName(o, settings.clientName.c_str()));
  step(natsOptions_SetTimeout(o, settings.timeoutMs));
  step(natsOptions_SetSendAsap(o, true));
  step(natsOptions_SetAllowReconnect(o, true));
  // Never give up: a node without NATS hands out no ids until it is back.
  step(natsOptions_SetMaxReconnect(o, -1));
  step(natsOptions_SetReconnectWait(o, 500));
  step(natsOptions_SetDisconnectedCB(o, onDisconnected, closure));
  step(natsOptions_SetReconnectedCB(o, onReconnected, closure));
  step(natsOptions_SetClosedCB(o, onClosed, closure));
  step(natsOptions_SetErrorHandler(o, onAsyncError, closure));
  if (s != NATS_OK) {
    error = natsErrorText("cluster: the NATS options", s);
    return s;
  }
  s = applyNatsTls(o, urls, NatsTlsFiles{settings.caFile, settings.certFile, settings.keyFile, settings.keyPassphrase},
                   error);
  if (s != NATS_OK) return s;

  natsConnection* rawConn = nullptr;
  s = natsConnection_Connect(&rawConn, o);
  if (s != NATS_OK) {
    // No connection, so no callback will ever use the events.
    error = natsErrorText("cluster: cannot connect to NATS (ORVEX_CLUSTER_URL)", s);
    return s;
  }
  link->events_ = events.release();  // from now on the closed callback's
  link->conn_.reset(rawConn);

  jsOptions jsOpts;
  s = jsOptions_Init(&jsOpts);
  if (s == NATS_OK) {
    jsOpts.Wait = settings.timeoutMs;
    jsCtx* rawJs = nullptr;
    s = natsConnection_JetStream(&rawJs, link->conn_.get(), &jsOpts);
    link->js_.reset(rawJs);
  }
  if (s != NATS_OK) {
    error = natsErrorText("cluster: JetStream", s);
    return s;
  }
  out = std::move(link);
  return NATS_OK;
}

natsStatus NatsLink::bucket(const BucketShape& shape, KvStorePtr& out, std::string& error) {
  kvConfig cfg;
  natsStatus s = kvConfig_Init(&cfg);
  if (s != NATS_OK) {
    error = natsErrorText("cluster: kvConfig_Init", s);
    return s;
  }
  cfg.Bucket = shape.name.c_str();
  cfg.History = 1;
  // The library passes TTL to the stream's MaxAge as it is: nanoseconds.
  cfg.TTL = shape.ttlMs * 1000 * 1000;
  cfg.Replicas = shape.replicas;
  kvStore* raw = nullptr;
  s = js_CreateKeyValue(&raw, js_.get(), &cfg);
  if (s != NATS_OK) {
    // Made meanwhile by another node, perhaps with settings of an older
    // version: use it as it is.
    const std::string createError = natsErrorText(("cluster: cannot make the bucket " + shape.name).c_str(), s);
    raw = nullptr;
    s = js_KeyValue(&raw, js_.get(), shape.name.c_str());
    if (s != NATS_OK) error = createError;
  }
  out.reset(raw);
  return s;
}

std::string NatsLink::connectedUrl() const {
  char url[256] = {0};
  if (!conn_ || natsConnection_GetConnectedUrl(conn_.get(), url, sizeof url) != NATS_OK) return {};
  return foreignText(url, sizeof url);
}

bool NatsLink::connected() const { return conn_ && natsConnection_Status(conn_.get()) == NATS_CONN_STATUS_CONNECTED; }

}  // namespace orvex
