// The cluster registry against a real nats-server: two or three registries
// in this process stand for as many nodes.
#include "server/cluster/cluster_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/relay/client_list.h"
#include "tests/server/cluster/log_lines.h"
#include "tests/testlib/fake_record_writer.h"
#include "tests/testlib/nats_process.h"
#include "tests/testlib/server_process.h"

namespace orvex {
namespace {

using testing::NatsProcess;
using testing::waitUntil;

// kEventBound: how long a test waits for something another node does
// (a watcher's report, a heartbeat running out); only a fault reaches it.
constexpr int kEventBound = 30000;

class ClusterRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nats.start()) << nats.diagnostics(); }

  ClusterSettings settingsFor(const std::string& name) {
    ClusterSettings s;
    s.urls = nats.url();
    s.node = name;
    // Short enough that a stopped node is noticed within seconds.
    s.heartbeatMs = 200;
    s.heartbeatTtlMs = 1500;
    s.timeoutMs = 1000;
    s.log = [this](const std::string& line) { log.add(line); };
    return s;
  }

  std::unique_ptr<ClusterRegistry> startNode(const std::string& name) {
    std::unique_ptr<ClusterRegistry> r;
    std::string error;
    const natsStatus s = ClusterRegistry::start(settingsFor(name), r, error);
    EXPECT_EQ(s, NATS_OK) << error << "\n" << nats.diagnostics();
    return r;
  }

  static ClaimFacts facts(const std::string& name) { return ClaimFacts{name, std::string(64, 'c')}; }

  static int32_t claimOne(ClusterRegistry& r, const std::string& name) {
    int32_t id = 0;
    EXPECT_EQ(r.claim(facts(name), id), ClaimStatus::kClaimed);
    return id;
  }

  static bool sees(const ClusterRegistry& r, int32_t id, IdHolder h) {
    return waitUntil([&] { return r.holder(id) == h; }, kEventBound);
  }

  NatsProcess nats;
  LogLines log;
};

TEST_F(ClusterRegistryTest, EachNodeTakesALaterEpoch) {
  auto a = startNode("a");
  auto b = startNode("b");
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->epoch(), 1u);
  EXPECT_GT(b->epoch(), a->epoch());
  a.reset();
  auto again = startNode("a");
  ASSERT_TRUE(again);
  EXPECT_GT(again->epoch(), b->epoch());
}

TEST_F(ClusterRegistryTest, ConcurrentClaimsNeverHandOutOneIdTwice) {
  auto a = startNode("a");
  auto b = startNode("b");
  ASSERT_TRUE(a && b);
  // Two threads per node, all claiming until the cluster is full.
  std::mutex lock;
  std::vector<int32_t> given;
  std::vector<ClaimStatus> last;
  const auto claimAll = [&](ClusterRegistry* r, std::string who) {
    for (;;) {
      int32_t id = 0;
      const ClaimStatus st = r->claim(facts(who), id);
      std::lock_guard<std::mutex> hold(lock);
      if (st != ClaimStatus::kClaimed) {
        last.push_back(st);
        return;
      }
      given.push_back(id);
    }
  };
  std::vector<std::thread> threads;
  for (ClusterRegistry* r : {a.get(), b.get(), a.get(), b.get()}) threads.emplace_back(claimAll, r, r->node());
  for (auto& t : threads) t.join();

  std::set<int32_t> unique(given.begin(), given.end());
  EXPECT_EQ(unique.size(), given.size()) << "an id was handed out twice";
  EXPECT_EQ(given.size(), 99u);
  EXPECT_EQ(*unique.begin(), 1);
  EXPECT_EQ(*unique.rbegin(), 99);
  for (ClaimStatus st : last) EXPECT_EQ(st, ClaimStatus::kFull);
  // Each node's mirror agrees with the other on every holder.
  ASSERT_TRUE(waitUntil([&] { return a->users().size() == 99 && b->users().size() == 99; }, kEventBound));
  for (const ListedUser& u : a->users()) {
    const IdHolder other = b->holder(u.id);
    EXPECT_NE(other, IdHolder::kNone);
    EXPECT_NE(other, u.holder) << "id " << u.id << " held by both or by neither";
  }
}

// The single server's order: one past the id given last, wrapping after 99
// to the first free one. Two nodes taking turns give the ids that one
// ClientList gives for the same steps.
TEST_F(ClusterRegistryTest, IdsFollowAndWrapAsOnTheSingleServer) {
  auto a = startNode("a");
  auto b = startNode("b");
  ASSERT_TRUE(a && b);
  ClientList local;
  std::map<int32_t, std::shared_ptr<RecordWriter>> conns;  // the local registrations
  std::map<int32_t, ClusterRegistry*> holders;
  int turn = 0;
  const auto claim = [&] {
    ClusterRegistry* r = (turn++ % 2 == 0) ? a.get() : b.get();
    ClusterRegistry* other = r == a.get() ? b.get() : a.get();
    auto conn = std::make_shared<testing::FakeRecordWriter>();
    std::string trace;
    const int32_t want = local.add(0, nullptr, std::string("x"), conn, &trace);
    conns[want] = conn;
    int32_t got = 0;
    ASSERT_EQ(r->claim(facts("x"), got), ClaimStatus::kClaimed);
    ASSERT_EQ(got, want);
    holders[got] = r;
    // The next claim may be the other node's: it has to have seen this one.
    ASSERT_TRUE(sees(*other, got, IdHolder::kOtherNode));
  };
  const auto release = [&](int32_t id) {
    local.removeConnection(conns[id].get());
    holders[id]->release(id);
    ASSERT_TRUE(sees(*a, id, IdHolder::kNone));
    ASSERT_TRUE(sees(*b, id, IdHolder::kNone));
  };
  for (int i = 0; i < 99; ++i) ASSERT_NO_FATAL_FAILURE(claim());
  int32_t none = 0;
  EXPECT_EQ(a->claim(facts("x"), none), ClaimStatus::kFull);
  for (int32_t id : {5, 50, 7}) ASSERT_NO_FATAL_FAILURE(release(id));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(claim());  // 5, 7, 50
  ASSERT_NO_FATAL_FAILURE(release(99));
  ASSERT_NO_FATAL_FAILURE(release(3));
  ASSERT_NO_FATAL_FAILURE(claim());  // 99: one past 50 is taken up to it
  ASSERT_NO_FATAL_FAILURE(claim());  // 3, after the wrap
  EXPECT_EQ(holders.size(), 99u);
}

TEST_F(ClusterRegistryTest, AClaimCarriesItsNodeAndFacts) {
  auto a = startNode("a");
  auto b = startNode("b");
  ASSERT_TRUE(a && b);
  const std::string name = "Zo\xc3\xa9 \xe2\x80\xae evil";  // as a certificate may hold it
  const int32_t id = claimOne(*a, name);
  ASSERT_TRUE(sees(*b, id, IdHolder::kOtherNode));
  const auto c = b->claimOf(id);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value.node, "a");
  EXPECT_EQ(c->value.epoch, a->epoch());
  EXPECT_EQ(c->value.facts.name, name);
  EXPECT_EQ(c->value.facts.certDigest, std::string(64, 'c'));
  // Each node lists it, as its own or as another node's.
  for (const auto& [r, holder] : {std::pair{a.get(), IdHolder::kThisNode}, std::pair{b.get(), IdHolder::kOtherNode}}) {
    const auto users = r->users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].id, id);
    EXPECT_EQ(users[0].name, name);
    EXPECT_EQ(users[0].holder, holder);
  }
}

TEST_F(ClusterRegistryTest, TheMirrorFollowsTheOtherNodesClaimsAndReleases) {
  auto a = startNode("a");
  ASSERT_TRUE(a);
  const int32_t before = claimOne(*a, "before");  // stands when b starts
  auto b = startNode("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->holder(before), IdHolder::kOtherNode) << "the mirror is complete once start returns";
  const int32_t after = claimOne(*a, "after");
  EXPECT_TRUE(sees(*b, after, IdHolder::kOtherNode));
  a->release(before);
  EXPECT_TRUE(sees(*b, before, IdHolder::kNone));
  EXPECT_EQ(b->holder(after), IdHolder::kOtherNode);
  // A node that ends in order frees its ids and its heartbeat at once.
  a.reset();
  EXPECT_TRUE(sees(*b, after, IdHolder::kNone));
}

TEST_F(ClusterRegistryTest, ReleaseLeavesAnIdThatChangedHandsAlone) {
  auto a = startNode("a");
  auto b = startNode("b");
  ASSERT_TRUE(a && b);
  const int32_t id = claimOne(*a, "x");
  ASSERT_TRUE(sees(*b, id, IdHolder::kOtherNode));
  b->release(id);  // not b's: nothing happens
  a->release(id);
  ASSERT_TRUE(sees(*b, id, IdHolder::kNone));
  int32_t again = 0;
  ASSERT_EQ(b->claimFrom(id, facts("y"), again), ClaimStatus::kClaimed);
  ASSERT_EQ(again, id);
  a->release(id);  // a's claim ended already
  ASSERT_TRUE(sees(*a, id, IdHolder::kOtherNode));
  EXPECT_EQ(b->holder(id), IdHolder::kThisNode);
}

// A node that stops beating (halted as if it had crashed) has its claims
// freed by the survivors; so has a node that restarted under the same name,
// whose claims of its former life nobody will ever release.
TEST_F(ClusterRegistryTest, TheClaimsOfAGoneNodeAreFreed) {
  enum class Gone { kHalted, kRestarted };
  for (Gone how : {Gone::kHalted, Gone::kRestarted}) {
    SCOPED_TRACE(how == Gone::kHalted ? "halted" : "restarted");
    auto gone = startNode("gone");
    // Two survivors, so that both find the claims and only one frees each.
    auto b = startNode("b");
    auto c = startNode("c");
    ASSERT_TRUE(gone && b && c);
    std::vector<int32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(claimOne(*gone, "g"));
    const int32_t kept = claimOne(*b, "b");
    for (int32_t id : ids) ASSERT_TRUE(sees(*c, id, IdHolder::kOtherNode));
    gone->halt();
    std::unique_ptr<ClusterRegistry> successor;
    if (how == Gone::kRestarted) successor = startNode("gone");
    for (int32_t id : ids) {
      EXPECT_TRUE(sees(*b, id, IdHolder::kNone)) << "id " << id;
      EXPECT_TRUE(sees(*c, id, IdHolder::kNone)) << "id " << id;
    }
    EXPECT_EQ(c->holder(kept), IdHolder::kOtherNode) << "a live node's claim is never freed";
    EXPECT_EQ(b->holder(kept), IdHolder::kThisNode);
    EXPECT_TRUE(log.has(how == Gone::kHalted ? "of node gone (its heartbeat stopped)" : "of node gone (it restarted)"));
    // The freed ids can be claimed again.
    int32_t id = 0;
    EXPECT_EQ(c->claimFrom(ids[0], facts("c"), id), ClaimStatus::kClaimed);
    EXPECT_EQ(id, ids[0]);
    c->release(id);
    b->release(kept);
  }
}

TEST_F(ClusterRegistryTest, NoIdWithoutNats) {
  auto a = startNode("a");
  ASSERT_TRUE(a);
  const int32_t held = claimOne(*a, "x");
  nats.stop();
  int32_t id = 0;
  EXPECT_EQ(a->claim(facts("y"), id), ClaimStatus::kUnavailable);
  // What the mirror knows stays readable meanwhile.
  EXPECT_EQ(a->holder(held), IdHolder::kThisNode);
}

}  // namespace
}  // namespace orvex
