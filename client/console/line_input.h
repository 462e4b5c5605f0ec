// LineInput: the console's reading side over standard input's descriptor.
// It reads the descriptor itself instead of through a stdio buffer, so that
// the wait for input also sees what has been read in but not yet used (the
// rest of a line after a number, the rest of a very long line): the wait and
// the reads never disagree about whether input is there.
#pragma once

#include <cstddef>
#include <string>

namespace orvex {

class LineInput {
 public:
  enum class Result {
    kOk,       // a number or a line was read
    kNoInput,  // the next input is not a number; it is left in place
    kEnd,      // standard input has ended (or can no longer be read)
    kWoken,    // the wake descriptor is readable; nothing was taken
  };
  // Each end of input is reported once, by the read that meets it; a later
  // read tries the descriptor again. A terminal's end-of-file character thus
  // ends one thing (a call) and the user can go on typing; a pipe reports
  // its end to every read.

  explicit LineInput(int fd) : fd_(fd) {}

  // setWake: a descriptor whose readability ends every wait and every read
  // that would block, at once and for as long as it stays readable (the
  // Client's lost-connection descriptor); -1 for none. Not owned.
  void setWake(int fd) { wakeFd_ = fd; }

  // wait: like select() on the descriptor alone: 1 when input (or its end)
  // is there, 0 when timeoutMs passed, -1 when the wait failed (errno set),
  // kWoken when the wake descriptor is readable (before anything else).
  // Input already read in counts at once, without a wait.
  static constexpr int kWoken = -2;
  int wait(int timeoutMs);

  // readNumber: skips white space, then reads a decimal number with an
  // optional sign, as "%d" does; blocks until one is there. When only blanks
  // and a newline follow the number in what has been read in, they are
  // consumed with it.
  Result readNumber(int& value);

  // readLine: at most size - 1 characters up to and including a newline,
  // then a terminating zero byte, as fgets does. kEnd only when nothing was
  // read before the end of input.
  Result readLine(char* out, std::size_t size);

  // discardBuffered: forgets what has been read in but not used; an end of
  // input not yet reported stays.
  void discardBuffered();

 private:
  enum class Fill { kData, kEnd, kWoken };
  // fill: one read() of the descriptor onto the buffer; kEnd at the end
  // (and while that end has not been reported); kWoken, without a read, when
  // the wake descriptor is readable first.
  Fill fill();
  // woken: the wake descriptor is readable now.
  bool woken() const;
  void compact();
  // reportEnd: kEnd, and the end counts as reported.
  Result reportEnd();

  int fd_;
  int wakeFd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool endPending_ = false;  // an end of input seen and not yet reported
};

}  // namespace orvex
