// StdoutCapture: sends the process's standard output (descriptor 1, so the
// listener thread's lines too) to a file for the life of the object, so that
// a test can wait for a line that the client prints. What was captured is
// copied to the real standard output at the end, so a failing test's log
// still shows it.
#pragma once

#include <cstddef>
#include <string>

namespace orvex::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // text: everything printed since the capture began.
  std::string text() const;
  // waitFor: true once text() holds needle at least `times` times (polled),
  // false after timeoutMs.
  bool waitFor(const std::string& needle, int timeoutMs = 10000, std::size_t times = 1) const;
  // count: how often needle occurs in text().
  std::size_t count(const std::string& needle) const;

 private:
  std::string path_;
  int savedFd_ = -1;
};

}  // namespace orvex::testing
