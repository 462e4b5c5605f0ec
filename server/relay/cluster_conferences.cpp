#include "server/relay/cluster_conferences.h"

#include <cstring>
#include <utility>

#include "server/config/limits.h"

namespace orvex {

namespace {

// ProxyWriter: a stand-in's connection: what the home writes to the
// member goes to the member's node.
class ProxyWriter final : public RecordWriter {
 public:
  ProxyWriter(ClusterPort& port, int32_t id) : port_(port), id_(id) {}
  int writeRecord(const void* buf, std::size_t n) override {
    // The port is handed a whole Packet, so a record of another size is refused; the caller sees
    // -1 for that and for a failed send alike.
    if (n != sizeof(Packet)) return -1;
    Packet p;
    std::memcpy(&p, buf, sizeof p);
    return port_.send(id_, NodeKind::kConfDeliver, p) ? static_cast<int>(n) : -1;
  }

 private:
  ClusterPort& port_;
  const int32_t id_;
};

}  // namespace

bool ClusterConferences::ensureProxy(ClientList& clients, int32_t id, const std::string& name) {
  if (proxies_.count(id) != 0) return true;
  auto ctx = std::make_shared<ServletContext>();
  ctx->self = std::make_shared<ProxyWriter>(port_, id);
  ctx->peerName = name;
  ctx->othersWriteMs = static_cast<int>(kNodeDeliveryStall.count());
  if (!clients.addAt(id, id, nullptr, name, ctx->self, nullptr)) return false;
  // Must follow addAt, which resets the features to 0; for an unregistered id the call would be
  // ignored.
  clients.setFeatures(id, kFeatureConferences);
  proxies_.emplace(id, std::move(ctx));
  return true;
}

std::shared_ptr<ServletContext> ClusterConferences::proxy(int32_t id) const {
  const auto it = proxies_.find(id);
  return it == proxies_.end() ? nullptr : it->second;
}

std::shared_ptr<ServletContext> ClusterConferences::takeProxy(int32_t id) {
  const auto it = proxies_.find(id);
  if (it == proxies_.end()) return nullptr;
  std::shared_ptr<ServletContext> ctx = std::move(it->second);
  proxies_.erase(it);
  return ctx;
}

std::vector<ClusterConferences::HomeGone> ClusterConferences::takeHomesAt(const std::string& node) {
  std::vector<HomeGone> out;
  for (auto it = homes_.begin(); it != homes_.end();) {
    if (it->second.node != node) {
      ++it;
      continue;
    }
    // Copied out before the erase destroys the note; conference is 0 if noteConference never
    // recorded one.
    out.push_back(HomeGone{it->first, it->second.conference, it->second.identity});
    it = homes_.erase(it);
  }
  return out;
}

std::string ClusterConferences::homeOf(int32_t id, bool* joined) const {
  const auto it = homes_.find(id);
  if (joined != nullptr) *joined = it != homes_.end() && it->second.joined;
  return it == homes_.end() ? std::string() : it->second.node;
}

}  // namespace orvex
