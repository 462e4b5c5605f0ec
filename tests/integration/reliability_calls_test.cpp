// Months of uptime in a few seconds: many logins one after another and many
// calls that end with a hang-up, against one server process. Every login is
// registered (ids come back), every call's duration is recorded once, and
// the server's threads, descriptors and memory return to their baseline.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/integration/reliability_support.h"
#include "tests/testlib/call_setup.h"

namespace orvex::testing {
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// oneRound: two logins; on a call round they call, exchange a packet each
// way and one of them hangs up; then both leave. False on any failure.
bool oneRound(const ServerProcess& srv, bool withCall) {
  int32_t a = 0;
  int32_t b = 0;
  auto alice = registered(srv, "alice", &a);
  auto bob = registered(srv, "bob", &b);
  if (!alice || !bob) return false;
  if (!withCall) return true;
  if (!acceptedCall(*alice, a, *bob, b)) return false;
  Packet p;
  if (!alice->send(TlsTestClient::packet(DATA, a, b)) || !bob->readPacket(p) || p.type != DATA) {
    return false;
  }
  if (!bob->send(TlsTestClient::packet(DATA, b, a)) || !alice->readPacket(p) || p.type != DATA) {
    return false;
  }
  if (!bob->send(TlsTestClient::packet(END_CALL, b, a))) return false;
  return alice->readPacket(p) && p.type == END_CALL && getSrc(p) == b;
}

TEST(ReliabilityCallsTest, ManyLoginsAndCallsWithHangUpsReturnToBaseline) {
  const int logins = scaled(1000, 300, 10000);
  const int calls = logins / 10;
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  int32_t keep = 0;
  auto keeper = registered(srv, "carol", &keep);
  ASSERT_TRUE(keeper);
  const int threadsBefore = srv.threadCount();
  const int fdsBefore = srv.fdCount();

  // Rounds of two logins each, on a few threads; every fifth round a call.
  constexpr int kWorkers = 4;
  const int rounds = logins / 2;
  std::atomic<int> failures{0};
  long rssWarm = 0;
  auto run = [&](int from, int to) {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int r = from + w; r < to; r += kWorkers) {
          if (!oneRound(srv, r % 5 == 0)) ++failures;
        }
      });
    }
    for (auto& t : workers) t.join();
  };
  auto backToBaseline = [&] {
    return waitUntil([&] { return srv.threadCount() <= threadsBefore && srv.fdCount() <= fdsBefore; }, 30000);
  };
  // The first tenth warms the allocator up; growth is measured after it.
  run(0, rounds / 10);
  ASSERT_TRUE(backToBaseline());
  rssWarm = rssKb(srv.pid());
  run(rounds / 10, rounds);
  EXPECT_TRUE(backToBaseline());
  const long growth = rssKb(srv.pid()) - rssWarm;
  EXPECT_EQ(failures.load(), 0);
  if (!sanitized()) {
    EXPECT_LT(growth, 1024) << "server memory grew by " << growth << " KiB";
  }
  // Everyone has gone but the keeper, who still works.
  bool ok = false;
  EXPECT_TRUE(keeper->listUsers(keep, &ok).empty());
  EXPECT_TRUE(ok);
  // Every call's duration, printed and logged once.
  const std::size_t printed = occurrences(srv.stdoutText(), "Call Duration between ");
  const std::size_t logged = occurrences(srv.logText(), "Call Duration between ");
  EXPECT_EQ(printed, static_cast<std::size_t>(calls));
  EXPECT_EQ(logged, static_cast<std::size_t>(calls));
  srv.stop();
  recordFigure("logins_and_calls",
               std::to_string(logins) + " logins and " + std::to_string(calls) + " calls with hang-ups, " +
                   std::to_string(failures.load()) + " failures; durations printed " + std::to_string(printed) +
                   ", logged " + std::to_string(logged) + "; threads " + std::to_string(threadsBefore) +
                   " back to baseline, descriptors " + std::to_string(fdsBefore) +
                   " back to baseline, memory growth after warm-up " + std::to_string(growth) + " KiB" +
                   (sanitized() ? " (sanitizer build: not asserted)" : " (limit 1024 KiB)"));
}

}  // namespace
}  // namespace orvex::testing
