// A call's own keystreams through the client's data path, checked against an
// independent AES-128-CTR (OpenSSL EVP) from the counter blocks derived from
// the call nonce, past the end of each direction's precomputed blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "client/keystream/keystream_offer.h"
#include "client/keystream/util.h"
#include "tests/client/client_fixture.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {
namespace {

struct EvpCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Ctr: AES-128-CTR over the shared key from a starting counter block. Each
// message uses whole blocks, as the client's data path does.
class Ctr {
 public:
  explicit Ctr(const unsigned char counter[16]) : ctx_(EVP_CIPHER_CTX_new()) {
    unsigned char key[16];
    EXPECT_EQ(unhexify(key, Pki::shared().sharedKey().c_str()), 16);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, key, counter), 1);
  }
  // apply: text combined with the next blocks; returns n bytes.
  std::string apply(const std::string& text) {
    const std::size_t rounded = (text.size() + 15) / 16 * 16;
    std::string in = text;
    in.resize(rounded, '\0');
    std::string out(rounded, '\0');
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(rounded)),
              1);
    out.resize(text.size());
    return out;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxDeleter> ctx_;
};

// message: 1008 bytes, numbered, without zero bytes.
std::string message(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "msg %04d ", i);
  std::string m(kPayloadSize, static_cast<char>('a' + i % 26));
  std::memcpy(&m[0], head, std::strlen(head));
  return m;
}

using CallKeystreamTest = ClientFixture;

TEST_F(CallKeystreamTest, BothDirectionsMatchCtrPastThePrecomputedBlocks) {
  ASSERT_NO_FATAL_FAILURE(connectThroughStartUp());
  Packet reply;
  ASSERT_NO_FATAL_FAILURE(callRequestFrom(kPeer, reply, true));
  ASSERT_TRUE(hasKeystreamMarker(reply.payload));
  unsigned char toCallee[16];
  unsigned char toCaller[16];
  deriveDirectionCounter(reply.payload + kNonceOffset, KeystreamDirection::kCallerToCallee, toCallee);
  deriveDirectionCounter(reply.payload + kNonceOffset, KeystreamDirection::kCalleeToCaller, toCaller);
  Ctr callerSend(toCallee);
  Ctr callerRecv(toCaller);

  // 2100 payloads of 63 blocks: 132300 blocks, past the 131072 that each
  // direction has precomputed.
  constexpr int kMessages = 2100;
  static_assert(kMessages * 63 > encryptor::kHalfBlocks, "must pass the precomputed blocks");
  for (int i = 0; i < kMessages; ++i) {
    Packet p = makePacket(DATA, kPeer, kSelf);
    const std::string c = callerSend.apply(message(i));
    std::memcpy(p.payload, c.data(), c.size());
    setLength(p, static_cast<uint16_t>(c.size()));
    ASSERT_TRUE(fake->send(p)) << i;

    unsigned char line[1024];
    const std::string m = message(i);
    std::memcpy(line, m.data(), m.size());
    ASSERT_EQ(client->sendData(line, static_cast<int>(m.size())), Client::kSent);
    Packet data;
    ASSERT_TRUE(fake->receive(data)) << i;
    const std::string sent(reinterpret_cast<const char*>(data.payload), getLength(data));
    ASSERT_EQ(callerRecv.apply(sent), m) << "sent message " << i;
  }
  // The listener works in order: once a greeting is answered, every DATA
  // before it has been decrypted.
  ASSERT_TRUE(fake->send(makePacket(HELLO, 0, 0)));
  ASSERT_TRUE(fake->receive(reply, 60000));
  ASSERT_EQ(reply.type, HELLO);

  const std::string out = capture.text();
  const std::string heading = "\nReceived data:\t";
  std::size_t at = 0;
  for (int i = 0; i < kMessages; ++i) {
    at = out.find(heading, at);
    ASSERT_NE(at, std::string::npos) << "received message " << i << " not shown";
    at += heading.size();
    ASSERT_EQ(out.compare(at, kPayloadSize, message(i)), 0) << "received message " << i;
  }
}

}  // namespace
}  // namespace orvex::testing
