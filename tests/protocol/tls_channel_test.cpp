// TlsChannel over a real TLS connection on a socketpair, with the
// development PKI's server certificate: what may overlap on one channel
// (a reader while a writer waits for a full socket, writers one record at a
// time), and how waits end (close, interrupt, deadlines).
#include "protocol/tls_channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "protocol/tls_policy.h"
#include "tests/testlib/channel_pair.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = TlsChannel::Clock;

constexpr std::size_t kRecord = 1024;

using Pair = TlsChannelPair;

std::array<unsigned char, kRecord> record(uint32_t writer, uint32_t seq) {
  std::array<unsigned char, kRecord> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(writer * 31 + seq + i);
  std::memcpy(r.data(), &writer, 4);
  std::memcpy(r.data() + 4, &seq, 4);
  return r;
}

// The system calls in which a channel's thread waits: a read in the receive
// itself or in a poll, a writer for a full socket in a poll.
const std::initializer_list<long> kReadWaits = {
#ifdef SYS_recv
    SYS_recv,
#endif
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_recvfrom, SYS_ppoll};
const std::initializer_list<long> kWriteWaits = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

// Waiter: a thread that is about to call into the channel publishes its
// kernel thread id; the test then watches that thread.
class Waiter {
 public:
  // enter: called on the waiting thread, before its channel call.
  void enter() { tid_.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); }
  // blockedIn: waits (up to 10 s) until the thread sleeps inside one of
  // calls, as the kernel reports it: /proc/self/task/TID/syscall starts with
  // the number of the call that a blocked thread is in ("running" while it
  // runs). Only then is it known to be waiting, not merely on its way.
  bool blockedIn(std::initializer_list<long> calls) {
    auto got = tid_.get_future();
    if (got.wait_for(10s) != std::future_status::ready) return false;
    const std::string path = "/proc/self/task/" + std::to_string(got.get()) + "/syscall";
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      std::ifstream in(path);
      long call = -1;
      if (in >> call) {
        for (const long c : calls) {
          if (c == call) return true;
        }
      }
      std::this_thread::yield();
    }
    return false;
  }

 private:
  std::promise<pid_t> tid_;
};

// readAll: reads count records on ch; false on any failure.
bool readAll(TlsChannel& ch, std::vector<std::array<unsigned char, kRecord>>& out, std::size_t count) {
  while (out.size() < count) {
    std::array<unsigned char, kRecord> r;
    const IoResult got = ch.read(r.data(), r.size());
    if (got.status != IoStatus::kOk || got.bytes != static_cast<int>(kRecord)) return false;
    out.push_back(r);
  }
  return true;
}

class TlsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in both programs: a read may answer with an alert, and a write to a
    // peer that has gone must fail rather than end the process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pair.make(/*interruptible=*/true));
    ASSERT_TRUE(pair.handshake());
  }
  Pair pair;
};

TEST_F(TlsChannelTest, AReaderTakesARecordWhileAWriterWaitsForAFullSocket) {
  // The server end writes far more than the socket holds; nobody reads it
  // yet, so its writer has to wait for the socket.
  constexpr uint32_t kMany = 2000;
  std::atomic<uint32_t> written{0};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kMany; ++i) {
      const auto r = record(1, i);
      if (pair.server->write(r.data(), r.size()).status != IoStatus::kOk) return;
      written = i + 1;
    }
  });
  // Wait until the writer stops moving: it is blocked on the full socket.
  uint32_t before;
  do {
    before = written.load();
    std::this_thread::sleep_for(100ms);
  } while (written.load() != before);
  ASSERT_LT(written.load(), kMany);

  // The other direction still flows: the server end reads what the client
  // sends while its own writer waits.
  const auto sent = record(2, 0);
  ASSERT_EQ(pair.client->write(sent.data(), sent.size()).status, IoStatus::kOk);
  auto got = std::async(std::launch::async, [&] {
    std::array<unsigned char, kRecord> r{};
    const IoResult res = pair.server->read(r.data(), r.size());
    return res.status == IoStatus::kOk && std::memcmp(r.data(), sent.data(), kRecord) == 0;
  });
  const bool readInTime = got.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(readInTime) << "the reader waited for the blocked writer";
  EXPECT_LT(written.load(), kMany) << "the writer was not blocked while the reader read";

  // Draining the client end lets the writer finish; every record is whole
  // and in order.
  std::vector<std::array<unsigned char, kRecord>> all;
  ASSERT_TRUE(readAll(*pair.client, all, kMany));
  writer.join();
  if (readInTime) {
    EXPECT_TRUE(got.get());
  }
  for (uint32_t i = 0; i < kMany; ++i) {
    ASSERT_EQ(std::memcmp(all[i].data(), record(1, i).data(), kRecord), 0) << "record " << i;
  }
}

TEST_F(TlsChannelTest, ConcurrentWritersNeverInterleaveRecords) {
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kEach = 300;
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint32_t i = 0; i < kEach; ++i) {
        const auto r = record(w, i);
        if (pair.server->write(r.data(), r.size()).status != IoStatus::kOk) return;
      }
    });
  }
  std::vector<std::array<unsigned char, kRecord>> all;
  ASSERT_TRUE(readAll(*pair.client, all, kWriters * kEach));
  for (auto& t : writers) t.join();
  std::array<uint32_t, kWriters> next{};
  for (const auto& r : all) {
    uint32_t w;
    uint32_t seq;
    std::memcpy(&w, r.data(), 4);
    std::memcpy(&seq, r.data() + 4, 4);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(seq, next[w]) << "writer " << w << " is out of order";
    ASSERT_EQ(std::memcmp(r.data(), record(w, seq).data(), kRecord), 0) << "a record was mixed";
    ++next[w];
  }
}

TEST_F(TlsChannelTest, CloseEndsAReaderAndAWriterThatWait) {
  Waiter readerWaits;
  Waiter writerWaits;
  auto reader = std::async(std::launch::async, [&] {
    std::array<unsigned char, kRecord> r{};
    readerWaits.enter();
    return pair.server->read(r.data(), r.size()).status;
  });
  // Nobody reads the client end, so the writer soon waits for a full socket.
  auto writer = std::async(std::launch::async, [&] {
    const auto r = record(1, 0);
    writerWaits.enter();
    for (;;) {
      const IoStatus s = pair.server->write(r.data(), r.size()).status;
      if (s != IoStatus::kOk) return s;
    }
  });
  const bool readerBlocked = readerWaits.blockedIn(kReadWaits);
  const bool writerBlocked = writerWaits.blockedIn(kWriteWaits);
  pair.server->close();  // before any assertion, so that both threads end
  ASSERT_TRUE(readerBlocked) << "the reader never waited in its read";
  ASSERT_TRUE(writerBlocked) << "the writer never waited for the full socket";
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), IoStatus::kClosed);
  EXPECT_EQ(writer.get(), IoStatus::kClosed);

  // Every later operation reports the channel closed.
  const auto r = record(1, 1);
  EXPECT_EQ(pair.server->write(r.data(), r.size()).status, IoStatus::kClosed);
  std::array<unsigned char, kRecord> buf{};
  EXPECT_EQ(pair.server->readRecord(buf.data(), buf.size()).status, IoStatus::kClosed);
  // The peer gets the records that were sent whole, then sees the end.
  IoStatus peer = IoStatus::kOk;
  for (int i = 0; i < 100 && peer == IoStatus::kOk; ++i) {
    peer = pair.client->read(buf.data(), buf.size()).status;
  }
  EXPECT_EQ(peer, IoStatus::kClosed);
}

TEST_F(TlsChannelTest, InterruptWakesAReaderUntilCleared) {
  Waiter readerWaits;
  auto reader = std::async(std::launch::async, [&] {
    std::array<unsigned char, kRecord> r{};
    readerWaits.enter();
    return pair.server->read(r.data(), r.size()).status;
  });
  const bool readerBlocked = readerWaits.blockedIn(kReadWaits);
  pair.server->interrupt();
  ASSERT_TRUE(readerBlocked) << "the reader never waited in its read";
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), IoStatus::kInterrupted);

  pair.server->clearInterrupt();
  const auto sent = record(3, 0);
  ASSERT_EQ(pair.client->write(sent.data(), sent.size()).status, IoStatus::kOk);
  std::array<unsigned char, kRecord> got{};
  ASSERT_EQ(pair.server->read(got.data(), got.size()).status, IoStatus::kOk);
  EXPECT_EQ(std::memcmp(got.data(), sent.data(), kRecord), 0);
}

TEST_F(TlsChannelTest, PeerClosedShowsTheOtherEndGoneWithoutReading) {
  // Data waiting to be read is no close.
  const auto sent = record(4, 0);
  ASSERT_EQ(pair.client->write(sent.data(), sent.size()).status, IoStatus::kOk);
  EXPECT_FALSE(pair.server->peerClosed());
  EXPECT_FALSE(pair.client->peerClosed());
  // The client's end goes, the record still unread: the server sees it at once.
  pair.client.reset();
  EXPECT_TRUE(pair.server->peerClosed());
  // And a channel closed here counts as closed too.
  pair.server->close();
  EXPECT_TRUE(pair.server->peerClosed());
}

TEST_F(TlsChannelTest, AWriteThatTimesOutTakesNoFurtherRecords) {
  const auto r = record(1, 0);
  IoStatus s;
  do {
    s = pair.server->write(r.data(), r.size(), 200).status;
  } while (s == IoStatus::kOk);
  EXPECT_EQ(s, IoStatus::kTimeout);
  // The record that gave up may sit half sent inside the SSL; another one
  // after it would corrupt the stream, so the channel refuses it.
  EXPECT_EQ(pair.server->write(r.data(), r.size(), 200).status, IoStatus::kClosed);
}

// The server's kind of channel: no wake fd, so a reader waits in the
// receive itself (with SO_RCVTIMEO for a time limit) instead of in a poll.
class TlsChannelReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pair.make(/*interruptible=*/false));
    ASSERT_TRUE(pair.handshake());
  }
  static void countWait(void* arg) { ++*static_cast<int*>(arg); }
  Pair pair;
};

TEST_F(TlsChannelReceiveTest, AWaitEndsAtItsLimitAndTheNextRecordStillArrives) {
  std::array<unsigned char, kRecord> got{};
  int waits = 0;
  const auto start = Clock::now();
  const IoResult quiet = pair.server->readWithin(got.data(), got.size(), 200, &countWait, &waits);
  EXPECT_EQ(quiet.status, IoStatus::kTimeout);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(waits, 1) << "the caller is told before the wait";

  // A record that comes later ends a wait without a limit.
  const auto sent = record(5, 0);
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return pair.client->write(sent.data(), sent.size()).status;
  });
  const IoResult r = pair.server->readWithin(got.data(), got.size(), -1, &countWait, &waits);
  ASSERT_EQ(r.status, IoStatus::kOk);
  EXPECT_EQ(std::memcmp(got.data(), sent.data(), kRecord), 0);
  EXPECT_EQ(late.get(), IoStatus::kOk);
}

TEST_F(TlsChannelReceiveTest, GivingTheBuffersBackLosesNothingReceivedAndBothWaysGoOn) {
  // Three records arrive together; one is taken, two stay in the channel
  // while its buffers are given back.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto r = record(6, i);
    ASSERT_EQ(pair.client->write(r.data(), r.size()).status, IoStatus::kOk);
  }
  std::this_thread::sleep_for(100ms);
  std::array<unsigned char, kRecord> got{};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(pair.server->readWithin(got.data(), got.size(), 2000).status, IoStatus::kOk);
    EXPECT_EQ(std::memcmp(got.data(), record(6, i).data(), kRecord), 0) << "record " << i;
    pair.server->releaseBuffers();
  }
  // Nothing held now: the buffers go, and fresh ones serve both directions.
  for (uint32_t round = 0; round < 3; ++round) {
    const auto in = record(7, round);
    const auto out = record(8, round);
    ASSERT_EQ(pair.client->write(in.data(), in.size()).status, IoStatus::kOk);
    ASSERT_EQ(pair.server->readWithin(got.data(), got.size(), 2000).status, IoStatus::kOk);
    EXPECT_EQ(std::memcmp(got.data(), in.data(), kRecord), 0);
    ASSERT_EQ(pair.server->write(out.data(), out.size()).status, IoStatus::kOk);
    ASSERT_EQ(pair.client->read(got.data(), got.size()).status, IoStatus::kOk);
    EXPECT_EQ(std::memcmp(got.data(), out.data(), kRecord), 0);
    pair.server->releaseBuffers();
  }
}

TEST_F(TlsChannelReceiveTest, AReceiveThatWaitsEndsWhenThePeerGoesOrTheChannelCloses) {
  Waiter readerWaits;
  auto reader = std::async(std::launch::async, [&] {
    std::array<unsigned char, kRecord> r{};
    readerWaits.enter();
    return pair.server->readWithin(r.data(), r.size(), -1).status;
  });
  const bool readerBlocked = readerWaits.blockedIn(kReadWaits);
  pair.client.reset();
  ASSERT_TRUE(readerBlocked) << "the reader never waited in its receive";
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the reader missed the end";
  EXPECT_EQ(reader.get(), IoStatus::kClosed);

  Pair other;
  ASSERT_TRUE(other.make(false));
  ASSERT_TRUE(other.handshake());
  Waiter otherWaits;
  auto waiting = std::async(std::launch::async, [&] {
    std::array<unsigned char, kRecord> r{};
    otherWaits.enter();
    return other.server->readWithin(r.data(), r.size(), -1).status;
  });
  const bool otherBlocked = otherWaits.blockedIn(kReadWaits);
  other.server->close();
  ASSERT_TRUE(otherBlocked) << "the reader never waited in its receive";
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "close did not wake the receive";
  EXPECT_EQ(waiting.get(), IoStatus::kClosed);
}

TEST(TlsChannelHandshakeTest, ASilentPeerEndsTheHandshakeAtItsDeadline) {
  Pair pair;
  ASSERT_TRUE(pair.make());
  const auto start = Clock::now();
  const IoResult r = pair.server->handshake(true, start + 300ms);
  EXPECT_EQ(r.status, IoStatus::kTimeout);
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TlsChannelHandshakeTest, AClosedChannelRefusesTheHandshake) {
  Pair pair;
  ASSERT_TRUE(pair.make());
  pair.server->close();
  EXPECT_EQ(pair.server->handshake(true, Clock::now() + 1s).status, IoStatus::kClosed);
}

}  // namespace
}  // namespace orvex::testing
