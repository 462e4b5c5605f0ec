#include "protocol/trace.h"

#include <cstdarg>

namespace orvex {

void appendf(std::string& out, const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[old], static_cast<std::size_t>(n) + 1, fmt, ap2);
    out.resize(old + static_cast<std::size_t>(n));
  }
  va_end(ap2);
}

void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, const char* fmt,
                bool asSigned) {
  for (std::size_t i = 0; i < n; ++i) {
    const int v = asSigned ? static_cast<int>(static_cast<signed char>(bytes[i]))
                           : static_cast<int>(bytes[i]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    appendf(out, fmt, v);
#pragma GCC diagnostic pop
  }
}

void writeAll(std::FILE* f, const std::string& text, bool flush) {
  if (f == nullptr) return;
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  if (flush) std::fflush(f);
}

}  // namespace orvex
