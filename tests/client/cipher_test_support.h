// Helpers of the cipher tests: a known test key installed for the length of
// one test, and an independent AES from OpenSSL to check the keystream with.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "client/keystream/shared_key.h"

namespace orvex::ciphertest {

// A test key (not a deployment's): 16 bytes, as text and as bytes.
constexpr char kTestKeyText[] = "2b7E151628aed2a6ABF7158809cf4f3c";
constexpr unsigned char kTestKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                        0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// KeyedTest: installs the test key before each test and wipes it after.
class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(installSharedKey(kTestKeyText)); }
  void TearDown() override { clearSharedKey(); }
};

struct EvpCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// opensslAes: runs cipher (AES-128-ECB or -CTR) over in with kTestKey and iv
// (null for ECB), no padding; returns the output.
inline std::vector<unsigned char> opensslAes(const EVP_CIPHER* cipher, const unsigned char* iv,
                                             const std::vector<unsigned char>& in) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  std::vector<unsigned char> out(in.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kTestKey, iv), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// ecbBlock: OpenSSL's AES-128 of one 16-byte block under kTestKey.
inline std::vector<unsigned char> ecbBlock(const unsigned char block[16]) {
  return opensslAes(EVP_aes_128_ecb(), nullptr, std::vector<unsigned char>(block, block + 16));
}

// ctrKeystream: the first blocks * 16 bytes of OpenSSL's AES-128-CTR
// keystream from the initial counter block iv (CTR over zeros).
inline std::vector<unsigned char> ctrKeystream(const unsigned char iv[16], std::size_t blocks) {
  return opensslAes(EVP_aes_128_ctr(), iv, std::vector<unsigned char>(blocks * 16, 0));
}

}  // namespace orvex::ciphertest
