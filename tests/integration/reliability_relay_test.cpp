// The relay soak: 49 call pairs (98 clients, the registry's limit less the
// one id that stays free) stream DATA both ways at once. Every packet carries
// its sender, its addressee, a sequence number and a checksum of its payload,
// so the receiving end can count what was lost, duplicated, reordered or
// misrouted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/integration/reliability_support.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// Payload: sender id, addressee id, sequence number, checksum, then filler
// that depends on all three, up to the 1008 bytes of a full DATA packet.
constexpr std::size_t kFillFrom = 16;

// FNV-1a over n bytes: each byte is XORed in before the multiply, so swapped bytes change the
// result as well as altered ones. The unsigned arithmetic wraps modulo 2^32 by definition.
uint32_t checksum(const uint8_t* b, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  return h;
}

Packet tagged(int32_t src, int32_t dest, uint32_t seq) {
  Packet p = TlsTestClient::packet(DATA, src, dest);
  setLength(p, static_cast<uint16_t>(kPayloadSize));
  storeBe32(p.payload, src);
  storeBe32(p.payload + 4, dest);
  storeBe32(p.payload + 8, static_cast<int32_t>(seq));
  // The seed depends on sender, addressee and sequence number, so the filler normally differs
  // between packets.
  uint32_t x = static_cast<uint32_t>(src) * 2654435761u ^ seq * 40503u ^ static_cast<uint32_t>(dest);
  for (std::size_t i = kFillFrom; i < kPayloadSize; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after very
    // short periods.
    p.payload[i] = static_cast<uint8_t>(x >> 16);
  }
  // Computed last, since it covers the finished filler only. The three words before it are
  // compared directly or range-checked in receiveAll.
  storeBe32(p.payload + 12, static_cast<int32_t>(checksum(p.payload + kFillFrom, kPayloadSize - kFillFrom)));
  return p;
}

// One instance is shared by all receiving threads, hence the atomics.
struct Counts {
  std::atomic<int> received{0}, lost{0}, duplicated{0}, reordered{0}, misrouted{0}, corrupted{0};
};

// receiveAll: reads until count distinct packets from peer arrived or the
// line stays silent; classifies each packet.
void receiveAll(TlsTestClient& c, int32_t self, int32_t peer, int count, Counts& k) {
  std::vector<bool> seen(static_cast<std::size_t>(count), false);
  int distinct = 0;
  // 64 bits wide, so that seq + 1 cannot wrap and the comparison with the unsigned seq stays
  // exact.
  int64_t next = 0;
  while (distinct < count) {
    Packet p;
    if (!c.readPacket(p, 30000)) break;
    const int32_t src = loadBe32(p.payload), dest = loadBe32(p.payload + 4);
    const auto seq = static_cast<uint32_t>(loadBe32(p.payload + 8));
    // Both the packet header and the copy in the payload must name this pair. A refusal from the
    // server lands here too, as it carries the server's id as source.
    if (p.type != DATA || getSrc(p) != peer || getDest(p) != self || src != peer || dest != self) {
      ++k.misrouted;
      continue;
    }
    // The range check on seq must stay ahead of seen[seq], which it keeps within bounds.
    if (static_cast<uint32_t>(loadBe32(p.payload + 12)) != checksum(p.payload + kFillFrom, kPayloadSize - kFillFrom) ||
        seq >= static_cast<uint32_t>(count)) {
      ++k.corrupted;
      continue;
    }
    if (seen[seq]) {
      ++k.duplicated;
      continue;
    }
    // Counts breaks in the sequence, not displaced packets: arrivals 0, 2, 1, 3 add three, because
    // 2, 1 and 3 each differ from the predecessor plus one.
    if (seq != next) ++k.reordered;
    seen[seq] = true;
    next = static_cast<int64_t>(seq) + 1;
    ++distinct;
    ++k.received;
  }
  // Misrouted, corrupted and duplicate packets never raise distinct, so a packet that arrives only
  // in damaged form is counted as lost too.
  k.lost += count - distinct;
}

TEST(ReliabilityRelayTest, FortyNinePairsStreamBothWays) {
  constexpr int kPairs = 49;
  const int perDirection = scaled(300, 150, 5000);
  ServerProcess srv(oneCertificateForMany());
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  std::vector<std::unique_ptr<TlsTestClient>> c(2 * kPairs);
  std::vector<int32_t> id(2 * kPairs, 0);
  {
    std::vector<std::thread> joins;
    for (int i = 0; i < 2 * kPairs; ++i) {
      // Each thread writes only its own elements of the presized vectors, so no lock is needed; i
      // is captured by value because the loop moves on.
      joins.emplace_back([&, i] { c[i] = registered(srv, i % 2 ? "bob" : "alice", &id[i]); });
    }
    for (auto& t : joins) t.join();
  }
  for (int i = 0; i < 2 * kPairs; ++i) ASSERT_TRUE(c[i]) << "client " << i;
  EXPECT_EQ(std::set<int32_t>(id.begin(), id.end()).size(), static_cast<std::size_t>(2 * kPairs));
  for (int i = 0; i < 2 * kPairs; i += 2) {
    ASSERT_TRUE(acceptedCall(*c[i], id[i], *c[i + 1], id[i + 1])) << "pair " << i / 2;
  }

  Counts k;
  std::atomic<int> sendFailures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPairs; ++i) {
    // Flips the lowest bit to find the partner: 4 gives 5, and 5 gives 4.
    const int peer = i ^ 1;
    // Each client sends and reads in separate threads, so it drains its peer's stream while its
    // own is still going out.
    threads.emplace_back([&, i, peer] {
      for (int s = 0; s < perDirection; ++s) {
        if (!c[i]->send(tagged(id[i], id[peer], static_cast<uint32_t>(s)))) {
          ++sendFailures;
          return;
        }
      }
    });
    threads.emplace_back([&, i, peer] { receiveAll(*c[i], id[i], id[peer], perDirection, k); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int total = 2 * kPairs * perDirection;
  EXPECT_EQ(sendFailures.load(), 0);
  EXPECT_EQ(k.received.load(), total);
  EXPECT_EQ(k.lost.load(), 0);
  EXPECT_EQ(k.duplicated.load(), 0);
  EXPECT_EQ(k.reordered.load(), 0);
  EXPECT_EQ(k.misrouted.load(), 0);
  EXPECT_EQ(k.corrupted.load(), 0);
  // Has to come before stop(), which ends the process.
  EXPECT_TRUE(srv.running());
  srv.stop();
  expectNoSecrets(srv);
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%d pairs x %d packets each way: %d/%d delivered, %d lost, %d duplicated, "
                "%d reordered, %d misrouted, %d corrupted (%.0f packets/s)",
                kPairs, perDirection, k.received.load(), total, k.lost.load(), k.duplicated.load(), k.reordered.load(),
                k.misrouted.load(), k.corrupted.load(), seconds > 0 ? total / seconds : 0.0);
  recordFigure("relay_streams", buf);
}

}  // namespace
}  // namespace orvex::testing
