// The receiving side of the sender keys: every rule by which MemberKeys
// takes, holds or refuses a frame, and what it reports.
#include "client/conference/sender_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/conference/frame_cipher.h"
#include "tests/client/conference/conference_test_support.h"

namespace orvex {
namespace {

using test::describe;
using test::kAlice;
using test::kCarol;
using test::kIdentity;
using test::openAll;
using test::openFrame;
using test::sealOne;

// Alice sends; Bob receives, with Alice's first key.
struct Conference {
  explicit Conference(std::size_t maxHeld = 256) : bob(kIdentity, maxHeld) {
    EXPECT_TRUE(alice.renew());
    bob.addShare(kAlice, alice.share());
  }
  FrameBytes line(const std::string& text) { return sealOne(alice, kAlice, text); }
  OwnSenderKey alice;
  MemberKeys bob;
};

TEST(MemberKeys, AChangedByteAnywhereIsForgedAndChangesNothing) {
  struct Case {
    const char* what;
    std::size_t at;
    uint8_t mask;
  } cases[] = {
      {"version", 0, 0x01},
      {"key step, one ahead: derived, and the tag fails", 4, 0x01},
      {"key step, 17 ahead", 4, 0x11},
      {"counter, high byte", 5, 0x80},
      {"counter, low byte", 12, 0x01},
      {"ciphertext, the flags", kFrameHeaderBytes, 0x02},
      {"ciphertext, the text", kFrameHeaderBytes + 3, 0x20},
      {"ciphertext, the padding", kFrameHeaderBytes + 500, 0x01},
      {"tag, first byte", kFrameHeaderBytes + kFramePlain, 0x01},
      {"tag, last byte", kPayloadSize - 1, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conference conf;
    const FrameBytes genuine = conf.line("hello");
    FrameBytes changed = genuine;
    changed[c.at] ^= c.mask;
    EXPECT_EQ(describe(openFrame(conf.bob, kAlice, changed)), "7:forged");
    // Neither the counter nor the step moved: the genuine frame opens, with
    // nothing missing.
    EXPECT_EQ(describe(openFrame(conf.bob, kAlice, genuine)), "7=hello");
    EXPECT_EQ(conf.bob.held(kAlice), 0u);
  }
}

TEST(MemberKeys, FramesOfAnotherSizeOrContextAreForged) {
  Conference conf;
  const FrameBytes f = conf.line("hello");
  EXPECT_EQ(describe(conf.bob.open(kAlice, f.data(), kPayloadSize - 1)), "7:forged");
  EXPECT_EQ(describe(conf.bob.open(kAlice, f.data(), 0)), "7:forged");
  // Generation 0 is no key: refused before it could be held.
  FrameBytes noGeneration = f;
  noGeneration[1] = noGeneration[2] = noGeneration[3] = 0;
  EXPECT_EQ(describe(openFrame(conf.bob, kAlice, noGeneration)), "7:forged");

  // Another conference's identity.
  ConferenceIdentity other = kIdentity;
  other[15] ^= 1;
  MemberKeys elsewhere(other);
  elsewhere.addShare(kAlice, conf.alice.share());
  EXPECT_EQ(describe(openFrame(elsewhere, kAlice, f)), "7:forged");
  // Alice's frame relayed as Carol's, when Carol had been given the same key.
  conf.bob.addShare(kCarol, conf.alice.share());
  EXPECT_EQ(describe(openFrame(conf.bob, kCarol, f)), "9:forged");
  EXPECT_EQ(describe(openFrame(conf.bob, kAlice, f)), "7=hello");
}

// Frames that seal never makes, under a genuine key (a faulty or hostile
// member's): refused like forged ones.
TEST(MemberKeys, GenuineFramesOfAnUnknownFormAreForged) {
  Conference conf;
  const SenderKeyShare share = conf.alice.share();
  std::optional<FrameKey> key = FrameKey::derive(SenderSecret(share.secret), share.keyId);
  ASSERT_TRUE(key);
  struct Case {
    const char* what;
    uint8_t flags;
    std::string piece;
  } cases[] = {
      {"an unknown flag", 0x04, "x"},
      {"an empty piece", 0, ""},
      {"a short piece with more to come", kPieceMore, "x"},
  };
  uint64_t counter = 0;
  for (const Case& c : cases) {
    FrameBytes f(kPayloadSize);
    ASSERT_TRUE(key->seal(kIdentity, kAlice, counter++, c.flags, c.piece, f.data()));
    EXPECT_EQ(describe(openFrame(conf.bob, kAlice, f)), "7:forged") << c.what;
  }
  // Nothing of them counted: a frame at counter 0 is still the expected one.
  FrameBytes f(kPayloadSize);
  ASSERT_TRUE(key->seal(kIdentity, kAlice, 0, 0, "ok", f.data()));
  EXPECT_EQ(describe(openFrame(conf.bob, kAlice, f)), "7=ok");
}

TEST(MemberKeys, CountersTellReplayedReorderedAndMissingFrames) {
  struct Case {
    const char* what;
    std::vector<int> order;  // indexes of the lines a, b, c, d, e as delivered
    std::string expected;
  } cases[] = {
      {"in order", {0, 1, 2}, "7=a 7=b 7=c"},
      {"replayed", {0, 0, 1, 1}, "7=a 7:replayed 7=b 7:replayed"},
      {"reordered pair", {0, 2, 1, 3}, "7=a 7:missing 7=c 7:replayed 7=d"},
      {"one dropped", {0, 2}, "7=a 7:missing 7=c"},
      {"three dropped", {0, 4}, "7=a 7:missing*3 7=e"},
      {"the first ones dropped", {3}, "7:missing*3 7=d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conference conf;
    std::vector<FrameBytes> lines;
    for (const char* t : {"a", "b", "c", "d", "e"}) lines.push_back(conf.line(t));
    std::vector<FrameBytes> delivered;
    for (int i : c.order) delivered.push_back(lines[static_cast<std::size_t>(i)]);
    EXPECT_EQ(openAll(conf.bob, kAlice, delivered), c.expected);
  }
}

TEST(MemberKeys, ALineThatLostAPieceIsNeverShown) {
  const std::string longLine = std::string(kFramePieceBytes, 'x') + std::string(kFramePieceBytes, 'y') + "z";
  struct Case {
    const char* what;
    std::size_t lost;  // the index of the frame lost, of the long line's three and "next"
    std::string expected;
  } cases[] = {
      {"its first piece", 0, "7:missing 7=next"},
      {"its middle piece", 1, "7:missing 7=next"},
      {"its last piece", 2, "7:missing 7=next"},
      {"the line after it", 3, "7=#1953"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conference conf;
    std::vector<FrameBytes> frames = conf.alice.seal(kIdentity, kAlice, longLine);
    ASSERT_EQ(frames.size(), 3u);
    frames.push_back(conf.line("next"));
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(c.lost));
    EXPECT_EQ(openAll(conf.bob, kAlice, frames), c.expected);
  }
}

TEST(MemberKeys, FramesBeforeTheKeyAreHeldThenOpenedInOrder) {
  OwnSenderKey alice;
  ASSERT_TRUE(alice.renew());
  MemberKeys bob(kIdentity);
  std::vector<FrameBytes> frames = alice.seal(kIdentity, kAlice, std::string(kFramePieceBytes + 1, 'L'));
  frames.push_back(sealOne(alice, kAlice, "second"));
  frames.push_back(sealOne(alice, kAlice, "third"));
  EXPECT_EQ(openAll(bob, kAlice, frames), "");
  EXPECT_EQ(bob.held(kAlice), 4u);
  EXPECT_FALSE(bob.hasKey(kAlice));
  // The share given with counter 0, as when the key was made before the frames.
  SenderKeyShare share = alice.share();
  share.nextCounter = 0;
  EXPECT_EQ(describe(bob.addShare(kAlice, share)), "7=#977 7=second 7=third");
  EXPECT_EQ(bob.held(kAlice), 0u);
  EXPECT_TRUE(bob.hasKey(kAlice));

  // A frame of a generation newer than Bob knows waits for its share too.
  ASSERT_TRUE(alice.renew());
  EXPECT_EQ(describe(openFrame(bob, kAlice, sealOne(alice, kAlice, "renewed"))), "");
  EXPECT_EQ(bob.held(kAlice), 1u);
  EXPECT_EQ(describe(bob.addShare(kAlice, alice.share())), "7=renewed");
}

TEST(MemberKeys, HeldFramesBeyondTheRoomGoOldestFirst) {
  OwnSenderKey alice;
  OwnSenderKey carol;
  ASSERT_TRUE(alice.renew());
  ASSERT_TRUE(carol.renew());
  const SenderKeyShare aliceShare = alice.share();
  const SenderKeyShare carolShare = carol.share();
  MemberKeys bob(kIdentity, 2);
  EXPECT_EQ(describe(openFrame(bob, kAlice, sealOne(alice, kAlice, "a1"))), "");
  EXPECT_EQ(describe(openFrame(bob, kCarol, sealOne(carol, kCarol, "c1"))), "");
  EXPECT_EQ(describe(openFrame(bob, kCarol, sealOne(carol, kCarol, "c2"))), "7:nevercame");
  EXPECT_EQ(describe(openFrame(bob, kCarol, sealOne(carol, kCarol, "c3"))), "9:nevercame");
  EXPECT_EQ(bob.held(kAlice), 0u);
  EXPECT_EQ(bob.held(kCarol), 2u);
  EXPECT_EQ(describe(bob.addShare(kAlice, aliceShare)), "");
  EXPECT_EQ(describe(bob.addShare(kCarol, carolShare)), "9:missing 9=c2 9=c3");

  MemberKeys none(kIdentity, 0);
  EXPECT_EQ(describe(openFrame(none, kAlice, sealOne(alice, kAlice, "a2"))), "7:nevercame");
}

TEST(MemberKeys, ADepartedMembersFramesAndKeysAreRefused) {
  Conference conf;
  OwnSenderKey carol;
  ASSERT_TRUE(carol.renew());
  openFrame(conf.bob, kCarol, sealOne(carol, kCarol, "c1"));
  openFrame(conf.bob, kCarol, sealOne(carol, kCarol, "c2"));
  EXPECT_EQ(describe(conf.bob.remove(kCarol)), "9:nevercame*2");
  EXPECT_EQ(describe(conf.bob.remove(kAlice)), "");
  EXPECT_FALSE(conf.bob.hasKey(kAlice));
  EXPECT_EQ(describe(openFrame(conf.bob, kAlice, conf.line("late"))), "7:departed");
  EXPECT_EQ(describe(openFrame(conf.bob, kCarol, sealOne(carol, kCarol, "c3"))), "9:departed");
  EXPECT_EQ(conf.bob.held(kCarol), 0u);
  // A share that comes after the departure is not taken.
  EXPECT_EQ(describe(conf.bob.addShare(kCarol, carol.share())), "");
  EXPECT_FALSE(conf.bob.hasKey(kCarol));
}

// A join: Alice ratchets before she gives Carol her key, so Carol reads
// nothing said before, while Bob derives the new step himself.
TEST(MemberKeys, ANewcomerReadsNothingBeforeItsShareAndTheOthersRatchet) {
  Conference conf;
  const FrameBytes before = conf.line("before");
  ASSERT_TRUE(conf.alice.ratchet());
  MemberKeys carol(kIdentity);
  carol.addShare(kAlice, conf.alice.share());
  const FrameBytes after = conf.line("after");

  EXPECT_EQ(openAll(carol, kAlice, {before, after}), "7:departed 7=after");
  EXPECT_EQ(openAll(conf.bob, kAlice, {before, after}), "7=before 7=after");
  // The derived step is now Bob's lowest: the one before it is gone.
  EXPECT_EQ(describe(openFrame(conf.bob, kAlice, before)), "7:departed");
}

TEST(MemberKeys, AReceiverDerivesUpToTheMostStepsAhead) {
  for (uint32_t steps : {1u, kMaxRatchetAhead, kMaxRatchetAhead + 1}) {
    SCOPED_TRACE(steps);
    Conference conf;
    for (uint32_t i = 0; i < steps; ++i) ASSERT_TRUE(conf.alice.ratchet());
    EXPECT_EQ(describe(openFrame(conf.bob, kAlice, conf.line("ahead"))),
              steps <= kMaxRatchetAhead ? "7=ahead" : "7:forged");
  }
}

// A leave: Alice renews and gives the new generation to Bob, while frames
// under the old one are still on their way.
TEST(MemberKeys, ThePreviousGenerationOpensUntilDropped) {
  Conference conf;
  const FrameBytes inFlight1 = conf.line("in flight 1");
  const FrameBytes inFlight2 = conf.line("in flight 2");
  ASSERT_TRUE(conf.alice.renew());
  EXPECT_EQ(describe(conf.bob.addShare(kAlice, conf.alice.share())), "");
  const FrameBytes renewed = conf.line("renewed");
  EXPECT_EQ(openAll(conf.bob, kAlice, {inFlight1}), "7=in flight 1");
  conf.bob.dropPrevious(kAlice);
  EXPECT_EQ(openAll(conf.bob, kAlice, {inFlight2}), "7:departed");
  // The refused frame's counter was never read: it counts as missing.
  EXPECT_EQ(openAll(conf.bob, kAlice, {renewed}), "7:missing 7=renewed");

  // Two renewals on: the generation before the previous one is gone at once.
  Conference twice;
  const FrameBytes old = twice.line("old");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(twice.alice.renew());
    twice.bob.addShare(kAlice, twice.alice.share());
  }
  EXPECT_EQ(openAll(twice.bob, kAlice, {old, twice.line("new")}), "7:departed 7:missing 7=new");
}

// The member who left holds the previous generation's key: what it seals
// under that key with a counter from the new share's on cannot be the
// sender's (who sealed under the new one from there), and is refused.
TEST(MemberKeys, ThePreviousGenerationOpensOnlyBeforeTheRenewalsCounter) {
  Conference conf;
  const FrameBytes before = conf.line("before the renewal");
  const FrameBytes forged1 = conf.line("as if from alice");
  const FrameBytes forged2 = conf.line("again");
  ASSERT_TRUE(conf.alice.renew());
  SenderKeyShare share = conf.alice.share();
  share.nextCounter = 1;  // alice renewed after her first frame
  conf.bob.addShare(kAlice, share);
  EXPECT_EQ(openAll(conf.bob, kAlice, {before, forged1, forged2}), "7=before the renewal 7:departed 7:departed");
}

TEST(MemberKeys, OnlyTheFirstShareSetsTheExpectedCounter) {
  OwnSenderKey alice;
  ASSERT_TRUE(alice.renew());
  const FrameBytes early = sealOne(alice, kAlice, "early");
  const FrameBytes shared = sealOne(alice, kAlice, "from the share on");
  MemberKeys bob(kIdentity);
  SenderKeyShare share = alice.share();
  share.nextCounter = 1;
  bob.addShare(kAlice, share);
  EXPECT_EQ(openAll(bob, kAlice, {early, shared}), "7:replayed 7=from the share on");
  // A later share with a lower counter does not let the frames replay.
  ASSERT_TRUE(alice.renew());
  share = alice.share();
  share.nextCounter = 0;
  bob.addShare(kAlice, share);
  // (Under the previous generation past the renewal's counter: refused as
  // no longer hers before its counter is even read.)
  EXPECT_EQ(openAll(bob, kAlice, {shared}), "7:departed");
  EXPECT_EQ(openAll(bob, kAlice, {sealOne(alice, kAlice, "next")}), "7=next");
}

}  // namespace
}  // namespace orvex
