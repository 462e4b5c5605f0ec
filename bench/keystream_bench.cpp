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
#include "client/keystream/encryptor.h"
#include "client/keystream/shared_key.h"

namespace {

using orvex::bench::nowNs;

constexpr int kBlocks = 262144;

// medianMs: the median over reps of the time that run reports in ns.
double medianMs(int reps, const std::function<uint64_t()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) ms.push_back(static_cast<double>(run()) / 1e6);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// timed: the time of one call of f.
uint64_t timed(const std::function<void()>& f) {
  const uint64_t t0 = nowNs();
  f();
  return nowNs() - t0;
}

void bareAes(const unsigned char key[16], unsigned char* table) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 128);
  unsigned char counter[16] = {0};
  for (int i = 0; i < kBlocks; ++i) {
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, counter, table + static_cast<std::size_t>(i) * 16);
    for (int b = 15; b >= 0 && ++counter[b] == 0; --b) {
    }
  }
  mbedtls_aes_free(&ctx);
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
  if (!orvex::installSharedKey(hex)) return 1;
  std::memset(hex, 0, sizeof hex);

  // The encryptor as a Session builds it: a fresh object on the heap, timed
  // from the allocation to the end of the constructor (its destruction,
  // which wipes the keystream, is not counted).
  const double encMs = medianMs(reps, [] {
    std::unique_ptr<orvex::encryptor> e;
    const uint64_t t = timed([&] { e = std::make_unique<orvex::encryptor>(); });
    gSink = e->keystreamBlock(kBlocks - 1)[0];
    return t;
  });

  // The floor: the same number of bare block encryptions, counter kept as a
  // 128-bit big-endian block, into a table already in memory.
  std::vector<unsigned char> table(static_cast<std::size_t>(kBlocks) * 16);
  const double bareMs = medianMs(reps, [&] {
    const uint64_t t = timed([&] { bareAes(key, table.data()); });
    gSink = table[table.size() - 1];
    return t;
  });

  // The same into freshly allocated memory: what the first touch of 4 MiB
  // costs on this machine (reported only).
  const double bareFreshMs = medianMs(reps, [&] {
    std::unique_ptr<unsigned char[]> fresh;
    const uint64_t t = timed([&] {
      fresh.reset(new unsigned char[table.size()]);
      bareAes(key, fresh.get());
    });
    gSink = fresh[table.size() - 1];
    return t;
  });

  // The library's counter mode over the same 4 MiB of zeros.
  std::vector<unsigned char> zeros(table.size(), 0);
  const double ctrMs = medianMs(reps, [&] {
    return timed([&] {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      const unsigned char iv[16] = {0};
      int outLen = 0;
      EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv);
      EVP_EncryptUpdate(c, table.data(), &outLen, zeros.data(), static_cast<int>(zeros.size()));
      EVP_CIPHER_CTX_free(c);
      gSink = table[table.size() - 1];
    });
  });
  orvex::clearSharedKey();
  std::memset(key, 0, sizeof key);

  std::printf("encryptor_ms %.2f\n", encMs);
  std::printf("bare_aes_ms %.2f\n", bareMs);
  std::printf("bare_aes_fresh_ms %.2f\n", bareFreshMs);
  std::printf("openssl_ctr_ms %.2f\n", ctrMs);
  std::printf("reps %d\n", reps);
  return 0;
}
