// orvex_keystream_bench: the cost of building one encryptor (its whole
// keystream precomputed), against its floor in the same run, 262144 bare
// single-block encryptions of the AES module, and against the library's
// AES-128-CTR over the same 4 MiB, which shows what the hardware allows.
// Each figure is the median of --reps runs. Prints "key value" lines.
//
// The key is a random one made here: the bench never reads the deployment's
// shared key, and no key is printed.
#include <mbedtls/aes.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench/probe.h"
#include "client/encryptor.h"
#include "client/shared_key.h"

namespace {

using orvex::bench::nowNs;

constexpr int kBlocks = 262144;

double medianMs(int reps, const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const uint64_t t0 = nowNs();
    run();
    ms.push_back(static_cast<double>(nowNs() - t0) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

volatile unsigned char gSink;

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  if (argc == 3 && std::strcmp(argv[1], "--reps") == 0) reps = std::max(1, std::atoi(argv[2]));
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) return 1;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
  if (!installSharedKey(hex)) return 1;
  std::memset(hex, 0, sizeof hex);

  // The encryptor as a Session builds it.
  const double encMs = medianMs(reps, [] {
    auto e = std::make_unique<encryptor>();
    gSink = e->keystreamBlock(kBlocks - 1)[0];
  });

  // The floor: the same number of bare block encryptions into a 4 MiB table,
  // with the counter kept as a 128-bit big-endian block.
  std::vector<unsigned char> table(static_cast<std::size_t>(kBlocks) * 16);
  const double bareMs = medianMs(reps, [&] {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key, 128);
    unsigned char counter[16] = {0};
    for (int i = 0; i < kBlocks; ++i) {
      mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, counter, &table[static_cast<std::size_t>(i) * 16]);
      for (int b = 15; b >= 0 && ++counter[b] == 0; --b) {
      }
    }
    mbedtls_aes_free(&ctx);
    gSink = table[table.size() - 1];
  });

  // The library's counter mode over the same 4 MiB of zeros.
  std::vector<unsigned char> zeros(table.size(), 0);
  const double ctrMs = medianMs(reps, [&] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {0};
    int outLen = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(c, table.data(), &outLen, zeros.data(), static_cast<int>(zeros.size()));
    EVP_CIPHER_CTX_free(c);
    gSink = table[table.size() - 1];
  });
  clearSharedKey();
  std::memset(key, 0, sizeof key);

  std::printf("encryptor_ms %.2f\n", encMs);
  std::printf("bare_aes_ms %.2f\n", bareMs);
  std::printf("openssl_ctr_ms %.2f\n", ctrMs);
  std::printf("reps %d\n", reps);
  return 0;
}
