// FakeRecordWriter: a client connection without a socket, for driving the
// server's registry and packet step in-process. It keeps every record
// written to it; after setGone() its writes fail as a write to a client that
// has gone does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "server/tls/record_writer.h"

namespace orvex::testing {

class FakeRecordWriter : public RecordWriter {
 public:
  using Bytes = std::vector<uint8_t>;

  int writeRecord(const void* buf, std::size_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (gone_) return -1;
    const auto* b = static_cast<const uint8_t*>(buf);
    writes_.emplace_back(b, b + n);
    return static_cast<int>(n);
  }

  // take: the records written so far, oldest first; none are kept.
  std::vector<Bytes> take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(writes_, {});
  }

  // setGone: every later write fails and keeps nothing.
  void setGone() {
    std::lock_guard<std::mutex> hold(lock_);
    gone_ = true;
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> writes_;
  bool gone_ = false;
};

}  // namespace orvex::testing
