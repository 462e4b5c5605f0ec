#include "protocol/trace_writer.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orvex {

namespace {

void writeFd(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

// StdoutSink: the queue and the writer thread (see the design note in the
// header).
class StdoutSink {
 public:
  static constexpr std::chrono::milliseconds kGatherTime{2};
  static constexpr std::size_t kMaxPending = 4u << 20;

  static StdoutSink& instance() {
    static StdoutSink* sink = [] {
      auto* s = new StdoutSink();  // lives until exit; the writer is detached
      std::atexit([] { StdoutSink::instance().drain(); });
      return s;
    }();
    return *sink;
  }

  void append(const std::string& text) {
    bool wake;
    {
      // A standard output that stops taking text (a full pipe) holds the
      // servlets back here instead of letting the queue grow without bound.
      std::unique_lock<std::mutex> lk(m_);
      space_.wait(lk, [this] { return pending_.size() < kMaxPending; });
      wake = pending_.empty();
      pending_ += text;
    }
    if (wake) cv_.notify_one();
  }

  void drain() {
    std::string out;
    {
      std::lock_guard<std::mutex> lk(m_);
      out.swap(pending_);
    }
    std::lock_guard<std::mutex> wl(writeLock_);
    writeFd(STDOUT_FILENO, out.data(), out.size());
  }

 private:
  StdoutSink() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::string out;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return !pending_.empty(); });
      }
      // Let the traces of a burst gather: one wake-up and one write then
      // serve many packets, and the servlets wake this thread only when
      // they find the queue empty.
      std::this_thread::sleep_for(kGatherTime);
      {
        std::lock_guard<std::mutex> lk(m_);
        out.swap(pending_);
      }
      space_.notify_all();
      std::lock_guard<std::mutex> wl(writeLock_);
      writeFd(STDOUT_FILENO, out.data(), out.size());
      out.clear();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable space_;
  std::string pending_;
  std::mutex writeLock_;
};

std::atomic<bool> gStdoutWriter{false};

}  // namespace

void startStdoutWriter() {
  StdoutSink::instance();
  gStdoutWriter.store(true, std::memory_order_release);
}

void writeAll(std::FILE* f, const std::string& text, bool flush) {
  if (f == nullptr) return;
  if (text.empty()) {
    if (flush) std::fflush(f);
    return;
  }
  if (__fpending(f) != 0) std::fflush(f);
  if (f == stdout && gStdoutWriter.load(std::memory_order_acquire)) {
    StdoutSink::instance().append(text);
    return;
  }
  writeFd(fileno(f), text.data(), text.size());
}

}  // namespace orvex
