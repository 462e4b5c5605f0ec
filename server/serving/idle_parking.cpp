#include "server/serving/idle_parking.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "server/serving/serving_state.h"

namespace orvex {

namespace {
// How long a state whose wake failed waits before the next try.
constexpr int kRetryMs = 20;
constexpr int kEventsPerWait = 64;
}  // namespace

IdleParking::~IdleParking() {
  std::thread waiting;
  {
    MutexLock lock(lock_);
    if (!thread_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    nudge();
    wakeFd_.store(-1, std::memory_order_release);
    waiting = std::move(thread_);
  }
  waiting.join();
}

bool IdleParking::startLocked() {
  if (thread_.joinable()) return true;
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ep.valid() || !wake.valid()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
  epollFd_ = ep.get();
  wakeFd_.store(wake.get(), std::memory_order_release);
  epoll_ = std::move(ep);
  wakeEvent_ = std::move(wake);
  // The thread gets the eventfd's number from here, not from wakeFd_: a
  // stop right after the start may have cleared that before the thread
  // first runs, and the thread would then never know its wake for one.
  const int wakeFd = wakeEvent_.get();
  thread_ = std::thread([this, wakeFd] { run(wakeFd); });
  return true;
}

bool IdleParking::start() {
  MutexLock lock(lock_);
  return startLocked();
}

bool IdleParking::park(int fd, std::unique_ptr<ServingState>& state) {
  MutexLock lock(lock_);
  if (fd < 0 || !state || !startLocked()) return false;
  if (parked_.count(fd) != 0) return false;
  epoll_event ev{};
  // One shot: a connection wakes once, and its new thread is its reader.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  // Held before the wait can report it, so that take finds it.
  auto& slot = parked_[fd];
  slot = std::move(state);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    state = std::move(slot);
    parked_.erase(fd);
    return false;
  }
  return true;
}

bool IdleParking::running() {
  MutexLock lock(lock_);
  return thread_.joinable();
}

void IdleParking::nudge() {
  const int fd = wakeFd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(fd, &one, sizeof one);
}

std::unique_ptr<ServingState> IdleParking::take(int fd) {
  MutexLock lock(lock_);
  const auto it = parked_.find(fd);
  if (it == parked_.end()) return nullptr;
  std::unique_ptr<ServingState> state = std::move(it->second);
  parked_.erase(it);
  // Out of the set before a new thread has it: once it ends, the number
  // may come back for another connection that parks.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  return state;
}

void IdleParking::run(int wakeFd) {
  std::vector<std::unique_ptr<ServingState>> waking;
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int n = epoll_wait(epollFd_, events, kEventsPerWait, waking.empty() ? -1 : kRetryMs);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakeFd) {
        if (stopping_.load(std::memory_order_acquire)) return;
        uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
        if (chore_) chore_();
        continue;
      }
      std::unique_ptr<ServingState> state = take(events[i].data.fd);
      if (state) waking.push_back(std::move(state));
    }
    std::vector<std::unique_ptr<ServingState>> again;
    for (std::unique_ptr<ServingState>& state : waking) {
      if (!wake_(state)) again.push_back(std::move(state));
    }
    waking.swap(again);
  }
}

}  // namespace orvex
