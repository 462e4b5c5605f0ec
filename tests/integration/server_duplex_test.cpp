// Both ends of a call writing faster than they read, through the real
// server: no connection may wait for ever on another. Each test client
// writes from one thread and reads from another on one channel, as the
// client program's main thread and listener do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/testlib/call_setup.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

#ifdef ORVEX_SANITIZED
constexpr int kPackets = 4000;
#else
constexpr int kPackets = 20000;
#endif

struct End {
  std::unique_ptr<TlsTestClient> tls;
  int32_t id = 0;
};

Packet dataPacket(int32_t src, int32_t dest, uint32_t seq) {
  Packet p = TlsTestClient::packet(DATA, src, dest);
  setLength(p, 1008);
  storeBe32(p.payload, static_cast<int32_t>(seq));
  for (std::size_t i = 4; i < kPayloadSize; ++i) p.payload[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

TEST(ServerDuplexTest, BothEndsWriteBeforeTheyReadAndEverythingArrives) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  End ends[2];
  ends[0].tls = registered(srv, "alice", &ends[0].id);
  ends[1].tls = registered(srv, "bob", &ends[1].id);
  ASSERT_TRUE(ends[0].tls && ends[1].tls);
  ASSERT_TRUE(acceptedCall(*ends[0].tls, ends[0].id, *ends[1].tls, ends[1].id));

  // Both ends write far more than the sockets of both hops hold; neither
  // reads for the first second, so every writer on the way fills up.
  std::atomic<int> sent[2] = {};
  std::atomic<int> received[2] = {};
  std::atomic<bool> corrupt{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    End& self = ends[i];
    End& peer = ends[i ^ 1];
    threads.emplace_back([&, i] {
      for (int s = 0; s < kPackets; ++s) {
        if (!self.tls->send(dataPacket(self.id, peer.id, static_cast<uint32_t>(s)))) return;
        sent[i] = s + 1;
      }
    });
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int s = 0; s < kPackets; ++s) {
        Packet p;
        // A correct run never comes near this: a stall is a freeze.
        if (!self.tls->readPacket(p, 30000)) return;
        const Packet want = dataPacket(peer.id, self.id, static_cast<uint32_t>(s));
        if (std::memcmp(&p, &want, sizeof p) != 0) {
          corrupt = true;
          return;
        }
        received[i] = s + 1;
      }
    });
  }
  // Readers end by themselves (all read, or a stall); then a writer that is
  // still stuck can only be freed by the server going away.
  threads[1].join();
  threads[3].join();
  if (received[0] != kPackets || received[1] != kPackets) srv.stop();
  threads[0].join();
  threads[2].join();
  EXPECT_FALSE(corrupt.load());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("end " + std::to_string(i));
    EXPECT_EQ(sent[i].load(), kPackets);
    EXPECT_EQ(received[i].load(), kPackets);
  }
}

}  // namespace
}  // namespace orvex::testing
