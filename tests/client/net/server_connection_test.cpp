// The connection's reading loop and outbox on their own, over real TLS on a
// socketpair, with a sink that only keeps what it is handed: every record
// reaches the sink in order, answers leave behind what was queued, and the
// loop's end says whether the connection went by itself or was stopped.
#include "client/net/server_connection.h"

#include <gtest/gtest.h>

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testlib/channel_pair.h"
#include "tests/testlib/server_process.h"

namespace orvex {
namespace {

// VectorSink: keeps the records; answers a HELLO as a listener does and
// ends the loop after a TERMINATE.
struct VectorSink final : PacketSink {
  std::mutex lock;
  std::vector<Packet> records;
  int ticks = 0;
  bool closing = false, ended = false, lost = false;

  bool onRecord(const void* bytes, std::size_t n, Packet& reply) override {
    std::lock_guard<std::mutex> hold(lock);
    Packet p = zeroPacket();
    std::memcpy(&p, bytes, std::min(n, sizeof p));
    records.push_back(p);
    if (p.type == HELLO) {
      reply = p;
      reply.status = 1;
    }
    return p.type != TERMINATE;
  }
  void onTick() override {
    std::lock_guard<std::mutex> hold(lock);
    ++ticks;
  }
  void onClosing(bool l, const std::string&) override {
    std::lock_guard<std::mutex> hold(lock);
    closing = true;
    lost = l;
  }
  void onEnded(bool) override {
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return records.size();
  }
  bool done() {
    std::lock_guard<std::mutex> hold(lock);
    return ended;
  }
};

// Loop: a connected pair, the loop reading the client end into a sink.
struct Loop {
  testing::TlsChannelPair pair;
  ServerConnection connection;
  VectorSink sink;
  std::thread reader;

  bool start() {
    if (!pair.make(true) || !pair.handshake()) return false;
    connection.attach(pair.client.get());
    reader = std::thread([this] { connection.run(sink); });
    return true;
  }
  ~Loop() {
    connection.stop();
    if (reader.joinable()) reader.join();
  }
};

TEST(ServerConnectionTest, RecordsReachTheSinkInOrderAndAnswersFollowTheOutbox) {
  Loop loop;
  ASSERT_TRUE(loop.start());
  // Something queued before the answer leaves before it.
  loop.connection.queue(makePacket(DATA, 3, 7));
  for (int32_t i = 1; i <= 5; ++i) {
    const Packet p = makePacket(i == 3 ? HELLO : USER_LIST, 100 + i, 3);
    ASSERT_EQ(loop.pair.server->write(&p, sizeof p).status, IoStatus::kOk);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return loop.sink.count() == 5; }, 10000));
  {
    std::lock_guard<std::mutex> hold(loop.sink.lock);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(getSrc(loop.sink.records[i]), 101 + static_cast<int32_t>(i));
  }
  Packet got[2];
  for (Packet& p : got) ASSERT_EQ(loop.pair.server->readWithin(&p, sizeof p, 10000).status, IoStatus::kOk);
  EXPECT_EQ(got[0].type, DATA);
  EXPECT_EQ(got[1].type, HELLO);
  EXPECT_EQ(got[1].status, 1);
  EXPECT_FALSE(loop.connection.lost());
}

TEST(ServerConnectionTest, TheEndSaysWhetherTheConnectionWentByItself) {
  struct Row {
    const char* name;
    bool byPeer;     // the other end goes
    bool terminate;  // the sink ends the loop (a TERMINATE)
    bool lost;
  };
  const Row rows[] = {
      {"the peer goes", true, false, true},
      {"stopped here", false, false, false},
      {"the sink ends it", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loop loop;
    ASSERT_TRUE(loop.start());
    if (row.byPeer) {
      loop.pair.server->close();
    } else if (row.terminate) {
      const Packet p = makePacket(TERMINATE, 0, 0);
      ASSERT_EQ(loop.pair.server->write(&p, sizeof p).status, IoStatus::kOk);
    } else {
      loop.connection.stop();
    }
    ASSERT_TRUE(testing::waitUntil([&] { return loop.sink.done(); }, 10000));
    std::lock_guard<std::mutex> hold(loop.sink.lock);
    EXPECT_TRUE(loop.sink.closing);
    EXPECT_EQ(loop.sink.lost, row.lost);
    EXPECT_EQ(loop.connection.lost(), row.lost);
    if (row.lost) {
      // The console's wake-up is readable.
      fd_set r;
      FD_ZERO(&r);
      FD_SET(loop.connection.lostFd(), &r);
      timeval zero{};
      EXPECT_EQ(select(loop.connection.lostFd() + 1, &r, nullptr, nullptr, &zero), 1);
    }
  }
}

}  // namespace
}  // namespace orvex
