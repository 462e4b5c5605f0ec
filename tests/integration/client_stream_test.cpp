// Two real client programs in a call, each with a long text piped into its
// standard input at once, as two people pasting large files would: both
// send faster than the other reads, through the real server. Every line
// must arrive on the other side; a freeze shows as counts that stop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/client/child_process.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

#ifdef ORVEX_SANITIZED
constexpr int kLines = 30000;
constexpr int kRounds = 1;
#else
constexpr int kLines = 200000;
constexpr int kRounds = 3;
#endif
// Far more than any correct run needs; a frozen call never gets there.
constexpr int kStallMs = 60000;

ChildCommand clientCommand(const std::string& name, int port) {
  Pki& pki = Pki::shared();
  return {ORVEX_BIN_DIR "/client",
          pki.client(name),
          {{"ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile()},
           {"ORVEX_SHARED_KEY_FILE", pki.sharedKeyFile()},
           {"ORVEX_CA_FILE", "ca.crt"},
           {"ORVEX_SERVER_HOST", "127.0.0.1"},
           {"ORVEX_SERVER_PORT", std::to_string(port)},
           {"ORVEX_TRACE", "packets"}}};
}

// Output: reads a program's output file as it grows and keeps what the
// test needs: the text so far up to a cap (for the set-up steps), and the
// received chat lines, checked against the sequence that the other side
// sends.
class Output {
 public:
  explicit Output(std::string path, std::string peerTag) : path_(std::move(path)), peerTag_(std::move(peerTag)) {}

  const std::string& path() const { return path_; }

  // poll: takes in what was written since the last call.
  void poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    if (head_.size() < kHeadCap) head_ += chunk.substr(0, kHeadCap - head_.size());
    pending_ += chunk;
    std::size_t lineEnd;
    std::size_t from = 0;
    while ((lineEnd = pending_.find('\n', from)) != std::string::npos) {
      scanLine(pending_.substr(from, lineEnd - from));
      from = lineEnd + 1;
    }
    pending_.erase(0, from);
  }

  bool waitFor(const std::string& needle, int timeoutMs, std::size_t times = 1) {
    return waitUntil(
        [&] {
          poll();
          std::size_t n = 0;
          for (auto at = head_.find(needle); at != std::string::npos; at = head_.find(needle, at + 1)) {
            ++n;
          }
          return n >= times;
        },
        timeoutMs);
  }

  // waitForLines: true once count lines have arrived in order; false when
  // no new line came for stallMs, or a line was wrong.
  bool waitForLines(int count, int stallMs) {
    int last = -1;
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
      poll();
      if (!error_.empty()) return false;
      if (received_ >= count) return true;
      if (received_ != last) {
        last = received_;
        lastMove = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::milliseconds(stallMs)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int received() const { return received_; }
  const std::string& error() const { return error_; }
  const std::string& head() const { return head_; }

 private:
  static constexpr std::size_t kHeadCap = 1 << 20;

  void scanLine(const std::string& line) {
    static const std::string kReceived = "Received data:\t";
    if (line.compare(0, kReceived.size(), kReceived) != 0) return;
    const std::string text = line.substr(kReceived.size());
    // The greeting is the first line of the caller's side; the rest are ours.
    if (text.compare(0, peerTag_.size(), peerTag_) != 0) return;
    const std::string want = peerTag_ + std::to_string(received_);
    if (text != want && error_.empty()) {
      error_ = "line " + std::to_string(received_) + " is \"" + text + "\", not \"" + want + "\"";
      return;
    }
    ++received_;
  }

  std::string path_;
  std::string peerTag_;
  std::size_t offset_ = 0;
  std::string head_;
  std::string pending_;
  int received_ = 0;
  std::string error_;
};

int32_t registeredId(const std::string& text) {
  static const std::regex re("wih client ID = ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return 0;
  return static_cast<int32_t>(std::strtol(m[1].str().c_str(), nullptr, 10));
}

std::string lines(const std::string& tag, int count) {
  std::string all;
  all.reserve(static_cast<std::size_t>(count) * (tag.size() + 8));
  for (int i = 0; i < count; ++i) all += tag + std::to_string(i) + "\n";
  return all;
}

void oneRound(int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderrText();
  TempDir dir;
  PipedProcess bob;
  PipedProcess alice;
  Output bobOut(dir.file("bob.txt"), "alice line ");
  Output aliceOut(dir.file("alice.txt"), "bob line ");

  // bob waits at his user list; alice calls him.
  ASSERT_TRUE(bob.start(clientCommand("bob", srv.port()), bobOut.path()));
  ASSERT_TRUE(bobOut.waitFor("1. List Active Users", 30000));
  const int32_t bobId = registeredId(bobOut.head());
  ASSERT_NE(bobId, 0);
  ASSERT_TRUE(bob.feed("1\n"));
  ASSERT_TRUE(bobOut.waitFor("Beginning of select call", 30000));
  ASSERT_TRUE(alice.start(clientCommand("alice", srv.port()), aliceOut.path()));
  ASSERT_TRUE(aliceOut.waitFor("1. List Active Users", 30000));
  ASSERT_TRUE(alice.feed("1\n"));
  ASSERT_TRUE(aliceOut.waitFor("Select the client to begin connection", 30000));
  ASSERT_TRUE(alice.feed(std::to_string(bobId) + "\n"));
  ASSERT_TRUE(aliceOut.waitFor("Data sent...", 30000));
  // bob leaves his list for the chat once his poll has seen the call twice.
  ASSERT_TRUE(bobOut.waitFor("session = 0x", 30000, 2));

  // Both texts go in at once, each from a thread of its own, since a pipe
  // takes only what the program has read.
  std::thread feedBob([&] { bob.feed(lines("bob line ", kLines)); });
  std::thread feedAlice([&] { alice.feed(lines("alice line ", kLines)); });
  const bool bobGotAll = bobOut.waitForLines(kLines, kStallMs);
  const bool aliceGotAll = aliceOut.waitForLines(kLines, kStallMs);
  if (!bobGotAll || !aliceGotAll) {
    // A frozen call: ending the programs frees the feeders stuck on them.
    bob.stop();
    alice.stop();
  }
  feedBob.join();
  feedAlice.join();
  bob.endInput();
  alice.endInput();
  EXPECT_TRUE(bobGotAll) << "bob got " << bobOut.received() << " of " << kLines << " lines " << bobOut.error();
  EXPECT_TRUE(aliceGotAll) << "alice got " << aliceOut.received() << " of " << kLines << " lines " << aliceOut.error();

  if (!bobGotAll || !aliceGotAll) return;
  // End of input in the chat ends each program normally.
  for (PipedProcess* p : {&bob, &alice}) {
    int status = -1;
    EXPECT_TRUE(p->waitExit(60000, &status));
    EXPECT_EQ(status, 0);
  }
}

TEST(ClientStreamTest, TwoClientsStreamingToEachOtherNeverFreeze) {
  // A program that has ended closes its pipe; the test must see an error
  // there rather than die.
  signal(SIGPIPE, SIG_IGN);
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(oneRound(round));
  }
}

}  // namespace
}  // namespace orvex::testing
