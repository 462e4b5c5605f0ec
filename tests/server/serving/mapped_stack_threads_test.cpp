// ServingThreads: threads started on stacks mapped for them, joined by reap
// after each one's nudge, and their stacks given back whole; a thread that
// cannot be made leaves its body to the caller. Each body tells the test,
// through a handoff, where it runs before the test looks at its stack, and
// runs on only when the test lets it.
#include "server/serving/mapped_stack_threads.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/serving/thread_start.h"
#include "tests/testlib/handoff.h"

namespace orvex {
namespace {

using testing::Handoff;

// mapped: whether the page holding address is mapped in this process.
bool mapped(uintptr_t address) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(address & ~(page - 1));
  if (msync(start, page, MS_ASYNC) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// Runner: bodies that report the address of a local (on their stack), then
// wait for the test's word, then end.
struct Runner {
  Handoff<uintptr_t> where;
  Handoff<int> go;
  Handoff<int> nudges;

  std::unique_ptr<ThreadBody> body(std::shared_ptr<int> owned) {
    return makeThreadBody([this, owned = std::move(owned)] {
      volatile int onStack = *owned;
      where.put(reinterpret_cast<uintptr_t>(&onStack));
      static_cast<void>(go.take());
    });
  }
};

TEST(ServingThreadsTest, StartsReapsAndGivesTheStacksBack) {
  constexpr int kThreads = 3;
  // The serving threads' own size: sanitizer builds need theirs larger.
  constexpr std::size_t kStack = kServletStackBytes;
  Runner r;
  ServingThreads threads([&r] { r.nudges.put(1); });
  std::vector<std::weak_ptr<int>> owned;
  std::vector<uintptr_t> stacks;
  for (int i = 0; i < kThreads; ++i) {
    auto token = std::make_shared<int>(i);
    owned.push_back(token);
    std::unique_ptr<ThreadBody> body = r.body(std::move(token));
    ASSERT_EQ(threads.start(body, kStack), 0);
    EXPECT_EQ(body, nullptr);  // the thread has it
    std::optional<uintptr_t> at = r.where.take();
    ASSERT_TRUE(at.has_value());
    stacks.push_back(*at);
  }
  // Every body runs now, each on a stack of its own.
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(mapped(stacks[i]));
    EXPECT_FALSE(owned[i].expired());
    for (int j = 0; j < i; ++j) {
      const uintptr_t apart = stacks[i] > stacks[j] ? stacks[i] - stacks[j] : stacks[j] - stacks[i];
      EXPECT_GE(apart, kStack / 2);
    }
  }
  threads.reap();  // nothing has finished: joins nothing, unmaps nothing
  for (uintptr_t at : stacks) EXPECT_TRUE(mapped(at));

  for (int i = 0; i < kThreads; ++i) r.go.put(1);
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(r.nudges.take().has_value());
  // Each thread has nudged: its body has returned and what it owned is
  // gone, but its stack is still its own until it is joined.
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(owned[i].expired());
    EXPECT_TRUE(mapped(stacks[i]));
  }
  threads.reap();
  for (uintptr_t at : stacks) EXPECT_FALSE(mapped(at));
  EXPECT_EQ(r.nudges.size(), 0u);
}

TEST(ServingThreadsTest, AThreadThatCannotBeMadeLeavesItsBodyToTheCaller) {
  Runner r;
  ServingThreads threads([&r] { r.nudges.put(1); });
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  std::unique_ptr<ThreadBody> body = r.body(std::move(token));
  // No such stack can be mapped.
  EXPECT_NE(threads.start(body, SIZE_MAX / 2), 0);
  ASSERT_NE(body, nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(r.where.size(), 0u);  // not run
  // Still whole: it runs on the caller's thread.
  r.go.put(1);
  body->run();
  EXPECT_EQ(r.where.size(), 1u);
  body.reset();
  EXPECT_TRUE(watch.expired());
  threads.reap();
  EXPECT_EQ(r.nudges.size(), 0u);
}

}  // namespace
}  // namespace orvex
