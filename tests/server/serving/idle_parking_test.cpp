// IdleParking with its own waiting thread and real sockets: a quiet
// connection parked, woken by its next record, its peer's hang-up or a
// shutdown by the server, a wake that finds no thread tried again, the
// chore run on a nudge, and the stop releasing what is still parked. The
// test learns that the parking's thread has acted from what it hands over
// (the woken state, the chore's mark), never from a pause.
#include "server/serving/idle_parking.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "protocol/tls_ptr.h"
#include "server/serving/serving_state.h"
#include "tests/testlib/fake_record_writer.h"
#include "tests/testlib/handoff.h"

namespace orvex {
namespace {

using testing::Handoff;

// SocketPair: the parked connection's descriptor and its peer's.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      parked.reset(fds[0]);
      peer.reset(fds[1]);
    }
  }
  UniqueFd parked;
  UniqueFd peer;
};

// Woken: what the wake hands over, so the test sees which state woke.
using Woken = Handoff<std::unique_ptr<ServingState>>;

// wakeInto: a wake that takes every state it is given into woken, after
// refusing the first failures ones as if no thread could be made.
IdleParking::Wake wakeInto(Woken& woken, std::atomic<int>& attempts, int failures = 0) {
  return [&woken, &attempts, failures](std::unique_ptr<ServingState>& st) {
    if (attempts.fetch_add(1) < failures) return false;
    woken.put(std::move(st));
    return true;
  };
}

TEST(IdleParkingTest, WakesAQuietConnectionOnWhatEndsItsQuiet) {
  struct Row {
    const char* name;
    std::function<void(SocketPair&)> act;
  };
  const Row rows[] = {
      {"its next record", [](SocketPair& s) { ASSERT_EQ(::write(s.peer.get(), "r", 1), 1); }},
      {"its peer's hang-up", [](SocketPair& s) { s.peer.reset(); }},
      {"a shutdown by the server (revocation, eviction)",
       [](SocketPair& s) { ASSERT_EQ(::shutdown(s.parked.get(), SHUT_RDWR), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Woken woken;
    std::atomic<int> attempts{0};
    SocketPair s;
    ASSERT_TRUE(s.parked.valid());
    IdleParking parking(wakeInto(woken, attempts), nullptr);
    auto st = std::make_unique<ServingState>();
    const ServingState* parked = st.get();
    ASSERT_TRUE(parking.park(s.parked.get(), st));
    EXPECT_EQ(st, nullptr);  // the parking has it
    EXPECT_TRUE(parking.running());
    // The descriptor is in the wait set once park returns: what happens
    // now is seen.
    row.act(s);
    std::optional<std::unique_ptr<ServingState>> back = woken.take();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get(), parked);
    EXPECT_EQ(attempts.load(), 1);
  }
}

TEST(IdleParkingTest, RefusesWhatItCannotHoldAndLeavesItToTheCaller) {
  Woken woken;
  std::atomic<int> attempts{0};
  // The sockets outlive the parking: a descriptor is never closed while
  // the waiting thread may still take it out of its set.
  SocketPair s;
  ASSERT_TRUE(s.parked.valid());
  IdleParking parking(wakeInto(woken, attempts), nullptr);

  auto st = std::make_unique<ServingState>();
  EXPECT_FALSE(parking.park(-1, st));
  EXPECT_NE(st, nullptr);
  std::unique_ptr<ServingState> none;
  EXPECT_FALSE(parking.park(s.parked.get(), none));

  ASSERT_TRUE(parking.park(s.parked.get(), st));
  auto second = std::make_unique<ServingState>();
  EXPECT_FALSE(parking.park(s.parked.get(), second));  // that descriptor is parked already
  EXPECT_NE(second, nullptr);

  // A descriptor that is no socket the wait can watch: refused, kept.
  UniqueFd closedNumber(::dup(s.peer.get()));
  const int number = closedNumber.get();
  closedNumber.reset();
  auto third = std::make_unique<ServingState>();
  EXPECT_FALSE(parking.park(number, third));
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(attempts.load(), 0);
}

TEST(IdleParkingTest, AWakeWithoutAThreadIsTriedAgain) {
  Woken woken;
  std::atomic<int> attempts{0};
  SocketPair s;
  ASSERT_TRUE(s.parked.valid());
  IdleParking parking(wakeInto(woken, attempts, 2), nullptr);
  auto st = std::make_unique<ServingState>();
  const ServingState* parked = st.get();
  ASSERT_TRUE(parking.park(s.parked.get(), st));
  ASSERT_EQ(::write(s.peer.get(), "r", 1), 1);
  std::optional<std::unique_ptr<ServingState>> back = woken.take();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), parked);  // kept through the failed tries, not lost
  EXPECT_EQ(attempts.load(), 3);
}

TEST(IdleParkingTest, ANudgeRunsTheChoreOnTheWaitingThread) {
  Woken woken;
  std::atomic<int> attempts{0};
  Handoff<std::thread::id> chores;
  IdleParking parking(wakeInto(woken, attempts), [&chores] { chores.put(std::this_thread::get_id()); });
  EXPECT_FALSE(parking.running());
  ASSERT_TRUE(parking.start());
  EXPECT_TRUE(parking.running());
  ASSERT_TRUE(parking.start());  // once is enough; a second start changes nothing
  parking.nudge();
  std::optional<std::thread::id> where = chores.take();
  ASSERT_TRUE(where.has_value());
  EXPECT_NE(*where, std::this_thread::get_id());
  parking.nudge();
  EXPECT_TRUE(chores.take().has_value());
}

TEST(IdleParkingTest, TheStopReleasesWhatIsStillParked) {
  Woken woken;
  std::atomic<int> attempts{0};
  SocketPair s;
  ASSERT_TRUE(s.parked.valid());
  auto conn = std::make_shared<testing::FakeRecordWriter>();
  std::weak_ptr<testing::FakeRecordWriter> watch = conn;
  {
    IdleParking parking(wakeInto(woken, attempts), nullptr);
    auto st = std::make_unique<ServingState>();
    st->sc.self = std::move(conn);
    ASSERT_TRUE(parking.park(s.parked.get(), st));
    EXPECT_FALSE(watch.expired());
  }
  // The waiting thread has stopped (the destructor joined it) without
  // waking anything, and the state went with the parking.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(attempts.load(), 0);
}

}  // namespace
}  // namespace orvex
