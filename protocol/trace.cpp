#include "protocol/trace.h"

#include <openssl/err.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvex {

void vappendf(std::string& out, const char* fmt, va_list ap) {
  char small[256];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[old], static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, fmt, ap);
  va_end(ap);
}

std::string takeTlsErrors() {
  std::string text;
  ERR_print_errors_cb(
      [](const char* str, std::size_t len, void* u) {
        static_cast<std::string*>(u)->append(str, len);
        return 1;
      },
      &text);
  return text;
}

namespace {

// HexFormat: a dump format of the form %[0][2]x with an optional space after
// it, the forms every dump of the two programs uses.
struct HexFormat {
  bool zeroPad = false;
  bool width2 = false;
  bool space = false;
};

bool parseHexFormat(const char* fmt, HexFormat& f) {
  const char* p = fmt;
  if (*p++ != '%') return false;
  if (*p == '0') {
    f.zeroPad = true;
    ++p;
  }
  if (*p == '2') {
    f.width2 = true;
    ++p;
  } else if (f.zeroPad) {
    return false;
  }
  if (*p++ != 'x') return false;
  if (*p == ' ') {
    f.space = true;
    ++p;
  }
  return *p == '\0';
}

}  // namespace

void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, const char* fmt,
                bool asSigned) {
  static const char kHex[] = "0123456789abcdef";
  HexFormat f;
  if (!parseHexFormat(fmt, f)) {
    for (std::size_t i = 0; i < n; ++i) {
      const int v = asSigned ? static_cast<int>(static_cast<signed char>(bytes[i]))
                             : static_cast<int>(bytes[i]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      appendf(out, fmt, v);
#pragma GCC diagnostic pop
    }
    return;
  }
  // The hex forms without a formatted print per byte, as printf would give
  // them: a byte of 0x80 or more widened as a signed char prints as
  // ffffffXX, one below 0x10 as one digit unless a width of 2 pads it.
  const std::size_t old = out.size();
  out.resize(old + n * 9);
  char* p = &out[old];
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = bytes[i];
    if (asSigned && b >= 0x80) {
      std::memcpy(p, "ffffff", 6);
      p += 6;
      *p++ = kHex[b >> 4];
    } else if (b >= 0x10) {
      *p++ = kHex[b >> 4];
    } else if (f.width2) {
      *p++ = f.zeroPad ? '0' : ' ';
    }
    *p++ = kHex[b & 0xf];
    if (f.space) *p++ = ' ';
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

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

// StdoutSink: standard output written by one thread. Servlets append a whole
// trace under a short lock; the writer takes everything that has gathered and
// writes it with one write(2), so that under load many traces share a write
// and no two threads contend for the file.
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
  StdoutSink() { std::thread([this] { run(); }).detach(); }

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
