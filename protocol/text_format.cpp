#include "protocol/text_format.h"

#include <cstdio>
#include <cstring>

namespace orvex {

void vappendf(std::string& out, const char* fmt, va_list ap) {
  char small[256];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[old], static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, fmt, ap);
  va_end(ap);
}

void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, DumpStyle style) {
  // The dumps run for every packet: digits from a table, not a formatted
  // print per byte.
  static const char kHex[] = "0123456789abcdef";
  const bool asSigned = style == DumpStyle::kSignedPadded;
  const bool zeroPadded = style == DumpStyle::kSignedPadded;
  const bool blankPadded = style == DumpStyle::kWidth2 || style == DumpStyle::kWidth2Spaced;
  const bool separated = style != DumpStyle::kWidth2;
  const std::size_t old = out.size();
  out.resize(old + n * 9);
  char* p = &out[old];
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = bytes[i];
    if (asSigned && b >= 0x80) {
      std::memcpy(p, "ffffff", 6);
      p += 6;
    }
    if (b >= 0x10 || (asSigned && b >= 0x80)) {
      *p++ = kHex[b >> 4];
    } else if (zeroPadded) {
      *p++ = '0';
    } else if (blankPadded) {
      *p++ = ' ';
    }
    *p++ = kHex[b & 0xf];
    if (separated) *p++ = ' ';
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace orvex
