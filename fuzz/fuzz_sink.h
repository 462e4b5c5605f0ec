// fold: mixes bytes that a handler produced into a global the compiler must
// keep, so that the code under test cannot be optimised away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvex::fuzz {

inline volatile uint64_t gSink = 0;

// Not instrumented for coverage (its loop says nothing about the code under
// test), and eight bytes a step: a hook on every byte of every packet
// written cost more than the handler itself. ASan still checks every byte
// it reads, so a record buffer shorter than its length is caught here.
#if defined(__clang__)
#define ORVEX_FUZZ_UNCOVERED __attribute__((noinline, no_sanitize("coverage")))
#else
#define ORVEX_FUZZ_UNCOVERED
#endif

ORVEX_FUZZ_UNCOVERED inline void fold(const void* bytes, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t h = gSink;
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
