#include "client/console/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orvex {

bool LineInput::woken() const {
  if (wakeFd_ < 0) return false;
  pollfd p = {wakeFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int LineInput::wait(int timeoutMs) {
  if (woken()) return kWoken;
  if (pos_ < buf_.size() || endPending_) return 1;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
  if (n <= 0) return n < 0 ? -1 : 0;
  if (wakeFd_ >= 0 && (fds[1].revents & POLLIN) != 0) return kWoken;
  // A hang-up or an error counts as input, as select() takes it: the read
  // that follows reports it.
  return 1;
}

LineInput::Fill LineInput::fill() {
  // An end already seen is reported before the descriptor is read again.
  if (endPending_) return Fill::kEnd;
  if (wakeFd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) return Fill::kWoken;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return Fill::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of input, or a descriptor that can no longer be read (a hung-up
    // terminal). A terminal's end-of-file character ends only what has been
    // typed so far, so the end is reported once and the descriptor is read
    // again afterwards: a pipe or a hung-up terminal then ends at once
    // again, a terminal waits for what is typed next.
    endPending_ = true;
    return Fill::kEnd;
  }
}

void LineInput::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  pos_ = 0;
}

LineInput::Result LineInput::readNumber(int& value) {
  compact();
  for (;;) {
    while (pos_ < buf_.size() && std::isspace(static_cast<unsigned char>(buf_[pos_]))) ++pos_;
    if (pos_ < buf_.size()) break;
    const Fill f = fill();
    if (f == Fill::kWoken) return Result::kWoken;
    if (f == Fill::kEnd) return reportEnd();
  }
  std::size_t i = pos_;
  if (buf_[i] == '+' || buf_[i] == '-') {
    ++i;
    if (i == buf_.size()) static_cast<void>(fill());
  }
  const std::size_t digitsStart = i;
  for (;;) {
    while (i < buf_.size() && std::isdigit(static_cast<unsigned char>(buf_[i]))) ++i;
    // A number ends at the first character that is not a digit; at the end
    // of what has been read so far, more digits may still follow.
    if (i < buf_.size() || fill() != Fill::kData) break;
  }
  if (i == digitsStart) return Result::kNoInput;
  const std::string text = buf_.substr(pos_, i - pos_);
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  value = static_cast<int>(v);
  // The number's own line ends here when only blanks follow: its newline is
  // part of typing the number, not input still waiting (which would end the
  // next wait at once, or reach the chat as an empty line).
  std::size_t j = i;
  while (j < buf_.size() && (buf_[j] == ' ' || buf_[j] == '\t' || buf_[j] == '\r')) ++j;
  pos_ = (j < buf_.size() && buf_[j] == '\n') ? j + 1 : i;
  return Result::kOk;
}

LineInput::Result LineInput::readLine(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return Result::kNoInput;
  compact();
  const std::size_t limit = size - 1;
  for (;;) {
    const std::size_t avail = buf_.size() - pos_;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', avail < limit ? avail : limit);
    std::size_t take = 0;
    if (nl != nullptr) {
      take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
    } else if (avail >= limit) {
      take = limit;
    } else if (const Fill f = fill(); f != Fill::kData) {
      if (f == Fill::kWoken) return Result::kWoken;
      if (avail == 0) {
        out[0] = '\0';
        return reportEnd();
      }
      take = avail;
    } else {
      continue;
    }
    std::memcpy(out, buf_.data() + pos_, take);
    out[take] = '\0';
    pos_ += take;
    return Result::kOk;
  }
}

LineInput::Result LineInput::reportEnd() {
  endPending_ = false;
  return Result::kEnd;
}

void LineInput::discardBuffered() {
  buf_.clear();
  pos_ = 0;
}

}  // namespace orvex
