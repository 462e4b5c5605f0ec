// fold: mixes bytes that a handler produced into a global the compiler must
// keep, so that the code under test cannot be optimised away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_FUZZ_ASAN 1
#endif
#endif
#ifndef ORVEX_FUZZ_ASAN
#define ORVEX_FUZZ_ASAN 0
#endif
#if ORVEX_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace orvex::fuzz {

inline volatile uint64_t gSink = 0;

// Not instrumented for coverage (its loop says nothing about the code under
// test), and eight bytes a step: a hook on every byte of every packet
// written cost more than the handler itself. ASan still checks every byte
// of the range, so a record buffer shorter than its length is caught here.
#if defined(__clang__)
#define ORVEX_FUZZ_UNCOVERED __attribute__((noinline, no_sanitize("coverage")))
#else
#define ORVEX_FUZZ_UNCOVERED
#endif

ORVEX_FUZZ_UNCOVERED inline void fold(const void* bytes, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t h = gSink;
#if ORVEX_FUZZ_ASAN
  // Under ASan one look at the range's shadow does what a checked load of
  // every word did (a record of 1024 bytes is 128 of them); only when a byte
  // is not addressable does the loop below run, and ASan reports that byte.
  if (n >= 16 && __asan_region_is_poisoned(const_cast<uint8_t*>(b), n) == nullptr) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, b, 8);
    std::memcpy(&tail, b + n - 8, 8);
    gSink = ((h ^ head) * 1099511628211ULL ^ tail) * 1099511628211ULL;
    return;
  }
#endif
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    h = (h ^ w) * 1099511628211ULL;
  }
  for (; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  gSink = h;
}

}  // namespace orvex::fuzz
