// A sender's key and its frames: what seal makes and refuses, the frame
// layout and key schedule against values computed apart from this code, the
// sender's ratchet and renewal, and the key share's text.
#include "client/conference/sender_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "client/conference/frame_cipher.h"
#include "tests/client/conference/conference_test_support.h"

namespace orvex {
namespace {

using test::describe;
using test::kAlice;
using test::kIdentity;
using test::openAll;

// Takes two digits at a time, so "01ff" gives 0x01 and 0xff. An odd digit at the end is dropped,
// and an empty string gives an empty vector.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The sender renews before its share is read, since a sender that was not renewed has no key to
// hand out. The checks are EXPECT because a gtest ASSERT returns from its function and does not
// compile in a constructor.
struct Pair {
  Pair() : receiver(kIdentity) {
    EXPECT_TRUE(sender.renew());
    EXPECT_TRUE(receiver.addShare(kAlice, sender.share()).issues.empty());
  }
  OwnSenderKey sender;
  MemberKeys receiver;
};

TEST(SenderKeys, LinesOfOneAndOfManyPiecesComeOutAsSent) {
  Pair p;
  // The length is given because the literal holds a NUL: without it the string would end after the
  // a.
  std::string binary("a\0b\nc\x7f\xff", 7);
  const std::string longest(kMaxConferenceLine, 'z');
  struct Case {
    std::string line;
    std::size_t frames;
  } cases[] = {
      {"hello", 1},
      {binary, 1},
      {std::string(kFramePieceBytes, 'x'), 1},
      {std::string(kFramePieceBytes + 1, 'y'), 2},
      {std::string(3 * kFramePieceBytes + 5, 'w'), 4},
      {longest, (kMaxConferenceLine + kFramePieceBytes - 1) / kFramePieceBytes},
  };
  // One pair serves the whole table, so the counters run on from line to line and the receiver
  // must have finished one line before it takes the next. For the longest line the expected count
  // is a division rounded up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    const std::vector<FrameBytes> frames = p.sender.seal(kIdentity, kAlice, c.line);
    ASSERT_EQ(frames.size(), c.frames);
    std::vector<OpenedLine> lines;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].size(), kPayloadSize);
      FrameResult r = p.receiver.open(kAlice, frames[i].data(), frames[i].size());
      EXPECT_TRUE(r.issues.empty()) << describe(r);
      // Only the last piece completes the line.
      EXPECT_EQ(r.lines.size(), i + 1 == frames.size() ? 1u : 0u);
      for (OpenedLine& l : r.lines) lines.push_back(std::move(l));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sender, kAlice);
    EXPECT_EQ(lines[0].text, c.line);
  }
}

// A refusal shows as an empty vector of frames. Without a renewal there is no key to seal with or
// to ratchet. With a key, the empty line and a line one byte above kMaxConferenceLine are still
// turned away.
TEST(SenderKeys, SealRefusesWhatNoFrameMayCarry) {
  OwnSenderKey noKey;
  EXPECT_FALSE(noKey.ready());
  EXPECT_FALSE(noKey.ratchet());
  EXPECT_TRUE(noKey.seal(kIdentity, kAlice, "hello").empty());
  OwnSenderKey key;
  ASSERT_TRUE(key.renew());
  EXPECT_TRUE(key.seal(kIdentity, kAlice, "").empty());
  EXPECT_TRUE(key.seal(kIdentity, kAlice, std::string(kMaxConferenceLine + 1, 'x')).empty());
  // A refused line uses no counter.
  EXPECT_EQ(key.share().nextCounter, 0u);
}

TEST(SenderKeys, HeaderCarriesKeyIdAndACounterThatNeverRepeats) {
  OwnSenderKey key;
  ASSERT_TRUE(key.renew());
  const std::vector<FrameBytes> first = key.seal(kIdentity, kAlice, std::string(2 * kFramePieceBytes, 'a'));
  ASSERT_TRUE(key.ratchet());
  const std::vector<FrameBytes> second = key.seal(kIdentity, kAlice, "b");
  ASSERT_TRUE(key.renew());
  const std::vector<FrameBytes> third = key.seal(kIdentity, kAlice, "c");
  // Byte 0 is the version, bytes 1 to 3 the generation, byte 4 the step and bytes 5 to 12 the
  // counter, high byte first. The first line takes counters 0 and 1 for its two pieces. The
  // ratchet then raises the step and the renewal starts generation 2 at step 0, while the counter
  // goes on to 2 and 3.
  const uint8_t expected[][kFrameHeaderBytes] = {
      {kFrameVersion, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {kFrameVersion, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {kFrameVersion, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2},
      {kFrameVersion, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3},
  };
  const FrameBytes* frames[] = {&first[0], &first[1], &second[0], &third[0]};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(frames[i]->data(), expected[i], kFrameHeaderBytes), 0) << i;
  }
  EXPECT_EQ(key.share().keyId, 2u << 8);
  EXPECT_EQ(key.share().nextCounter, 4u);
}

// The frame of "hi" under generation 1, step 1 (the ratchet of the secret
// 00 01 .. 1f), counter 0x0102030405, from member 7 of kIdentity, as
// computed from the layout with another implementation of HKDF and GCM.
TEST(SenderKeys, FrameMatchesTheLayoutComputedIndependently) {
  std::array<uint8_t, kSenderSecretBytes> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::optional<SenderSecret> step1 = SenderSecret(bytes).ratcheted();
  ASSERT_TRUE(step1);
  std::optional<FrameKey> key = FrameKey::derive(*step1, makeKeyId(1, 1));
  ASSERT_TRUE(key);
  FrameBytes frame(kPayloadSize);
  ASSERT_TRUE(key->seal(kIdentity, kAlice, 0x0102030405, 0, "hi", frame.data()));
  // These 24 bytes are the 13 of the header, ending in the counter 01 02 03 04 05, and the first
  // 11 of the encrypted part.
  EXPECT_EQ(FrameBytes(frame.begin(), frame.begin() + 24), fromHex("01000001010000000102030405c5a92216654333e5223c0f"));
  EXPECT_EQ(FrameBytes(frame.end() - 16, frame.end()), fromHex("72335098f5c9a3069a043265b30be4a2"));

  // A member with step 0 derives step 1 and reads it.
  MemberKeys receiver(kIdentity);
  SenderKeyShare share;
  share.keyId = makeKeyId(1, 0);
  share.secret = bytes;
  share.nextCounter = 0x0102030405;
  receiver.addShare(kAlice, share);
  EXPECT_EQ(openAll(receiver, kAlice, {frame}), "7=hi");
}

TEST(SenderKeys, RatchetPastTheLastStepStartsAGeneration) {
  OwnSenderKey key;
  ASSERT_TRUE(key.renew());
  const SenderKeyShare start = key.share();
  // The step is the low byte of the key id, so 255 ratchets take it from 0 to its highest value.
  // The next one must move to generation 2 at step 0 with another secret, not wrap around inside
  // generation 1.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(key.ratchet());
  EXPECT_EQ(key.share().keyId, (1u << 8) | 255u);
  ASSERT_TRUE(key.ratchet());
  const SenderKeyShare next = key.share();
  EXPECT_EQ(next.keyId, 2u << 8);
  EXPECT_NE(next.secret, start.secret);
}

TEST(SenderKeys, RatchetIsOneWayAndRenewIsFresh) {
  OwnSenderKey key;
  ASSERT_TRUE(key.renew());
  const SenderKeyShare s0 = key.share();
  ASSERT_TRUE(key.ratchet());
  const SenderKeyShare s1 = key.share();
  OwnSenderKey other;
  ASSERT_TRUE(other.renew());
  EXPECT_NE(s0.secret, s1.secret);
  EXPECT_NE(s0.secret, other.share().secret);
  // The step follows from the one before, on either side.
  const std::optional<SenderSecret> derived = SenderSecret(s0.secret).ratcheted();
  ASSERT_TRUE(derived);
  // Whoever holds s0 can thus compute s1 unaided, so a ratchet does not shut out a holder of the
  // earlier secret; that takes a renewal.
  EXPECT_EQ(derived->bytes(), s1.secret);
}

TEST(KeyShare, TextRoundTripsAndIsPrintable) {
  OwnSenderKey key;
  ASSERT_TRUE(key.renew());
  ASSERT_TRUE(key.ratchet());
  // Sealing one line moves nextCounter to 1 and the ratchet above made the step 1, so neither is
  // at its starting value when the share goes through the text.
  key.seal(kIdentity, kAlice, "x");
  const SenderKeyShare share = key.share();
  const std::string text = encodeKeyShare(share);
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  const std::optional<SenderKeyShare> back = decodeKeyShare(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keyId, share.keyId);
  EXPECT_EQ(back->secret, share.secret);
  EXPECT_EQ(back->nextCounter, share.nextCounter);

  SenderKeyShare big;
  // The shift binds tighter than the or, so this is 0xffffffff: the highest generation with step
  // 255. With the counter at its maximum too, both number fields are at full width.
  big.keyId = 0xffffffu << 8 | 0xff;
  big.secret.fill(0xff);
  big.nextCounter = ~0ull;
  const std::optional<SenderKeyShare> bigBack = decodeKeyShare(encodeKeyShare(big));
  ASSERT_TRUE(bigBack);
  EXPECT_EQ(bigBack->keyId, big.keyId);
  EXPECT_EQ(bigBack->nextCounter, big.nextCounter);
}

TEST(KeyShare, DecodeTakesNothingButTheExactForm) {
  SenderKeyShare share;
  share.keyId = 0x0102;
  for (std::size_t i = 0; i < share.secret.size(); ++i) share.secret[i] = static_cast<uint8_t>(0xa0 + i);
  share.nextCounter = 0x2a;
  const std::string good = encodeKeyShare(share);
  ASSERT_TRUE(decodeKeyShare(good));
  auto with = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  // The text is v1 and a blank, eight digits of key id, a blank at 11, 64 digits of secret from
  // 12, a blank at 76 and then the counter.
  const std::size_t secretAt = 12;
  // The secret begins with a0 and the counter ends in 2a, so the capital A and F stand where a
  // lowercase digit would be accepted.
  const std::string cases[] = {
      "",
      good + " ",
      good + "\n",
      good.substr(0, good.size() - 1),
      " " + good.substr(1),
      with(0, 'V'),
      with(1, '2'),
      with(2, '-'),
      with(11, '\t'),
      with(secretAt - 1 + 65, 'x'),
      with(4, 'G'),
      with(secretAt, 'A'),  // hex is lowercase only
      with(good.size() - 1, 'F'),
      with(good.size() - 1, '\0'),
      // Generation 0 is no key.
      "v1 000000ff" + good.substr(11),
  };
  for (const std::string& c : cases) EXPECT_FALSE(decodeKeyShare(c)) << c;
}

}  // namespace
}  // namespace orvex
