// Text-to-bytes helpers for the shared key. Nothing here prints: the key text
// and its characters never reach any output.
#pragma once

#include <cstring>

namespace orvex {

namespace util_detail {

// hexValue: the value 0..15 of one hexadecimal digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace util_detail

// unhexify: converts the NUL-terminated text of hexadecimal digits (either
// case) into bytes, two digits a byte, high four bits first. Returns the
// number of bytes written (half the text length), or -1 when the text is
// null, of odd length or holds a character that is not a hexadecimal digit.
// On -1 nothing has been written to out, so a half-converted key never exists.
inline int unhexify(unsigned char* out, const char* text) {
  if (text == nullptr) return -1;
  const std::size_t len = std::strlen(text);
  if (len % 2 != 0) return -1;
  for (std::size_t i = 0; i < len; ++i) {
    if (util_detail::hexValue(text[i]) < 0) return -1;
  }
  for (std::size_t i = 0; i < len; i += 2) {
    const int hi = util_detail::hexValue(text[i]);
    const int lo = util_detail::hexValue(text[i + 1]);
    out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return static_cast<int>(len / 2);
}

// hexify: writes 2 * n lowercase hexadecimal digits for the n bytes of in,
// high four bits first. No terminating NUL is written.
inline void hexify(unsigned char* out, const unsigned char* in, int n) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = static_cast<unsigned char>(kDigits[in[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kDigits[in[i] & 0x0f]);
  }
}

}  // namespace orvex
