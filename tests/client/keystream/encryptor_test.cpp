// The default keystream against OpenSSL's AES: block i is AES-128 of the
// block holding i big-endian, both directions read the one table, and each
// position wraps after block 262143.
#include "client/keystream/encryptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/cipher_test_support.h"

namespace orvex {
namespace {

using ciphertest::ctrKeystream;
using ciphertest::ecbBlock;

// Building an encryptor without an installed key aborts, so the base fixture must have installed
// one before a test body runs. The expected values come from helpers that use the same test key.
class EncryptorTest : public ciphertest::KeyedTest {};

// Copies the 16 bytes out of the table, so the result can be compared by value and outlives the
// encryptor. The index must lie from 0 to kBlocks - 1.
std::vector<unsigned char> block(const encryptor& e, int i) {
  const unsigned char* b = e.keystreamBlock(i);
  return std::vector<unsigned char>(b, b + 16);
}

// cryptZeros: what crypt does to len zero bytes: the keystream it used.
std::vector<unsigned char> cryptZeros(encryptor& e, int len, int direction) {
  // crypt combines data and keystream by XOR, and 0 XOR k is k, so the zero buffer turns into the
  // keystream itself. Each call also moves the position of its direction on by len / 16 blocks; 1
  // sends and 0 receives.
  std::vector<unsigned char> buf(static_cast<std::size_t>(len), 0);
  EXPECT_EQ(e.crypt(buf.data(), len, direction), 0);
  return buf;
}

TEST_F(EncryptorTest, NamedBlocksAreAesOfTheirCounterBlock) {
  auto e = std::make_unique<encryptor>();
  struct Row {
    const char* name;
    int index;
    unsigned char counter[16];
  };
  // The indexes sit where a counter goes wrong if its bytes are reversed or a carry is lost. 256
  // is 0x0100, so byte 14 holds 1 and byte 15 holds 0; 262143 is 0x03ffff and fills the last three
  // bytes.
  const Row rows[] = {
      {"block 0: the all-zero block", 0, {}},
      {"block 1: last byte 1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"block 256: last two bytes 1 0", 256, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"block 65536: carry into byte 13", 65536, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"block 262143: the last", 262143, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xff, 0xff}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(block(*e, row.index), ecbBlock(row.counter));
  }
}

TEST_F(EncryptorTest, WholeTableIsCtrFromTheZeroCounter) {
  auto e = std::make_unique<encryptor>();
  const unsigned char zero[16] = {};
  const std::vector<unsigned char> expected = ctrKeystream(zero, encryptor::kBlocks);
  // What crypt applies, not only what the table holds.
  EXPECT_TRUE(cryptZeros(*e, encryptor::kBlocks * 16, 1) == expected);
  // Reads the table through the pointer to block 0 as one run of 262144 * 16 = 4194304 bytes, so
  // the blocks must lie next to each other in memory.
  EXPECT_EQ(std::memcmp(e->keystreamBlock(0), expected.data(), expected.size()), 0);
}

TEST_F(EncryptorTest, CryptCtrIsOneAesBlock) {
  auto e = std::make_unique<encryptor>();
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  unsigned char key[16];
  std::memcpy(key, ciphertest::kTestKey, 16);
  // The key size is given in bits: 128 for the 16 bytes copied above.
  ASSERT_EQ(mbedtls_aes_setkey_enc(&ctx, key, 128), 0);
  unsigned char in[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  unsigned char out[16];
  std::memset(out, 0xaa, sizeof out);
  EXPECT_EQ(e->crypt_ctr(&ctx, in, out), 0);
  // The input is encrypted as it stands: the result equals a plain AES block of the same bytes,
  // with no counter added or stepped.
  EXPECT_EQ(std::vector<unsigned char>(out, out + 16), ecbBlock(in));
  mbedtls_aes_free(&ctx);
}

TEST_F(EncryptorTest, PositionWrapsAfterTheLastBlockAndOnlyInItsDirection) {
  auto e = std::make_unique<encryptor>();
  // Moves receive to 1 first, so that a wrap of the send side that also reset receive would be
  // seen.
  const std::vector<unsigned char> first = cryptZeros(*e, 16, 0);  // receive uses block 0
  EXPECT_EQ(first, block(*e, 0));
  ASSERT_EQ(e->recvPosition(), 1);

  // Uses every block once in a single call, from position 0 through 262143, and so ends at 0
  // again.
  std::vector<unsigned char> all = cryptZeros(*e, encryptor::kBlocks * 16, 1);
  EXPECT_EQ(e->sendPosition(), 0);
  EXPECT_EQ(e->recvPosition(), 1);
  // The last 16 bytes show that the wrap comes after block 262143 has been used, not in its place.
  EXPECT_EQ(std::memcmp(all.data() + (encryptor::kBlocks - 1) * 16, e->keystreamBlock(encryptor::kBlocks - 1), 16), 0);

  EXPECT_EQ(cryptZeros(*e, 16, 1), block(*e, 0));  // wrapped to block 0
  EXPECT_EQ(cryptZeros(*e, 16, 0), block(*e, 1));  // receive carries on at 1
  EXPECT_EQ(e->sendPosition(), 1);
  EXPECT_EQ(e->recvPosition(), 2);
}

TEST_F(EncryptorTest, WrapInsideOneCall) {
  auto e = std::make_unique<encryptor>();
  (void)cryptZeros(*e, (encryptor::kBlocks - 1) * 16, 1);
  // One block is left before the wrap. The 32-byte call below takes block 262143 for its first
  // half and block 0 for its second, and ends at position 1.
  ASSERT_EQ(e->sendPosition(), encryptor::kBlocks - 1);
  const std::vector<unsigned char> two = cryptZeros(*e, 32, 1);
  EXPECT_EQ(std::vector<unsigned char>(two.begin(), two.begin() + 16), block(*e, encryptor::kBlocks - 1));
  EXPECT_EQ(std::vector<unsigned char>(two.begin() + 16, two.end()), block(*e, 0));
  EXPECT_EQ(e->sendPosition(), 1);
}

TEST_F(EncryptorTest, DirectionsKeepTheirOwnPositions) {
  auto e = std::make_unique<encryptor>();
  const std::vector<unsigned char> sent = cryptZeros(*e, 32, 1);
  std::vector<unsigned char> blocks01 = block(*e, 0);
  const std::vector<unsigned char> b1 = block(*e, 1);
  blocks01.insert(blocks01.end(), b1.begin(), b1.end());
  EXPECT_EQ(sent, blocks01);
  // Two blocks have been sent, yet receive starts at block 0; a shared position would give block 2
  // here.
  EXPECT_EQ(cryptZeros(*e, 16, 0), block(*e, 0));
  EXPECT_EQ(e->sendPosition(), 2);
  EXPECT_EQ(e->recvPosition(), 1);
}

TEST_F(EncryptorTest, RoundTripsBothWaysOverUnevenLengths) {
  auto a = std::make_unique<encryptor>();
  auto b = std::make_unique<encryptor>();
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // All are multiples of 16, and the zeros must not move a position. One pass adds up to 3360
  // bytes, or 210 blocks, so three rounds reach 630 each way, far from the wrap.
  const int lengths[] = {16, 0, 48, 1008, 32, 16, 0, 992, 160, 1008, 64, 16};
  for (int round = 0; round < 3; ++round) {
    for (int len : lengths) {
      SCOPED_TRACE("length " + std::to_string(len) + " round " + std::to_string(round));
      // Way 0 sends from a to b and way 1 from b to a, so each object works in both directions in
      // turn.
      for (int way = 0; way < 2; ++way) {
        encryptor& from = way == 0 ? *a : *b;
        encryptor& to = way == 0 ? *b : *a;
        std::vector<unsigned char> plain(static_cast<std::size_t>(len));
        for (auto& c : plain) c = static_cast<unsigned char>(rng());
        std::vector<unsigned char> buf = plain;
        ASSERT_EQ(from.crypt(buf.data(), len, 1), 0);
        // An empty buffer equals itself, so only the others can show that encryption changed
        // something.
        if (len >= 16) {
          EXPECT_NE(buf, plain);
        }
        ASSERT_EQ(to.crypt(buf.data(), len, 0), 0);
        EXPECT_EQ(buf, plain);
      }
      // The data carries no position. The two ends stay in step only because the receiver takes
      // the same lengths in the same order as the sender.
      EXPECT_EQ(a->sendPosition(), b->recvPosition());
      EXPECT_EQ(b->sendPosition(), a->recvPosition());
    }
  }
}

TEST_F(EncryptorTest, RefusesLengthsNotAMultipleOfTheBlockSize) {
  auto e = std::make_unique<encryptor>();
  (void)cryptZeros(*e, 48, 1);
  (void)cryptZeros(*e, 16, 0);
  struct Row {
    const char* name;
    int len;
  };
  // 1007 is one short of a valid 1008. For -4 the remainder by 16 is -4 in C++, which is not zero
  // either.
  const Row rows[] = {{"20", 20}, {"1", 1}, {"15", 15}, {"17", 17}, {"1007", 1007}, {"-4", -4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<unsigned char> buf(1024);
    // A counting pattern makes any changed byte visible, and 1024 bytes are more than the longest
    // length in the table.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i);
    const std::vector<unsigned char> before = buf;
    for (int direction : {0, 1}) {
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(e->crypt(buf.data(), row.len, direction), -1);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                "Length not multiple of blocksize " + std::to_string(row.len) + "\n");
      // The refusal comes before any work: with length 20 not even the first whole block is
      // encrypted. The positions stay at 3 and 1, which differ from each other and from zero, so a
      // reset or a swap would show.
      EXPECT_EQ(buf, before);
      EXPECT_EQ(e->sendPosition(), 3);
      EXPECT_EQ(e->recvPosition(), 1);
    }
  }
}

TEST_F(EncryptorTest, ZeroLengthChangesNothing) {
  auto e = std::make_unique<encryptor>();
  unsigned char buf[16] = {1, 2, 3};
  ::testing::internal::CaptureStdout();
  // Zero is a multiple of 16, so it succeeds without the message that the refused lengths print.
  EXPECT_EQ(e->crypt(buf, 0, 1), 0);
  EXPECT_EQ(e->crypt(buf, 0, 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(e->sendPosition(), 0);
  EXPECT_EQ(e->recvPosition(), 0);
}

TEST_F(EncryptorTest, KeyedFromTheInstalledKey) {
  auto e = std::make_unique<encryptor>();
  // A copy taken under the fixture's key, before another key replaces it. Both encryptors are then
  // compared at the same block, so only the key can make the difference.
  const std::vector<unsigned char> withTestKey = block(*e, 0);
  ASSERT_TRUE(installSharedKey("000102030405060708090a0b0c0d0e0f"));
  auto other = std::make_unique<encryptor>();
  EXPECT_NE(block(*other, 0), withTestKey);
}

TEST_F(EncryptorTest, SendAndReceiveRunAtOnce) {
  auto a = std::make_unique<encryptor>();
  auto b = std::make_unique<encryptor>();
  constexpr int kMessages = 200;
  constexpr int kLen = 1008;
  std::vector<std::vector<unsigned char>> toA(kMessages, std::vector<unsigned char>(kLen));
  std::vector<std::vector<unsigned char>> fromA(kMessages, std::vector<unsigned char>(kLen));
  for (int m = 0; m < kMessages; ++m) {
    // Message m is filled with the byte m towards a and with 255 - m from a, so a message
    // decrypted at the wrong position or swapped with another cannot match. 200 messages of 63
    // blocks use 12600 blocks, which stays below the wrap.
    std::memset(toA[m].data(), m, kLen);
    std::memset(fromA[m].data(), 255 - m, kLen);
    // b encrypts all its messages first and in order; a must later decrypt them in that same order
    // from position 0.
    ASSERT_EQ(b->crypt(toA[m].data(), kLen, 1), 0);
  }
  // a encrypts on one thread while it decrypts on another.
  std::thread sender([&] {
    // This thread touches only fromA and the send direction, while the main thread touches only
    // toA and the receive direction.
    for (auto& msg : fromA) EXPECT_EQ(a->crypt(msg.data(), kLen, 1), 0);
  });
  for (auto& msg : toA) EXPECT_EQ(a->crypt(msg.data(), kLen, 0), 0);
  // The join must come before fromA is read below, since the sender writes to it until then.
  sender.join();
  for (int m = 0; m < kMessages; ++m) {
    EXPECT_EQ(toA[m], std::vector<unsigned char>(kLen, static_cast<unsigned char>(m)));
    ASSERT_EQ(b->crypt(fromA[m].data(), kLen, 0), 0);
    EXPECT_EQ(fromA[m], std::vector<unsigned char>(kLen, static_cast<unsigned char>(255 - m)));
  }
}

TEST(EncryptorDeathTest, AbortsWithoutAnInstalledKey) {
  // In this style the child process starts the test program afresh and runs this test from its
  // beginning, instead of going on from a fork of a process that may have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not built on the keyed fixture, and cleared here as well, so that no key is installed when the
  // constructor runs, in the child too.
  clearSharedKey();
  EXPECT_DEATH({ auto e = std::make_unique<encryptor>(); }, "no shared key installed");
}

}  // namespace
}  // namespace orvex
