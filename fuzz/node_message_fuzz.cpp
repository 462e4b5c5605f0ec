// Fuzz target: what another node of a cluster sends, from the bytes NATS
// delivers (decodeNodeMessage) to the packet step's handling of them
// (handleNodeMessage) and of a client of another node that is gone
// (endRemoteClient), against registries where ids 1 and 2 are clients of
// this node (fake connections), 3 and 4 of other nodes, 5 of none. Each
// input starts with a call between 1 and 3 running and 2's question to 4
// outstanding, so answers, DATA and ends reach every branch.
//
// The whole input is first decoded as one message (the parser's own
// paths); then it is read as steps, at most 12:
//   op byte: bits 0-2 the kind (1 + value mod 7), bit 3 in sequence, bits
//            4-5 the action: 0 a packet follows: src, dest, type and status
//            bytes, a length byte and that many payload bytes (cut to what
//            the input holds); 1 the id in the next byte (mod 6) is gone;
//            2 the port's sends fail from now on; 3 they work again.
// Every record written to a connection must be one whole packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "protocol/packet.h"
#include "server/cluster/node_wire.h"
#include "server/relay/cluster_conferences.h"
#include "server/relay/cluster_step.h"
#include "server/relay/packet_handler.h"
#include "server/tls/record_writer.h"

namespace {

using orvex::fuzz::fold;

constexpr int32_t kMaxClients = 8;
constexpr int kMaxSteps = 12;

class FakeConnection : public orvex::RecordWriter {
 public:
  int writeRecord(const void* buf, std::size_t n) override {
    if (n != orvex::kPacketSize) __builtin_trap();
    fold(buf, n);
    return static_cast<int>(n);
  }
};

// FakeIds: 1 and 2 here, 3 and 4 elsewhere, nothing else.
class FakeIds final : public orvex::IdRegistry {
 public:
  orvex::ClaimStatus claim(const orvex::ClaimFacts&, int32_t&) override { return orvex::ClaimStatus::kUnavailable; }
  void release(int32_t) override {}
  std::vector<orvex::ListedUser> users() const override {
    std::vector<orvex::ListedUser> out;
    for (int32_t id = 1; id <= 4; ++id) out.push_back({id, "user", holder(id)});
    return out;
  }
  orvex::IdHolder holder(int32_t id) const override {
    if (id == 1 || id == 2) return orvex::IdHolder::kThisNode;
    if (id == 3 || id == 4) return orvex::IdHolder::kOtherNode;
    return orvex::IdHolder::kNone;
  }
};

class FakePort final : public orvex::ClusterPort {
 public:
  orvex::IdRegistry& registry() override { return ids_; }
  bool send(int32_t to, orvex::NodeKind kind, const orvex::Packet& p) override {
    fold(&p, sizeof p);
    fold(&to, sizeof to);
    fold(&kind, sizeof kind);
    return !failing;
  }
  bool sendToNode(const std::string& node, orvex::NodeKind kind, const orvex::Packet& p, int32_t shardKey) override {
    fold(node.data(), node.size());
    fold(&p, sizeof p);
    fold(&kind, sizeof kind);
    fold(&shardKey, sizeof shardKey);
    return !failing;
  }
  void resetLegs(int32_t a, int32_t b) override {
    fold(&a, sizeof a);
    fold(&b, sizeof b);
  }
  bool failing = false;

 private:
  FakeIds ids_;
};

struct Registries {
  orvex::Mutex registryLock;
  std::unique_ptr<orvex::ClientList> clientList ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<orvex::ConnectionList> connectionList ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<orvex::AskedCallees> askedCallees ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<orvex::ConferenceList> conferenceList ORVEX_PT_GUARDED_BY(registryLock);
  orvex::ServerMetrics metrics;
  FakePort port;
  std::unique_ptr<orvex::ClusterConferences> conferences ORVEX_PT_GUARDED_BY(registryLock);
  std::shared_ptr<FakeConnection> conns[2] = {std::make_shared<FakeConnection>(), std::make_shared<FakeConnection>()};

  // reset: the registries every input starts from.
  void reset() {
    orvex::MutexLock lock(registryLock);
    clientList = std::make_unique<orvex::ClientList>(kMaxClients);
    connectionList = std::make_unique<orvex::ConnectionList>(kMaxClients);
    askedCallees = std::make_unique<orvex::AskedCallees>(kMaxClients);
    conferenceList = std::make_unique<orvex::ConferenceList>(kMaxClients);
    for (int32_t id = 1; id <= 2; ++id) {
      if (!clientList->addAt(id, id, nullptr, "user", conns[id - 1], nullptr)) __builtin_trap();
    }
    connectionList->startConnection(1, 3);
    askedCallees->ask(4, 2);
    conferences = std::make_unique<orvex::ClusterConferences>(port);
    // 2's conference is at node2; 4 is a member here, through its stand-in.
    conferences->setHome(2, "node2");
    if (!conferences->ensureProxy(*clientList, 4, "user")) __builtin_trap();
    static_cast<void>(conferenceList->create({1, 4}));
    port.failing = false;
  }

  orvex::ServerContext context() {
    orvex::ServerContext c{registryLock,
                           clientList.get(),
                           connectionList.get(),
                           askedCallees.get(),
                           conferenceList.get(),
                           [](const std::string& text) { fold(text.data(), text.size()); },
                           77,
                           &metrics,
                           false};
    c.cluster = &port;
    c.clusterConferences = conferences.get();
    return c;
  }
};

Registries& registries() {
  static Registries r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Call durations are printed: nowhere.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (const auto m = orvex::decodeNodeMessage(std::string_view(reinterpret_cast<const char*>(data), size))) {
    fold(&m->packet, sizeof m->packet);
    // What decodes encodes back to the same bytes.
    if (orvex::encodeNodeMessage(*m) != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  Registries& r = registries();
  r.reset();
  const orvex::ServerContext srv = r.context();
  std::size_t at = 0;
  for (int step = 0; step < kMaxSteps && at < size; ++step) {
    const uint8_t op = data[at++];
    const auto kind = static_cast<orvex::NodeKind>((op & 7) % 7 + 1);
    const bool inSequence = (op & 8) != 0;
    switch ((op >> 4) & 3) {
      case 0: {
        if (at + 5 > size) return 0;
        orvex::Packet p = orvex::makePacket(data[at + 2], data[at], data[at + 1], data[at + 3]);
        const std::size_t n = std::min<std::size_t>({data[at + 4], size - at - 5, sizeof p.payload});
        std::memcpy(p.payload, data + at + 5, n);
        at += 5 + n;
        static const std::string kFrom = "node2";
        orvex::handleNodeMessage(srv, orvex::NodeMessageIn{kind, p, inSequence, kFrom, orvex::getDest(p)});
        break;
      }
      case 1:
        if (at >= size) return 0;
        orvex::endRemoteClient(srv, data[at++] % 6, orvex::DepartureReason::kNodeGone);
        break;
      case 2:
        r.port.failing = true;
        break;
      default:
        r.port.failing = false;
        break;
    }
  }
  return 0;
}
