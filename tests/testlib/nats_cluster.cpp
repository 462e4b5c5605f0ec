#include "tests/testlib/nats_cluster.h"

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/cluster/nats_link.h"
#include "tests/testlib/free_port.h"

namespace orvex::testing {

namespace {

constexpr char kProbeBucket[] = "orvex_probe";

using Clock = std::chrono::steady_clock;

struct StreamNamesDeleter {
  void operator()(jsStreamNamesList* p) const { jsStreamNamesList_Destroy(p); }
};

// connectProbe: the fixture's own connection to the cluster and its
// JetStream context; false while the cluster cannot take one.
bool connectProbe(const std::string& urls, const NatsTls& tls, const NatsProbe& probe, NatsConnectionPtr& conn,
                  JsCtxPtr& js) {
  natsOptions* rawOptions = nullptr;
  if (natsOptions_Create(&rawOptions) != NATS_OK) return false;
  NatsOptionsPtr options(rawOptions);
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= urls.size();) {
    std::size_t end = urls.find(',', start);
    if (end == std::string::npos) end = urls.size();
    list.push_back(urls.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> servers;
  for (const std::string& u : list) servers.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(options.get(), 2000);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(options.get(), false);
  // As the nodes' link does: each send leaves from the calling thread, so no
  // flusher thread writes to the TLS connection beside it.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options.get(), true);
  if (s == NATS_OK && !tls.certFile.empty()) {
    s = natsOptions_SetSecure(options.get(), true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(options.get(), tls.caFile.c_str());
    if (s == NATS_OK)
      s = natsOptions_LoadCertificatesChain(options.get(), probe.certFile.c_str(), probe.keyFile.c_str());
  }
  if (s != NATS_OK) return false;
  natsConnection* rawConn = nullptr;
  if (natsConnection_Connect(&rawConn, options.get()) != NATS_OK) return false;
  conn.reset(rawConn);
  jsOptions jsOpts;
  if (jsOptions_Init(&jsOpts) != NATS_OK) return false;
  jsOpts.Wait = 2000;
  jsCtx* rawJs = nullptr;
  if (natsConnection_JetStream(&rawJs, conn.get(), &jsOpts) != NATS_OK) return false;
  js.reset(rawJs);
  return true;
}

// probeOnce: connects, makes the probe bucket with three replicas and
// removes it; false while the cluster cannot yet.
bool probeOnce(const std::string& urls, const NatsTls& tls, const NatsProbe& probe) {
  NatsConnectionPtr conn;
  JsCtxPtr js;
  if (!connectProbe(urls, tls, probe, conn, js)) return false;
  kvConfig cfg;
  if (kvConfig_Init(&cfg) != NATS_OK) return false;
  cfg.Bucket = kProbeBucket;
  cfg.Replicas = NatsCluster::kSize;
  kvStore* rawKv = nullptr;
  if (js_CreateKeyValue(&rawKv, js.get(), &cfg) != NATS_OK) return false;
  KvStorePtr kv(rawKv);
  return js_DeleteKeyValue(js.get(), kProbeBucket) == NATS_OK;
}

// streamsCurrentOnce: whether every stream has a leader and each of its
// other replicas is online and current.
bool streamsCurrentOnce(const std::string& urls, const NatsTls& tls, const NatsProbe& probe) {
  NatsConnectionPtr conn;
  JsCtxPtr js;
  if (!connectProbe(urls, tls, probe, conn, js)) return false;
  jsStreamNamesList* rawNames = nullptr;
  const natsStatus s = js_StreamNames(&rawNames, js.get(), nullptr, nullptr);
  if (s == NATS_NOT_FOUND) return true;  // no stream yet
  if (s != NATS_OK) return false;
  std::unique_ptr<jsStreamNamesList, StreamNamesDeleter> names(rawNames);
  for (int i = 0; i < names->Count; ++i) {
    jsStreamInfo* rawInfo = nullptr;
    if (js_GetStreamInfo(&rawInfo, js.get(), names->List[i], nullptr, nullptr) != NATS_OK) return false;
    JsStreamInfoPtr info(rawInfo);
    const jsClusterInfo* c = info->Cluster;
    if (c == nullptr || c->Leader == nullptr || c->ReplicasLen != info->Config->Replicas - 1) return false;
    for (int r = 0; r < c->ReplicasLen; ++r) {
      if (!c->Replicas[r]->Current || c->Replicas[r]->Offline) return false;
    }
  }
  return true;
}

}  // namespace

NatsCluster::NatsCluster(NatsSetup common, NatsProbe probe) : common_(std::move(common)), probe_(std::move(probe)) {
  // The probe's bucket is none of a node's, so the probe is a user of its own.
  if (!probe_.subjectDn.empty()) {
    const std::string bucket = std::string("KV_") + kProbeBucket;
    common_.users.push_back(NatsUser{probe_.subjectDn,
                                     // It also reads the state of every stream, and changes only its own.
                                     {"$JS.API.STREAM.CREATE." + bucket, "$JS.API.STREAM.INFO.>",
                                      "$JS.API.STREAM.NAMES", "$JS.API.STREAM.DELETE." + bucket},
                                     {"_INBOX.>"}});
  }
}

NatsCluster::~NatsCluster() {
  for (auto& s : servers_) s->stop();
}

bool NatsCluster::start(int timeoutMs) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (startOnce(timeoutMs)) return jetStreamReady(timeoutMs);
    // A port was taken between freePort and bind: all again, on others.
    for (auto& s : servers_) s->stop();
  }
  return false;
}

bool NatsCluster::startOnce(int timeoutMs) {
  std::vector<int> clientPorts, routePorts;
  for (int i = 0; i < kSize; ++i) {
    clientPorts.push_back(freePort());
    routePorts.push_back(freePort());
  }
  servers_.clear();
  for (int i = 0; i < kSize; ++i) {
    NatsSetup s = common_;
    s.serverName = "nats-" + std::to_string(i + 1);
    s.clusterName = "orvex-nats";
    s.port = clientPorts[static_cast<std::size_t>(i)];
    s.clusterPort = routePorts[static_cast<std::size_t>(i)];
    s.routePorts.clear();
    for (int j = 0; j < kSize; ++j) {
      if (j != i) s.routePorts.push_back(routePorts[static_cast<std::size_t>(j)]);
    }
    servers_.push_back(std::make_unique<NatsProcess>(std::move(s)));
  }
  for (auto& s : servers_) {
    if (!s->start(timeoutMs)) return false;
  }
  return true;
}

bool NatsCluster::jetStreamReady(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (probeOnce(urls(), common_.tls, probe_)) return true;
    // The meta leader is elected some seconds after the routes are up.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->url();
  return out;
}

bool NatsCluster::restart(int i, int timeoutMs) {
  NatsProcess& s = *servers_[static_cast<std::size_t>(i)];
  s.stop();
  // Listening is not yet being back: until its JetStream has rejoined the
  // others and its streams have caught up, losing another server leaves
  // them without a quorum.
  if (!s.start(timeoutMs) || !jetStreamReady(timeoutMs)) return false;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (streamsCurrentOnce(urls(), common_.tls, probe_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

int NatsCluster::indexOf(const std::string& url) const {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]->url() == url) return static_cast<int>(i);
  }
  return -1;
}

std::string NatsCluster::diagnostics() {
  std::string out;
  for (auto& s : servers_) out += s->diagnostics() + "\n";
  return out;
}

}  // namespace orvex::testing
