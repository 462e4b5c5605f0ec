// The peer's name inside the authenticated channel: the whole certificate
// name against the name that the server listed, on both roles, long UTF-8
// names in their listed form, and names too long to pin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/e2e/e2e_channel.h"
#include "protocol/foreign_text.h"
#include "protocol/user_names.h"
#include "tests/client/e2e_test_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

bool hasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// n counts copies of piece, not bytes: 40 copies of a two-byte character give 80 bytes.
// std::string(n, c) repeats only a single char, so it can't build the multi-byte names used here.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// contextFor: the context of a PKI client directory, with the pass phrase
// when its key is encrypted (anyNameClientDir's are not).
std::shared_ptr<const E2eContext> contextFor(const std::string& dir) {
  // The key file itself decides: a PEM private key that needs a pass phrase carries the word
  // ENCRYPTED in its header lines.
  const bool encrypted = hasText(readFile(dir + "/clientkey.pem"), "ENCRYPTED");
  return contextOf(dir, "", encrypted ? nullptr : "");
}

// The options travel as one string, so the name goes through shellWord to stay a single argument
// even with control bytes or brackets in it.
std::string cnDir(const std::string& name, const std::string& cn) { return clientDir(name, "--cn " + shellWord(cn)); }

// One handshake between two certificate directories. An empty expectation means that this end has
// no listed name to compare, which the loop checks through nameChecked().
struct NameRow {
  const char* name;
  std::string callerDir;
  std::string calleeDir;
  std::string callerExpects;  // of the callee's certificate
  std::string calleeExpects;  // of the caller's
  bool accepted;
  // Read only when accepted is false: it picks the log in which the reason is looked for. The
  // refusing end is the one that judges the other's certificate, so a bad callee name sets this to
  // true.
  bool refusedByCaller = false;
  // Matched as a substring after the fixed refusal text, so a row may give just the start of the
  // reason.
  std::string reasonPart = "";
};

TEST(E2eNames, TheWholeNameIsComparedWithTheListedOne) {
  // 80 bytes in 40 characters: listed as a prefix and a digest.
  const std::string longName = repeat("\xc3\xa9", 40);
  const std::string listed = listedForm(longName);
  ASSERT_TRUE(isLongNameForm(listed));
  ASSERT_LE(listed.size(), kMaxNameBytes);
  // What a server that cut names would have listed, and another long name
  // that shares the listed prefix.
  const std::string cut(utf8Prefix(longName, kMaxNameBytes));
  // 18 two-byte characters and 40 x make 76 bytes, too long to be listed as they are. The listed
  // prefix falls within the shared first 36 bytes, so only the digest can tell the two names
  // apart.
  const std::string samePrefix = repeat("\xc3\xa9", 18) + std::string(40, 'x');
  ASSERT_EQ(listedForm(samePrefix).substr(0, kLongNamePrefix), listed.substr(0, kLongNamePrefix));
  // Exactly at the limit, 64 characters of 4 bytes; the row with 100 three-byte characters goes
  // over it with 300.
  const std::string pinnable = repeat("\xf0\x9f\x98\x80", 64);  // 256 bytes
  // Holds a terminal escape sequence that clears the screen; its row expects the reason to show
  // the escape byte as the visible text \x1b.
  const std::string hostile = "bob\x1b[2J";

  const std::string alice = clientDir("alice");
  const std::string bob = clientDir("bob");
  const std::string longDir = cnDir("long-name", longName);
  const std::string cutDir = cnDir("cut-name", cut);
  // No row sets both expectations, so a result can be traced to one end's check.
  const std::vector<NameRow> rows = {
      {"no listed name on either end", alice, bob, "", "", true},
      {"short name, callee checked", alice, bob, "bob", "", true},
      {"short name, caller checked", alice, bob, "", "alice", true},
      {"long name, callee checked", alice, longDir, listed, "", true},
      {"long name, caller checked", longDir, bob, "", listed, true},
      {"the 64-byte prefix of a long name", alice, cutDir, listed, "", false, true,
       "it names " + cut + ", not " + listed},
      {"the caller is the 64-byte prefix", cutDir, bob, "", listed, false, false, "it names " + cut},
      {"the listed text itself as the name", alice, cnDir("listed-text", listed), listed, "", false, true,
       "its name is the text " + listed + " itself, not the longer name listed so"},
      {"another long name with the same prefix", alice, cnDir("same-prefix", samePrefix), listed, "", false, true,
       "it names " + listedForm(samePrefix) + ", not " + listed},
      {"a long name where a short one is listed", alice, longDir, "bob", "", false, true,
       "it names " + listed + ", not bob"},
      {"the longest name that can be pinned", alice, cnDir("pinnable", pinnable), listedForm(pinnable), "", true},
      {"a name longer than can be pinned", alice, anyNameClientDir("too-long", repeat("\xe2\x82\xac", 100)), "", "",
       false, true, "its name is 300 bytes long, more than the 256 bytes that a pinned name may have"},
      {"a name longer than is ever read", anyNameClientDir("far-too-long", std::string(1100, 'n')), bob, "", "", false,
       false, "its name is more than 1024 bytes long"},
      {"a hostile name where another is listed", alice, cnDir("hostile-bob", hostile), "bob", "", false, true,
       "it names bob\\x1b[2J, not bob"},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto callerContext = contextFor(row.callerDir);
    auto calleeContext = contextFor(row.calleeDir);
    ASSERT_TRUE(callerContext && calleeContext);
    ChannelPair pair(callerContext, calleeContext, row.callerExpects, row.calleeExpects);
    EXPECT_EQ(pair.caller.nameChecked(), !row.callerExpects.empty());
    EXPECT_EQ(pair.callee.nameChecked(), !row.calleeExpects.empty());
    const bool established = pair.handshake();
    if (row.accepted) {
      ASSERT_TRUE(established) << pair.callerLog.last.reason << " / " << pair.calleeLog.last.reason;
      // The whole name, never a cut one, is what is shown and pinned.
      if (!row.callerExpects.empty()) {
        // Plain equality would fail for long names: the expectation is a prefix and a digest,
        // while peerName() is the full name.
        EXPECT_TRUE(listedNameMatches(row.callerExpects, pair.caller.peerName())) << pair.caller.peerName();
      }
      if (!row.calleeExpects.empty()) {
        EXPECT_TRUE(listedNameMatches(row.calleeExpects, pair.callee.peerName())) << pair.callee.peerName();
      }
      continue;
    }
    EXPECT_FALSE(established);
    // Neither end may count the channel as established, not even the one that had no objection to
    // its peer.
    EXPECT_FALSE(pair.callerLog.established);
    EXPECT_FALSE(pair.calleeLog.established);
    const EndLog& refuser = row.refusedByCaller ? pair.callerLog : pair.calleeLog;
    EXPECT_TRUE(hasText(refuser.last.reason, "the peer's certificate was refused: " + row.reasonPart))
        << refuser.last.reason;
    // The cast matters where char is signed: UTF-8 bytes such as 0xc3 would be negative and fail
    // the comparison like control bytes.
    for (const char c : refuser.last.reason) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << refuser.last.reason;
  }
}

// Both ends check a name in the same handshake here, and peerName() must equal the 80-byte
// certificate name itself, not merely match its listed form.
TEST(E2eNames, ALongNameIsKeptWhole) {
  const std::string longName = repeat("\xc3\xa9", 40);
  ChannelPair pair(contextFor(clientDir("alice")), contextFor(cnDir("long-name", longName)), listedForm(longName),
                   "alice");
  ASSERT_TRUE(pair.handshake()) << pair.callerLog.last.reason;
  EXPECT_EQ(pair.caller.peerName(), longName);
  EXPECT_EQ(pair.callee.peerName(), "alice");
  EXPECT_TRUE(pair.caller.nameChecked());
  EXPECT_TRUE(pair.callee.nameChecked());
}

}  // namespace
}  // namespace orvex::testing
