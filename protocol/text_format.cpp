#include "protocol/text_format.h"

#include <cctype>
#include <cstring>

#include <cstdint>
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

std::string textf(const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, fmt, ap);
  va_end(ap);
  return out;
}

namespace {

// DumpEntry: how one byte value prints in one style (at most "ffffff80 ").
struct DumpEntry {
  // Room for two 8-byte words: appendDump copies those, since a copy of a
  // size that is not a machine word's stays a library call, and under the
  // sanitizers a checked one for every byte dumped.
  char text[16];
  uint8_t length;
};

// formatByte: one byte as its style's printf format would print it.
DumpEntry formatByte(unsigned b, DumpStyle style) {
  static const char kHex[] = "0123456789abcdef";
  const bool asSigned = style == DumpStyle::kSignedPadded;
  const bool zeroPadded = style == DumpStyle::kSignedPadded;
  const bool blankPadded = style == DumpStyle::kWidth2 || style == DumpStyle::kWidth2Spaced;
  const bool separated = style != DumpStyle::kWidth2;
  DumpEntry e{};
  char* p = e.text;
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
  e.length = static_cast<uint8_t>(p - e.text);
  return e;
}

constexpr int kStyles = static_cast<int>(DumpStyle::kWidth2Spaced) + 1;

// dumpTable: every byte value of a style, formatted once per process.
const DumpEntry* dumpTable(DumpStyle style) {
  static const auto* const tables = [] {
    static DumpEntry t[kStyles][256];
    for (int s = 0; s < kStyles; ++s) {
      for (unsigned b = 0; b < 256; ++b) t[s][b] = formatByte(b, static_cast<DumpStyle>(s));
    }
    return &t;
  }();
  return (*tables)[static_cast<int>(style)];
}

}  // namespace

void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, DumpStyle style) {
  // The dumps run for every packet: each byte's text comes from a table,
  // copied in fixed-size pieces, and reaches the string a chunk at a time.
  const DumpEntry* table = dumpTable(style);
  char chunk[512];
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (used > sizeof chunk - sizeof table[0].text) {
      out.append(chunk, used);
      used = 0;
    }
    const DumpEntry& e = table[bytes[i]];
    std::memcpy(chunk + used, e.text, 8);
    std::memcpy(chunk + used + 8, e.text + 8, 8);
    used += e.length;
  }
  out.append(chunk, used);
}

std::string asClause(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemText(int err) { return asClause(std::strerror(err)); }

}  // namespace orvex
