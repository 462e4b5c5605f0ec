// LineInput: numbers and lines read from standard input's descriptor, as the
// console reads them from a terminal or a pipe.
#include "client/console/line_input.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace orvex {
namespace {

// Pipe: the read end for a LineInput, the write end for the test.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    closeWriter();
    close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  void write(const std::string& s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

using R = LineInput::Result;

TEST(LineInputTest, NumbersAsPercentDReadsThem) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::pair<R, int>> reads;  // result and value (for kOk)
  };
  const std::vector<Row> rows = {
      {"plain", "7\n", {{R::kOk, 7}, {R::kEnd, 0}}},
      {"blanks and sign", "  -12 \t\n+5\n", {{R::kOk, -12}, {R::kOk, 5}, {R::kEnd, 0}}},
      {"two on a line", "3 4\n", {{R::kOk, 3}, {R::kOk, 4}, {R::kEnd, 0}}},
      {"a word stays", "abc\n", {{R::kNoInput, 0}, {R::kNoInput, 0}}},
      {"number then word", "12abc\n", {{R::kOk, 12}, {R::kNoInput, 0}}},
      {"end without newline", "42", {{R::kOk, 42}, {R::kEnd, 0}}},
      {"empty", "", {{R::kEnd, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe p;
    p.write(row.input);
    p.closeWriter();
    LineInput in(p.reader());
    for (const auto& [result, value] : row.reads) {
      int v = -100;
      EXPECT_EQ(in.readNumber(v), result);
      // A failed read keeps the value.
      EXPECT_EQ(v, result == R::kOk ? value : -100);
    }
  }
}

TEST(LineInputTest, NumberConsumesItsNewlineSoTheNextWaitWaits) {
  Pipe p;
  p.write("1\n");
  LineInput in(p.reader());
  int v = 0;
  ASSERT_EQ(in.readNumber(v), R::kOk);
  EXPECT_EQ(in.wait(0), 0);  // nothing left: the newline went with the number
  p.write("hello\n");
  EXPECT_EQ(in.wait(1000), 1);
  char line[1000];
  ASSERT_EQ(in.readLine(line, sizeof line), R::kOk);
  EXPECT_STREQ(line, "hello\n");
  p.closeWriter();
  EXPECT_EQ(in.wait(1000), 1);  // the end of input counts as readable
  EXPECT_EQ(in.readLine(line, sizeof line), R::kEnd);
  EXPECT_EQ(in.wait(0), 1);  // and stays so
}

TEST(LineInputTest, LinesAsFgetsReadsThemInPiecesOfAtMost999) {
  Pipe p;
  p.write("\n" + std::string(2500, 'a') + "\nlast");
  p.closeWriter();
  LineInput in(p.reader());
  char line[1000];
  std::vector<std::string> got;
  while (in.readLine(line, sizeof line) == R::kOk) got.emplace_back(line);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "\n");  // an empty line is one byte
  EXPECT_EQ(got[1], std::string(999, 'a'));
  EXPECT_EQ(got[2], std::string(999, 'a'));
  EXPECT_EQ(got[3], std::string(502, 'a') + "\n");
  EXPECT_EQ(got[4], "last");
}

TEST(LineInputTest, BufferedInputEndsTheWaitAtOnceUntilDiscarded) {
  Pipe p;
  p.write("5 rest of line\n");
  LineInput in(p.reader());
  int v = 0;
  ASSERT_EQ(in.readNumber(v), R::kOk);
  EXPECT_EQ(in.wait(0), 1);  // " rest of line\n" is still there
  in.discardBuffered();
  EXPECT_EQ(in.wait(0), 0);
}

TEST(LineInputTest, EachEndIsReportedOnceSoATerminalCanGoOn) {
  // A terminal in line mode: its end-of-file character ends what was typed
  // so far (one call), and what is typed next is still read.
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_lflag |= ICANON;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  const char eof = static_cast<char>(t.c_cc[VEOF]);
  LineInput in(slave);
  char line[1000];
  ASSERT_EQ(::write(master, &eof, 1), 1);
  EXPECT_EQ(in.wait(5000), 1);
  EXPECT_EQ(in.readLine(line, sizeof line), R::kEnd);
  EXPECT_EQ(in.wait(0), 0);  // reported: nothing waits any more
  ASSERT_EQ(::write(master, "7\n", 2), 2);
  int v = 0;
  EXPECT_EQ(in.readNumber(v), R::kOk);
  EXPECT_EQ(v, 7);
  // An end met while reading a line's rest is reported by the next read.
  ASSERT_EQ(::write(master, "part", 4), 4);
  ASSERT_EQ(::write(master, &eof, 1), 1);  // sends "part" without a newline
  ASSERT_EQ(::write(master, &eof, 1), 1);  // then the end itself
  ASSERT_EQ(in.readLine(line, sizeof line), R::kOk);
  EXPECT_STREQ(line, "part");
  EXPECT_EQ(in.readNumber(v), R::kEnd);
  close(slave);
  close(master);
}

// The wake descriptor (the Client's lost connection) ends every wait and
// every read that blocks, wherever the console waits, and keeps ending them.
TEST(LineInputTest, TheWakeDescriptorEndsWaitsAndBlockedReads) {
  Pipe p;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  LineInput in(p.reader());
  in.setWake(wake);
  p.write("12\n");
  int v = 0;
  EXPECT_EQ(in.wait(0), 1);
  EXPECT_EQ(in.readNumber(v), R::kOk);
  EXPECT_EQ(in.wait(50), 0);  // not woken: a plain time-out

  // Blocked reads of a number and of a line, woken from another thread.
  auto number = std::async(std::launch::async, [&] { return in.readNumber(v); });
  EXPECT_EQ(number.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(number.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(number.get(), R::kWoken);

  // Woken before anything else, typed input included; a line waits in place.
  p.write("a line\n");
  char line[100];
  EXPECT_EQ(in.wait(5000), LineInput::kWoken);
  EXPECT_EQ(in.readLine(line, sizeof line), R::kWoken);
  EXPECT_EQ(in.readNumber(v), R::kWoken);
  in.setWake(-1);
  EXPECT_EQ(in.readLine(line, sizeof line), R::kOk);
  EXPECT_STREQ(line, "a line\n");
  close(wake);
}

}  // namespace
}  // namespace orvex
