// fold: mixes bytes that a handler produced into a global the compiler must
// keep, so that the code under test cannot be optimised away.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::fuzz {

inline volatile uint64_t gSink = 0;

inline void fold(const void* bytes, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t h = gSink;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  gSink = h;
}

}  // namespace orvex::fuzz
