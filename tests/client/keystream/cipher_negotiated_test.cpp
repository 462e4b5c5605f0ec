// The negotiated keystream: each direction of a call is AES-128-CTR from its
// own counter block derived from the call nonce, checked against OpenSSL past
// the point where a direction refills its half of the table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/keystream/encryptor.h"
#include "client/keystream/keystream_offer.h"
#include "tests/client/cipher_test_support.h"

namespace orvex {
namespace {

using Bytes = std::vector<unsigned char>;

class NegotiatedTest : public ciphertest::KeyedTest {};

// The top two bits of the first byte are clear, so the direction bits stand out: 0x3c becomes 0xbc
// towards the callee and 0xfc towards the caller. The last four bytes do not reach the counters,
// which have zeros there.
constexpr unsigned char kNonce[16] = {0x3c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// As vectors the 16 bytes are compared and printed by value; arrays passed to EXPECT_EQ would be
// compared by address.
Bytes counterOf(const unsigned char c[16]) { return Bytes(c, c + 16); }

// A call's two ends from one nonce, each direction from its own counter.
struct CallEnds {
  std::unique_ptr<encryptor> caller;
  std::unique_ptr<encryptor> callee;
};

CallEnds callFrom(const unsigned char nonce[16]) {
  unsigned char toCallee[16], toCaller[16];
  deriveDirectionCounter(nonce, KeystreamDirection::kCallerToCallee, toCallee);
  deriveDirectionCounter(nonce, KeystreamDirection::kCalleeToCaller, toCaller);
  // The two ends get the same counters in opposite order, as each one's sending stream is the
  // other's receiving stream. With equal order, neither could decrypt the other.
  return {std::make_unique<encryptor>(toCallee, toCaller), std::make_unique<encryptor>(toCaller, toCallee)};
}

// cryptZerosInChunks: the keystream that crypt applies over `blocks` blocks,
// taken in uneven chunks so refills fall inside calls.
Bytes cryptZerosInChunks(encryptor& e, int blocks, int direction) {
  // Encrypting zeros yields the keystream itself, because CTR mode only XORs it onto the data.
  Bytes out(static_cast<std::size_t>(blocks) * 16, 0);
  // One pass through the list is 191 blocks, and the largest chunk is 63 blocks or 1008 bytes.
  // Direction 1 draws on the sending stream and 0 on the receiving one.
  const int chunks[] = {63, 1, 17, 40, 5, 63, 2};
  int done = 0;
  for (int i = 0; done < blocks; ++i) {
    const int n = std::min(chunks[i % 7], blocks - done);
    EXPECT_EQ(e.crypt(out.data() + done * 16, n * 16, direction), 0);
    done += n;
  }
  return out;
}

TEST_F(NegotiatedTest, EachDirectionIsCtrFromItsCounterPastTheRefill) {
  struct Row {
    const char* name;
    unsigned char send[16];
    unsigned char recv[16];
  };
  // The first row is filled in below from kNonce. In the second, the send counter's low 32 bits
  // are 0xfffffff0, so they wrap after 16 blocks; the carry turns byte 11 from 0xff to 0 and byte
  // 10 from 10 to 11. An implementation that counted in 32 bits only would repeat blocks with the
  // old upper bytes.
  Row rows[] = {
      {"derived from a nonce", {}, {}},
      // The block counter carries on into the nonce bytes like any 128-bit
      // counter, as OpenSSL's does.
      {"carry out of the low 32 bits",
       {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff, 0xff, 0xff, 0xff, 0xf0},
       {0xc0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff, 0xfe, 0x00, 0x00}},
  };
  deriveDirectionCounter(kNonce, KeystreamDirection::kCallerToCallee, rows[0].send);
  deriveDirectionCounter(kNonce, KeystreamDirection::kCalleeToCaller, rows[0].recv);
  constexpr int kBlocks = encryptor::kHalfBlocks + 3000;  // crosses one refill
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = std::make_unique<encryptor>(row.send, row.recv);
    EXPECT_TRUE(e->negotiated());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both large buffers. Both
    // directions run on one object, so the second check also shows that sending did not move the
    // receiving stream.
    EXPECT_TRUE(cryptZerosInChunks(*e, kBlocks, 1) == ciphertest::ctrKeystream(row.send, kBlocks));
    EXPECT_TRUE(cryptZerosInChunks(*e, kBlocks, 0) == ciphertest::ctrKeystream(row.recv, kBlocks));
  }
}

TEST_F(NegotiatedTest, NextCounterMovesOnAndNeverGoesBack) {
  unsigned char send[16], recv[16];
  deriveDirectionCounter(kNonce, KeystreamDirection::kCallerToCallee, send);
  deriveDirectionCounter(kNonce, KeystreamDirection::kCalleeToCaller, recv);
  auto e = std::make_unique<encryptor>(send, recv);
  // Builds the expected counter by writing the block count into the last three bytes. That works
  // because a derived counter ends in four zero bytes, and it holds for counts below 2^24. For
  // example, 70000 is 0x011170, so bytes 13 to 15 become 01, 11 and 70 in hexadecimal.
  auto expectAt = [&](int sendBlocks, int recvBlocks) {
    unsigned char want[16], got[16];
    std::memcpy(want, send, 16);
    want[13] = static_cast<unsigned char>(sendBlocks >> 16);
    want[14] = static_cast<unsigned char>(sendBlocks >> 8);
    want[15] = static_cast<unsigned char>(sendBlocks);
    e->nextSendCounter(got);
    EXPECT_EQ(counterOf(got), counterOf(want));
    std::memcpy(want, recv, 16);
    want[13] = static_cast<unsigned char>(recvBlocks >> 16);
    want[14] = static_cast<unsigned char>(recvBlocks >> 8);
    want[15] = static_cast<unsigned char>(recvBlocks);
    e->nextRecvCounter(got);
    EXPECT_EQ(counterOf(got), counterOf(want));
  };
  expectAt(0, 0);
  (void)cryptZerosInChunks(*e, 100, 1);
  expectAt(100, 0);
  (void)cryptZerosInChunks(*e, encryptor::kHalfBlocks - 100, 1);
  // The half is used up exactly but not yet refilled; the counter must already name the block that
  // comes next.
  expectAt(encryptor::kHalfBlocks, 0);
  (void)cryptZerosInChunks(*e, 1, 1);  // the refill
  expectAt(encryptor::kHalfBlocks + 1, 0);
  // The position counts within the current half and starts again with the refill, while the
  // counter goes on from the start of the call. After the refilling block they stand at 1 and
  // kHalfBlocks + 1.
  EXPECT_EQ(e->sendPosition(), 1);
  (void)cryptZerosInChunks(*e, 2 * encryptor::kHalfBlocks + 7, 0);  // two refills
  // The receiving direction passes two refills in one run, and the sending counter must stay where
  // it was.
  expectAt(encryptor::kHalfBlocks + 1, 2 * encryptor::kHalfBlocks + 7);
}

TEST_F(NegotiatedTest, CallerAndCalleeRoundTripBothWays) {
  unsigned char nonce[16];
  ASSERT_TRUE(makeCallNonce(nonce));
  CallEnds call = callFrom(nonce);
  std::mt19937 rng(11);
  // One round is 2624 bytes or 164 blocks. The zero length must succeed and move neither end.
  const int lengths[] = {32, 1008, 0, 16, 512, 1008, 48};
  // Enough messages that the caller's sending half is used up and refilled.
  int sentBlocks = 0;
  for (int round = 0; sentBlocks <= encryptor::kHalfBlocks + 200; ++round) {
    for (int len : lengths) {
      for (int way = 0; way < 2; ++way) {
        // The callee speaks in rounds 0, 50, 100 and so on, so the two streams stand at very
        // different positions and a mix-up between them would show.
        if (way == 1 && round % 50 != 0) continue;  // the callee says less
        encryptor& from = way == 0 ? *call.caller : *call.callee;
        encryptor& to = way == 0 ? *call.callee : *call.caller;
        Bytes plain(static_cast<std::size_t>(len));
        for (auto& c : plain) c = static_cast<unsigned char>(rng());
        Bytes buf = plain;
        // Every message encrypted is decrypted at once and in order. The data carries no position,
        // so both ends must use up the same number of blocks; one lost message would garble all
        // that follow. Hence the ASSERTs, which stop at the first mismatch.
        ASSERT_EQ(from.crypt(buf.data(), len, 1), 0);
        ASSERT_EQ(to.crypt(buf.data(), len, 0), 0);
        ASSERT_EQ(buf, plain) << "round " << round << " length " << len << " way " << way;
        // Counts only what the caller sends, since the loop is to run until the caller's half has
        // been refilled.
        if (way == 0) sentBlocks += len / 16;
      }
    }
  }
  // After the same traffic, the next block one end will send is the next one the other expects, in
  // both directions.
  unsigned char a[16], b[16];
  call.caller->nextSendCounter(a);
  call.callee->nextRecvCounter(b);
  EXPECT_EQ(counterOf(a), counterOf(b));
  call.callee->nextSendCounter(a);
  call.caller->nextRecvCounter(b);
  EXPECT_EQ(counterOf(a), counterOf(b));
}

TEST_F(NegotiatedTest, KeystreamsDifferByDirectionNonceAndFromTheDefault) {
  unsigned char otherNonce[16];
  std::memcpy(otherNonce, kNonce, 16);
  // Byte 11 is the last nonce byte that the counters take over. A change in bytes 12 to 15 would
  // leave both keystreams the same.
  otherNonce[11] ^= 1;
  CallEnds call = callFrom(kNonce);
  CallEnds other = callFrom(otherNonce);
  auto plain = std::make_unique<encryptor>();

  // The caller's greeting-sized first message in each direction, in each call.
  auto first = [](encryptor& e) {
    // 32 zero bytes give the first two keystream blocks. If any pair compared below were equal,
    // the XOR of two such messages would reveal the XOR of their plain texts.
    Bytes z(32, 0);
    EXPECT_EQ(e.crypt(z.data(), 32, 1), 0);
    return z;
  };
  const Bytes callerFirst = first(*call.caller);
  const Bytes calleeFirst = first(*call.callee);
  const Bytes otherCallerFirst = first(*other.caller);
  const Bytes defaultFirst = first(*plain);
  EXPECT_NE(callerFirst, calleeFirst);
  EXPECT_NE(callerFirst, otherCallerFirst);
  EXPECT_NE(callerFirst, defaultFirst);
  EXPECT_NE(calleeFirst, defaultFirst);
}

TEST_F(NegotiatedTest, DirectionsRunAtOnceAcrossTheirRefills) {
  CallEnds call = callFrom(kNonce);
  constexpr int kBlocks = encryptor::kHalfBlocks + 500;
  Bytes sent(static_cast<std::size_t>(kBlocks) * 16, 0x41);
  Bytes received(static_cast<std::size_t>(kBlocks) * 16, 0x42);
  // Encrypted beforehand in a single call that itself crosses a refill, so that during the run
  // below only the caller's object is used by two threads.
  ASSERT_EQ(call.callee->crypt(received.data(), kBlocks * 16, 1), 0);
  // The caller encrypts on one thread while it decrypts on another; both
  // directions refill their halves during the run.
  std::thread sender([&] {
    for (int done = 0; done < kBlocks; done += 63) {
      const int n = std::min(63, kBlocks - done);
      EXPECT_EQ(call.caller->crypt(sent.data() + done * 16, n * 16, 1), 0);
    }
  });
  // This thread decrypts while sender encrypts with the same encryptor. Each direction must keep
  // to its own position and its own half of the table; a refill that touched the other half would
  // corrupt one of the buffers.
  for (int done = 0; done < kBlocks; done += 63) {
    const int n = std::min(63, kBlocks - done);
    EXPECT_EQ(call.caller->crypt(received.data() + done * 16, n * 16, 0), 0);
  }
  // The sent buffer belongs to the other thread until this join, so it is checked only afterwards.
  sender.join();
  EXPECT_TRUE(received == Bytes(received.size(), 0x42));
  // What was encrypted during the run is checked by decrypting it at the other end, here in one
  // piece although it was made in pieces of 63 blocks.
  ASSERT_EQ(call.callee->crypt(sent.data(), kBlocks * 16, 0), 0);
  EXPECT_TRUE(sent == Bytes(sent.size(), 0x41));
}

TEST_F(NegotiatedTest, RefusesLengthsNotAMultipleOfTheBlockSize) {
  CallEnds call = callFrom(kNonce);
  unsigned char buf[32] = {9};
  ::testing::internal::CaptureStdout();
  // 20 bytes are one block and 4 over. The call must refuse before doing anything: had it handled
  // the first block, the sending position would have moved and the two ends would no longer agree.
  EXPECT_EQ(call.caller->crypt(buf, 20, 1), -1);
  // Fetching the text also ends the capture, so later output goes to the real stdout again.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Length not multiple of blocksize 20\n");
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(call.caller->sendPosition(), 0);
}

TEST(KeystreamOfferTest, DerivedCountersSetTheTopBitAndTheDirection) {
  struct Row {
    const char* name;
    unsigned char nonce[16];
  };
  const Row rows[] = {
      {"all zero", {}},
      {"all ones", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"mixed", {0x3c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned char toCallee[16], toCaller[16];
    deriveDirectionCounter(row.nonce, KeystreamDirection::kCallerToCallee, toCallee);
    deriveDirectionCounter(row.nonce, KeystreamDirection::kCalleeToCaller, toCaller);
    // The top two bits are binary 10 towards the callee and 11 towards the caller, which keeps the
    // two counters of one nonce apart. The second bit has to be cleared as well as set: a first
    // byte of 0xff must become 0xbf towards the callee. The all-zero nonce gives 0x80 and 0xc0.
    EXPECT_EQ(toCallee[0] & 0xc0, 0x80);
    EXPECT_EQ(toCaller[0] & 0xc0, 0xc0);
    EXPECT_EQ(toCallee[0] & 0x3f, row.nonce[0] & 0x3f);
    EXPECT_EQ(toCaller[0] & 0x3f, row.nonce[0] & 0x3f);
    // Bytes 1 to 11 come from the nonce unchanged.
    EXPECT_EQ(Bytes(toCallee + 1, toCallee + 12), Bytes(row.nonce + 1, row.nonce + 12));
    EXPECT_EQ(Bytes(toCaller + 1, toCaller + 12), Bytes(row.nonce + 1, row.nonce + 12));
    // The block count starts at zero in the last four bytes, leaving 2^32 blocks before a carry
    // reaches the nonce bytes.
    EXPECT_EQ(Bytes(toCallee + 12, toCallee + 16), Bytes(4, 0));
    EXPECT_EQ(Bytes(toCaller + 12, toCaller + 16), Bytes(4, 0));
  }
}

TEST(KeystreamOfferTest, MarkerAndNonces) {
  // The length is passed explicitly, so the marker needs no closing NUL. It fills the first 8
  // bytes of the payload.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kKeystreamMarker), kMarkerSize), "OVKSTRM1");
  unsigned char payload[32] = {};
  EXPECT_FALSE(hasKeystreamMarker(payload));
  std::memcpy(payload, kKeystreamMarker, kMarkerSize);
  EXPECT_TRUE(hasKeystreamMarker(payload));
  payload[7] = '2';  // another version of the offer is not this one
  EXPECT_FALSE(hasKeystreamMarker(payload));

  unsigned char a[16], b[16];
  ASSERT_TRUE(makeCallNonce(a));
  ASSERT_TRUE(makeCallNonce(b));
  // Two calls with the same nonce would use the same two keystreams, so each call must draw a new
  // one.
  EXPECT_NE(counterOf(a), counterOf(b));
}

}  // namespace
}  // namespace orvex
