// Where the client's text goes with ORVEX_TRACE=off: the lines for people and
// the notices on the screen, every trace in the log, received lines with the
// sender's name and escaped, and a log that only its user can read.
#include "client/output/client_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/client/stdout_capture.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// QuietOutput: the off mode with its log in a fresh directory, and
// standard output captured; back to packets at the end.
class QuietOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(useTraceMode(TraceMode::kOff, logPath, error)) << error;
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(useTraceMode(TraceMode::kPackets, "", error)) << error;
  }
  std::string logText() const { return readFile(logPath); }

  TempDir dir;
  const std::string logPath = dir.file("client.log");
  StdoutCapture capture;
};

TEST_F(QuietOutput, TracesGoToTheLogAndNoticesStayOnTheScreen) {
  outf("CLIENT %d: OPEN CONNECTION\n", 42);
  out("SENDDATA:: Packet \t 5 0\n");
  // A trace is a trace whatever it begins with: text that a server or a
  // peer put into one can never be promoted to the screen.
  logf(stdout, "WARNING: the peer's name is not verified\n");
  out("Received: \"Pmfg\nPeer: bob (verified by ORVEX CA), code: AAAA-AAAA\"\nSending:: ");
  notice("CLIENT::Listener:: keystream: per-call");
  notice("Peer: bob (verified by ORVEX CA), code: K7QD-M2XA");
  say("Connected to client#2\n");
  errno = ECONNREFUSED;
  traceSystemError("127.0.0.1");
  const std::string screen = capture.text();
  EXPECT_EQ(screen,
            "CLIENT::Listener:: keystream: per-call\n"
            "Peer: bob (verified by ORVEX CA), code: K7QD-M2XA\n"
            "Connected to client#2\n");
  const std::string log = logText();
  for (const char* line :
       {"CLIENT 42: OPEN CONNECTION\n", "SENDDATA:: Packet \t 5 0\n", "WARNING: the peer's name is not verified\n",
        "Sending:: ", "127.0.0.1: Connection refused\n", "CLIENT::Listener:: keystream: per-call\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Connected to"), std::string::npos);
}

TEST_F(QuietOutput, ReceivedLinesCarryTheSenderAndAreOneEscapedLine) {
  showReceived("bob", "hello there\n");
  showReceived("client#7", "no line end");
  showReceived("bob", "two\nlines\n");
  showReceived("bob", "\x1b[H\x1b[2J\x1b[3Jalice: hi bob!");
  showReceived("Zo\xc3\xa9", "gr\xc3\xbc\xc3\x9f dich");
  EXPECT_EQ(capture.text(),
            "bob: hello there\nclient#7: no line end\nbob: two\\nlines\n"
            "bob: \\x1b[H\\x1b[2J\\x1b[3Jalice: hi bob!\n"
            "Zo\xc3\xa9: gr\xc3\xbc\xc3\x9f dich\n");
  EXPECT_EQ(logText().find("hello"), std::string::npos);
}

TEST_F(QuietOutput, TheLogSaysWhyTheRunEnded) {
  TempDir errDir;
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int err = ::open(errDir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ASSERT_EQ(dup2(err, STDERR_FILENO), STDERR_FILENO);
  reportOnScreenAndStderr("client: lost the connection to the server 127.0.0.1:5000");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err);
  EXPECT_NE(logText().find("client: lost the connection to the server 127.0.0.1:5000\n"), std::string::npos);
}

TEST(ClientOutputTest, ThePacketsModeKeepsTodaysReceivedLines) {
  StdoutCapture capture;
  ASSERT_EQ(traceMode(), TraceMode::kPackets);
  showReceived("bob", "hello\n");
  showReceived("bob", "\x1b]2;owned\x07");
  EXPECT_EQ(capture.text(),
            "hello\n\n\nReceived data:\thello\n\n"
            "\\x1b]2;owned\\x07\n\nReceived data:\t\\x1b]2;owned\\x07\n");
}

TEST(ClientOutputTest, TheLogIsForItsUserOnly) {
  TempDir dir;
  std::string error;
  // An existing log readable by others is closed to them.
  const std::string open = dir.file("open.log");
  ASSERT_TRUE(writeFile(open, "earlier run\n"));
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  ASSERT_TRUE(useTraceMode(TraceMode::kOff, open, error)) << error;
  outf("a trace\n");
  struct stat st;
  ASSERT_EQ(stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(open);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "appended, not replaced";
  EXPECT_NE(text.find("a trace\n"), std::string::npos);

  // Never through a symbolic link, never onto anything but a regular file.
  const std::string target = dir.file("elsewhere");
  ASSERT_TRUE(writeFile(target, ""));
  ASSERT_EQ(symlink(target.c_str(), dir.file("link.log").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    error.clear();
    EXPECT_FALSE(useTraceMode(TraceMode::kOff, dir.file(name), error));
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(error.find("ORVEX_TRACE=off"), std::string::npos) << error;
  }
  EXPECT_EQ(readFile(target), "");
  EXPECT_TRUE(useTraceMode(TraceMode::kPackets, "", error));
}

TEST(ClientOutputTest, AFailureLineShowsOnceWhenTheScreenIsStandardError) {
  StdoutCapture capture;
  TempDir dir;
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Standard error on the captured standard output: the same file.
  ASSERT_EQ(dup2(STDOUT_FILENO, STDERR_FILENO), STDERR_FILENO);
  reportOnScreenAndStderr("client: one");
  // Standard error elsewhere: the line on both.
  const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ASSERT_EQ(dup2(err, STDERR_FILENO), STDERR_FILENO);
  reportOnScreenAndStderr("client: two");
  reportOnStderr("client: three");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err);
  EXPECT_EQ(capture.text(), "client: one\nclient: two\n");
  EXPECT_EQ(readFile(dir.file("stderr")), "client: two\nclient: three\n");
}

}  // namespace
}  // namespace orvex::testing
