/*
 * Keeps the process's one key as hexadecimal text behind a mutex. Installing checks the text
 * before it takes the lock, and readers get a copy, so no pointer into the store outlives the
 * lock.
 */
#include "client/keystream/shared_key.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "client/keystream/util.h"
#include "protocol/thread_annotations.h"

namespace orvex {
namespace {

// One key for the process: written by main at start-up and by tests, read by
// every encryptor constructor (on the listener thread), hence the lock.
struct SharedKeyStore {
  Mutex lock;
  char text[kSharedKeyHexDigits + 1] ORVEX_GUARDED_BY(lock) = {};
  bool installed ORVEX_GUARDED_BY(lock) = false;
};

SharedKeyStore& store() {
  // Built on first use; C++ makes this initialisation thread-safe, so first callers may race here.
  static SharedKeyStore s;
  return s;
}

}  // namespace

bool installSharedKey(const char* hexText) {
  if (hexText == nullptr) return false;
  // Must come before unhexify, which writes half the text's length and would overrun the 16-byte
  // probe on longer text.
  if (std::strlen(hexText) != kSharedKeyHexDigits) return false;
  unsigned char probe[kSharedKeyHexDigits / 2];
  const bool wellFormed = unhexify(probe, hexText) == kSharedKeyHexDigits / 2;
  mbedtls_platform_zeroize(probe, sizeof probe);
  if (!wellFormed) return false;

  SharedKeyStore& s = store();
  MutexLock hold(s.lock);
  std::memcpy(s.text, hexText, kSharedKeyHexDigits + 1);
  s.installed = true;
  return true;
}

bool sharedKeyInstalled() {
  SharedKeyStore& s = store();
  MutexLock hold(s.lock);
  return s.installed;
}

void clearSharedKey() {
  SharedKeyStore& s = store();
  MutexLock hold(s.lock);
  mbedtls_platform_zeroize(s.text, sizeof s.text);
  s.installed = false;
}

bool copySharedKeyText(char out[kSharedKeyHexDigits + 1]) {
  SharedKeyStore& s = store();
  MutexLock hold(s.lock);
  if (!s.installed) {
    mbedtls_platform_zeroize(out, kSharedKeyHexDigits + 1);
    return false;
  }
  // The 33rd byte is the NUL, without which unhexify's strlen would run past the copy.
  std::memcpy(out, s.text, kSharedKeyHexDigits + 1);
  return true;
}

}  // namespace orvex
