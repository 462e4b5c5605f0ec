// The mailbox that carries user-list replies from the listener thread to
// the main thread.
#include "client/net/reply_mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvex {
namespace {

using Take = ReplyMailbox::Take;

Packet numbered(uint8_t n) {
  Packet p = makePacket(USER_LIST, 0, 0);
  p.payload[0] = n;
  return p;
}

TEST(ReplyMailboxTest, KeepsRepliesOnlyWhileOpenAndUpToItsCapacity) {
  ReplyMailbox box;
  EXPECT_FALSE(box.post(numbered(1)));  // nobody asked
  Packet p;
  box.open();
  EXPECT_EQ(box.take(p, 0), Take::kTimedOut);
  for (std::size_t i = 0; i < ReplyMailbox::kCapacity; ++i) {
    ASSERT_TRUE(box.post(numbered(static_cast<uint8_t>(i))));
  }
  EXPECT_FALSE(box.post(numbered(0xff)));  // full
  for (std::size_t i = 0; i < ReplyMailbox::kCapacity; ++i) {
    ASSERT_EQ(box.take(p, 0), Take::kOk);
    EXPECT_EQ(p.payload[0], static_cast<uint8_t>(i));  // in the order posted
  }
  EXPECT_EQ(box.take(p, 0), Take::kTimedOut);

  // A reply that came too late for one request is not taken for the next.
  ASSERT_TRUE(box.post(numbered(7)));
  box.close();
  EXPECT_FALSE(box.post(numbered(8)));
  box.open();
  EXPECT_EQ(box.take(p, 0), Take::kTimedOut);
}

TEST(ReplyMailboxTest, TakeWakesForAReplyAndForTheListenersEnd) {
  ReplyMailbox box;
  box.open();
  Packet p;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box.post(numbered(5));
  });
  EXPECT_EQ(box.take(p, 10000), Take::kOk);
  EXPECT_EQ(p.payload[0], 5);
  poster.join();

  // What was posted before the end is still taken; then kClosed at once.
  ASSERT_TRUE(box.post(numbered(6)));
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box.listenerEnded();
  });
  EXPECT_EQ(box.take(p, 10000), Take::kOk);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(box.take(p, 10000), Take::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ender.join();
  EXPECT_EQ(box.take(p, 10000), Take::kClosed);
}

}  // namespace
}  // namespace orvex
