/*
 * Turns text from outside into a form that can be shown on a terminal or in a log. The text is
 * first cut to a byte limit without splitting a character, then walked once: printable ASCII and
 * visible UTF-8 are copied, while controls, invisible characters and invalid bytes become
 * backslash escapes. Cutting and escaping both rely on the same strict decoder, so they agree on
 * where each character ends.
 */
#include "protocol/foreign_text.h"

#include <cstdio>

namespace orvex {

namespace {

// invisibleOrControl: valid characters that still act on a terminal or hide
// or reorder what is shown around them.
bool invisibleOrControl(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9f) return true;        // C1 controls (CSI, OSC, ...)
  if (cp == 0x061c || cp == 0x180e) return true;    // Arabic letter mark, Mongolian vowel separator
  if (cp >= 0x200b && cp <= 0x200f) return true;    // zero-width, LRM, RLM
  if (cp >= 0x2028 && cp <= 0x202e) return true;    // separators, embeddings, overrides
  if (cp >= 0x2060 && cp <= 0x206f) return true;    // word joiner, isolates, deprecated formats
  if (cp == 0xfeff) return true;                    // byte-order mark
  if (cp >= 0xfff9 && cp <= 0xfffb) return true;    // interlinear annotations
  if (cp >= 0xe0000 && cp <= 0xe007f) return true;  // tag characters
  return false;
}

void appendHexByte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

void appendCodePoint(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

// Gives the length of the character at the start of s, or 0 when it is empty, cut short or
// invalid. cp may hold a partial value after 0, so use it only with a nonzero result.
std::size_t utf8SequenceLength(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;  // a continuation byte, an overlong lead (c0, c1) or past f4
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c3 a9 starts as 3 and becomes 3 * 64 + 0x29 = 0xe9.
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms the lead byte lets through: e0 80 80 decodes to 0, below 0x800.
  // Surrogates and values past 0x10ffff go too.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t at = 0;
  while (at < maxBytes) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceLength(text.substr(at), cp);
    if (n == 0) n = 1;  // an invalid byte stands for itself
    // The character is decoded from the full text, so one that straddles the limit is seen whole
    // and left out: "ab" and a two-byte character cut to 3 bytes gives "ab".
    if (at + n > maxBytes) break;
    at += n;
  }
  return text.substr(0, at);
}

void appendForeign(std::string& out, std::string_view text, std::size_t maxBytes) {
  const std::string_view taken = utf8Prefix(text, maxBytes);
  out.reserve(out.size() + taken.size() + 8);
  std::size_t at = 0;
  while (at < taken.size()) {
    const auto b = static_cast<unsigned char>(taken[at]);
    if (b >= 0x20 && b < 0x7f) {
      // Doubled, so that a backslash in the text cannot pass for the start of an escape written
      // here.
      if (b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++at;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendHexByte(out, b);
          break;
      }
      ++at;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(taken.substr(at), cp);
    // Only one byte is escaped before decoding resumes, so a valid character right after a bad
    // byte is still shown.
    if (n == 0) {
      appendHexByte(out, b);
      ++at;
      continue;
    }
    if (invisibleOrControl(cp)) {
      appendCodePoint(out, cp);
    } else {
      out.append(taken.data() + at, n);
    }
    at += n;
  }
  // The dots and the escapes come on top of maxBytes, which limits the input taken, not the
  // output.
  if (taken.size() < text.size()) out += "...";
}

std::string foreignText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  appendForeign(out, text, maxBytes);
  return out;
}

}  // namespace orvex
