// known_peers on a real file system: pinning, a changed key, lines that must
// not be injected through a name, a file that cannot be read, and the
// atomic rewrite.
#include "client/e2e/known_peers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// Both values have the shape of a valid pin, 64 lower-case hexadecimal characters. kPinB ends in a
// digit, so a check that let only letters through would fail here.
const std::string kPinA(64, 'a');
const std::string kPinB = std::string(63, 'b') + "0";

// Sorted because readdir promises no order, so a test can compare the result with a fixed list. A
// directory that cannot be opened gives the same empty list as one with no entries.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Counts newline characters, so a last line without one is not counted.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(KnownPeers, FirstContactIsPinnedThenCheckedAgainst) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  // The file does not exist yet: a missing file means that nobody is pinned, not that the pins are
  // unreadable.
  EXPECT_EQ(peers.lookup("bob").state, PinState::kNotPinned);
  EXPECT_EQ(peers.check("bob", kPinA).check, PinCheck::kFirstContact);

  std::string error;
  ASSERT_TRUE(peers.pin("bob", kPinA, &error)) << error;
  const PinLookup found = peers.lookup("bob");
  EXPECT_EQ(found.state, PinState::kPinned);
  EXPECT_EQ(found.pin, kPinA);
  EXPECT_EQ(peers.check("bob", kPinA).check, PinCheck::kMatches);
  EXPECT_EQ(peers.check("bob", kPinB).check, PinCheck::kChanged);
  EXPECT_EQ(peers.check("alice", kPinA).check, PinCheck::kFirstContact);

  // A changed key is for the user to accept: pinning over it is refused.
  EXPECT_FALSE(peers.pin("bob", kPinB, &error));
  // error is compared only after a refused pin, and for a phrase rather than the full text, so the
  // rest of the message may change freely.
  EXPECT_NE(error.find("pinned already"), std::string::npos) << error;
  EXPECT_EQ(peers.lookup("bob").pin, kPinA);

  // The file says what it holds, mode 0600, nothing left beside it.
  const std::string text = readFile(peers.path());
  EXPECT_NE(text.find("bob " + kPinA + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("remove"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(peers.path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An exact list: a temporary file left over from the rewrite would show up as a second name.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"known_peers"});
}

TEST(KnownPeers, RemovingTheLineAcceptsTheNextKey) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  std::string error;
  ASSERT_TRUE(peers.pin("alice", kPinA, &error)) << error;
  // Two names may share one key; the pin belongs to the name.
  ASSERT_TRUE(peers.pin("bob", kPinA, &error)) << error;
  // The user deletes bob's line with an editor; the next lookup reads it.
  std::string text = readFile(peers.path());
  const std::string line = "bob " + kPinA + "\n";
  // If the line were stored in another form, find would give npos and erase would throw, so the
  // test cannot go on with an unedited file.
  text.erase(text.find(line), line.size());
  ASSERT_TRUE(writeFile(peers.path(), text));
  // The same KnownPeers object is asked again, so this fails if it answers from contents
  // remembered from before the edit.
  EXPECT_EQ(peers.check("bob", kPinB).check, PinCheck::kFirstContact);
  ASSERT_TRUE(peers.pin("bob", kPinB, &error)) << error;
  EXPECT_EQ(peers.check("bob", kPinB).check, PinCheck::kMatches);
  EXPECT_EQ(peers.check("alice", kPinA).check, PinCheck::kMatches);
}

TEST(KnownPeers, NamesCannotInjectLines) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  struct Row {
    const char* label;
    // A std::string rather than a char pointer, since one row holds a NUL byte that would end a C
    // string early.
    std::string name;
  };
  // Each name holds something the file format uses or cannot show plainly. Stored raw, the first
  // would end bob's line and add a complete entry for mallory, and "#mallory" would turn into a
  // comment line.
  const Row rows[] = {
      {"newline and a second entry", "bob\nmallory " + kPinB},
      {"carriage return", "bob\r"},
      {"space", "bob smith"},
      {"comment sign", "#mallory"},
      {"percent", "100%"},
      {"control and NUL", std::string("a\x01\x7f", 3) + std::string(1, '\0') + "z"},
      {"UTF-8", "J\xc3\xbcrgen"},
  };
  std::string error;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The rows all go into one file, so each later pin must also read back the escaped names
    // stored before it.
    ASSERT_TRUE(peers.pin(row.name, kPinA, &error)) << error;
    EXPECT_EQ(peers.check(row.name, kPinA).check, PinCheck::kMatches);
    std::string back;
    // Decoding must give back the exact bytes; otherwise two different names could end up sharing
    // one entry.
    ASSERT_TRUE(KnownPeers::decodeName(KnownPeers::encodeName(row.name), &back));
    EXPECT_EQ(back, row.name);
  }
  // Nothing was pinned for the name hidden in the first one.
  EXPECT_EQ(peers.lookup("mallory").state, PinState::kNotPinned);
  // One line per name, after the header's three.
  EXPECT_EQ(lineCount(readFile(peers.path())), 3 + std::size(rows));
}

TEST(KnownPeers, EncodedNameTable) {
  struct Row {
    std::string name;
    const char* stored;
  };
  // An escaped byte becomes a percent sign and two upper-case hexadecimal digits: a space is 0x20
  // and gives %20, a newline gives %0A. The percent sign is itself escaped, so "5%" is stored as
  // 5%25 and cannot be mistaken for the start of an escape. UTF-8 is escaped byte by byte, two
  // escapes for the two bytes of the last row.
  const Row rows[] = {{"alice", "alice"}, {"a b", "a%20b"}, {"x\n", "x%0A"},
                      {"#1", "%231"},     {"5%", "5%25"},   {"\xc3\xa9", "%C3%A9"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    EXPECT_EQ(KnownPeers::encodeName(row.name), row.stored);
  }
  std::string name;
  // The decoder refuses an escape that is cut short or not hexadecimal, and also raw bytes that
  // the encoder would have escaped.
  for (const char* bad : {"a b", "%", "%4", "%zz", "a#b", "tab\t"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(KnownPeers::decodeName(bad, &name));
  }
}

TEST(KnownPeers, AFileThatCannotBeReadRefusesRatherThanGuesses) {
  struct Row {
    const char* name;
    std::string text;
    std::string part;
  };
  const Row rows[] = {
      {"short pin", "bob abc\n", "line 1"},
      {"upper-case pin", "# c\nbob " + std::string(64, 'A') + "\n", "line 2"},
      {"no pin", "\nbob\n", "line 2"},
      {"three fields", "bob " + kPinA + " extra\n", "line 1"},
      {"two lines for one name", "bob " + kPinA + "\nbob " + kPinB + "\n", "two lines for bob"},
      {"bad escape", "b%zz " + kPinA + "\n", "line 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("known-peers");
    KnownPeers peers(dir.file("known_peers"));
    ASSERT_TRUE(writeFile(peers.path(), row.text));
    // One bad line makes the whole file unreadable, even for a name it may not concern: in the
    // last row the broken entry is not spelled bob.
    const PinLookup found = peers.lookup("bob");
    EXPECT_EQ(found.state, PinState::kUnreadable);
    EXPECT_NE(found.error.find(row.part), std::string::npos) << found.error;
    EXPECT_EQ(peers.check("bob", kPinA).check, PinCheck::kUnreadable);
    std::string error;
    // carol is in none of the files, yet her pin is refused too: a rewrite would have to build on
    // contents that could not be understood.
    EXPECT_FALSE(peers.pin("carol", kPinA, &error));
    EXPECT_FALSE(error.empty());
    // The user's file is left exactly as it was.
    EXPECT_EQ(readFile(peers.path()), row.text);
  }
  TempDir dir("known-peers");
  // A directory in the file's place exists but cannot be read as a file, whatever rights the test
  // runs with. It must not pass for a missing file, which would mean first contact.
  ASSERT_EQ(mkdir(dir.file("known_peers").c_str(), 0700), 0);
  EXPECT_EQ(KnownPeers(dir.file("known_peers")).lookup("bob").state, PinState::kUnreadable);
}

TEST(KnownPeers, CommentsAndALastLineWithoutNewlineAreKept) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  // The text ends without a newline. Appending straight to it would join bob's entry to alice's
  // pin and spoil both, so the expected result has a newline put in first. It also shows that the
  // header is not added to a file that already exists.
  const std::string before = "# mine\n\nalice " + kPinA;
  ASSERT_TRUE(writeFile(peers.path(), before));
  std::string error;
  ASSERT_TRUE(peers.pin("bob", kPinB, &error)) << error;
  EXPECT_EQ(readFile(peers.path()), before + "\nbob " + kPinB + "\n");
}

TEST(KnownPeers, PinsAndNamesThatCannotBeStoredAreRefused) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  struct Row {
    const char* label;
    std::string name;
    std::string pin;
  };
  // The long name is one byte over the limit. The last two pins have the right length of 64, so a
  // check of the length alone would let them through; the newline in the last would split the
  // entry.
  const Row rows[] = {{"empty name", "", kPinA},
                      {"name too long", std::string(kMaxPeerNameBytes + 1, 'n'), kPinA},
                      {"short pin", "bob", "abcd"},
                      {"pin not hexadecimal", "bob", std::string(64, 'g')},
                      {"pin with a newline", "bob", std::string(63, 'a') + "\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string error;
    EXPECT_FALSE(peers.pin(row.name, row.pin, &error));
    EXPECT_FALSE(error.empty());
  }
  // A refusal comes before anything is written, so not even an empty known_peers file appears.
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(KnownPeers, TheRewriteReplacesTheFileWhole) {
  TempDir dir("known-peers");
  KnownPeers peers(dir.file("known_peers"));
  std::string error;
  ASSERT_TRUE(peers.pin("alice", kPinA, &error)) << error;
  // A reader that opened the old file keeps reading the old file: the new
  // one comes by rename, never by writing into the old one.
  struct stat before;
  ASSERT_EQ(stat(peers.path().c_str(), &before), 0);
  const std::string oldText = readFile(peers.path());
  ASSERT_TRUE(peers.pin("bob", kPinB, &error)) << error;
  struct stat after;
  ASSERT_EQ(stat(peers.path().c_str(), &after), 0);
  // The old file still holds its inode while the new one is being written, so a replacement by
  // rename must show another number; writing in place would keep the same one.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(readFile(peers.path()), oldText + "bob " + kPinB + "\n");

  // A write that fails half way (here: the file size limit) leaves the old
  // file as it was and no temporary file beside it.
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
  // not raise it again. At 64 bytes even one entry does not fit: alice's line alone takes 6 + 64 +
  // 1 = 71.
  const struct rlimit small = {64, limit.rlim_max};
  // By default SIGXFSZ kills the process; with the signal ignored, the write fails with an error
  // that pin() can report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool pinned = peers.pin("carol", kPinA, &error);
  // Limit and handler are put back before any check, since the limit holds for the whole process
  // and would also cut off test output that goes to a file.
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(pinned);
  EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
  EXPECT_EQ(readFile(peers.path()), oldText + "bob " + kPinB + "\n");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"known_peers"});
}

}  // namespace
}  // namespace orvex::testing
