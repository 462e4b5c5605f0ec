#include "server/cluster/claim_value.h"

#include <gtest/gtest.h>

#include <string>

#include "server/cluster/claim_mirror.h"
#include "server/cluster/kv_ops.h"

namespace orvex {
namespace {

const std::string kDigest(64, 'a');

TEST(ClaimValueTest, RoundTripKeepsEveryByteOfTheName) {
  // Names come from certificates: anything at all, a line break included.
  for (const std::string& name : {std::string("alice"), std::string("Zo\xc3\xa9"), std::string("two\nlines=x"),
                                  std::string(1024, 'n'), std::string("\0\x7f", 2), std::string()}) {
    const ClaimValue in{"node-1", 42, ClaimFacts{name, kDigest}};
    const auto out = decodeClaim(encodeClaim(in));
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(out->node, "node-1");
    EXPECT_EQ(out->epoch, 42u);
    EXPECT_EQ(out->facts.name, name);
    EXPECT_EQ(out->facts.certDigest, kDigest);
  }
}

TEST(ClaimValueTest, LaterFieldsAreIgnored) {
  const std::string text = encodeClaim(ClaimValue{"n", 1, ClaimFacts{"bob", ""}}) + "since=5\n";
  ASSERT_TRUE(decodeClaim(text).has_value());
}

TEST(ClaimValueTest, MalformedClaimsAreNoClaims) {
  const std::string good = encodeClaim(ClaimValue{"n", 7, ClaimFacts{"bob", kDigest}});
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),                                // last line unended
      replaced("orvex-claim 1", "orvex-claim 2"),                     // another form
      replaced("node=n", "node=n.x"),                                 // not one key token
      replaced("node=n", "node="),                                    // no node
      replaced("epoch=7", "epoch=0"),                                 // no life 0
      replaced("epoch=7", "epoch=07"),                                // not plain decimal
      replaced("epoch=7", "epoch=99999999999999999999"),              // past 64 bits
      replaced("name=626f62", "name=626f6"),                          // odd hex
      replaced("name=626f62", "name=626F62"),                         // upper-case hex
      replaced("cert=", "cert=zz"),                                   // digest not hex
      replaced("cert=", "cert=" + kDigest),                           // digest too long
      replaced("node=n\nepoch=7", "epoch=7\nnode=n"),                 // fields out of order
      replaced("name=626f62", "name=" + std::string(2 * 1025, '6')),  // name too long
  };
  for (const std::string& text : cases) EXPECT_FALSE(decodeClaim(text).has_value()) << text;
}

TEST(ClaimValueTest, NodeNamesAreOneKeyToken) {
  for (const char* ok : {"a", "node-1", "Node_2", "x012345678901234567890123456789012345678901234567890123456789012"}) {
    EXPECT_TRUE(isNodeName(ok)) << ok;
  }
  for (const char* bad : {"", "a.b", "a b", "a>", "*", "\xc3\xa9",
                          "x01234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(isNodeName(bad)) << bad;
  }
}

TEST(ClaimValueTest, IdKeys) {
  EXPECT_EQ(idKey(7), "id.7");
  EXPECT_EQ(idFromKey("id.7", 99), 7);
  EXPECT_EQ(idFromKey("id.99", 99), 99);
  for (const char* bad : {"id.0", "id.100", "id.07", "id.", "id.-1", "id.7x", "epoch", "ix.7", "id.4294967303"}) {
    EXPECT_FALSE(idFromKey(bad, 99).has_value()) << bad;
  }
}

TEST(ClaimMirrorTest, OlderEntriesNeverUndoNewerOnes) {
  ClaimMirror m(99);
  m.put(5, 10, ClaimValue{"a", 1, {}});
  m.erase(5, 9);  // the end of the claim before it, reported late
  ASSERT_TRUE(m.find(5).has_value());
  EXPECT_EQ(m.find(5)->value.node, "a");
  m.put(5, 8, ClaimValue{"b", 1, {}});  // an older claim, reported late
  EXPECT_EQ(m.find(5)->value.node, "a");
  m.erase(5, 11);
  EXPECT_FALSE(m.find(5).has_value());
  m.put(5, 11, ClaimValue{"c", 1, {}});  // the same revision again
  EXPECT_FALSE(m.find(5).has_value());
}

TEST(ClaimMirrorTest, HintFollowsTheNewestClaimAndWraps) {
  ClaimMirror m(99);
  EXPECT_EQ(m.nextHint(), 1);
  m.put(40, 3, ClaimValue{});
  m.put(7, 2, ClaimValue{});  // older, though it arrives later
  EXPECT_EQ(m.nextHint(), 41);
  m.put(99, 4, ClaimValue{});
  EXPECT_EQ(m.nextHint(), 1);
  m.erase(99, 5);  // a release does not move the hint back
  EXPECT_EQ(m.nextHint(), 1);
  m.put(0, 6, ClaimValue{});  // out of range: ignored
  m.put(100, 7, ClaimValue{});
  EXPECT_EQ(m.claims().size(), 2u);
}

}  // namespace
}  // namespace orvex
