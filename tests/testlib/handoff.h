// Handoff: values passed from one thread to a waiting test, in order. A
// test waits for the value that says the other thread is where it claims,
// instead of sleeping; the bound on the wait only stops a test whose other
// thread never arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvex::testing {

template <typename T>
class Handoff {
 public:
  // kBound: how long take waits before it gives up (a failure).
  static constexpr std::chrono::seconds kBound{20};

  void put(T value) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      values_.push_back(std::move(value));
    }
    ready_.notify_all();
  }

  // take: the oldest value put, waiting for one; none after kBound.
  std::optional<T> take() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!ready_.wait_for(hold, kBound, [this] { return !values_.empty(); })) return std::nullopt;
    T v = std::move(values_.front());
    values_.pop_front();
    return v;
  }

  // size: the values put and not taken yet.
  std::size_t size() {
    std::lock_guard<std::mutex> hold(lock_);
    return values_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> values_;
};

}  // namespace orvex::testing
