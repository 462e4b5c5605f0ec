/*
 * Points descriptor 1 at a temporary file and rereads that whole file for each query, flushing
 * stdio first so buffered text is included.
 */
#include "tests/client/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

StdoutCapture::StdoutCapture() {
  char name[] = "/tmp/orvex-stdout-XXXXXX";
  const int fd = mkstemp(name);
  // savedFd_ stays -1, so the destructor restores nothing.
  if (fd < 0) return;
  path_ = name;
  // Text buffered before the capture must go to the old output, not the file.
  std::fflush(stdout);
  savedFd_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  if (savedFd_ < 0) return;
  std::fflush(stdout);
  // Must precede the fwrite, or the copy would land in the file again.
  dup2(savedFd_, STDOUT_FILENO);
  close(savedFd_);
  const std::string captured = readFile(path_);
  std::fwrite(captured.data(), 1, captured.size(), stdout);
  std::fflush(stdout);
  unlink(path_.c_str());
}

std::string StdoutCapture::text() const {
  std::fflush(stdout);
  return readFile(path_);
}

std::size_t StdoutCapture::count(const std::string& needle) const {
  const std::string t = text();
  std::size_t n = 0;
  // Advancing by one counts overlaps: "aa" occurs twice in "aaa".
  for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

bool StdoutCapture::waitFor(const std::string& needle, int timeoutMs, std::size_t times) const {
  return waitUntil([&] { return count(needle) >= times; }, timeoutMs);
}

}  // namespace orvex::testing
