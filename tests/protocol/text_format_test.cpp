/*
 * Compares what appendDump() and appendf() add to a string that already holds text, so a call that
 * overwrote the string would fail too.
 */
#include "protocol/text_format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvex {
namespace {

// Each style must print every byte exactly as its printf format does.
TEST(TextFormatTest, DumpStylesReadAsTheirFormats) {
  struct Row {
    const char* name;
    DumpStyle style;
    const char* format;
    bool asSigned;
  };
  const Row rows[] = {
      {"signed, zero-padded", DumpStyle::kSignedPadded, "%02x ", true},
      {"plain", DumpStyle::kPlain, "%x ", false},
      {"width 2", DumpStyle::kWidth2, "%2x", false},
      {"width 2, spaced", DumpStyle::kWidth2Spaced, "%2x ", false},
  };
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected = "before:";
    for (const uint8_t b : all) {
      // Going through signed char extends the sign: byte 0x80 becomes -128 and prints as ffffff80,
      // while the unsigned styles print 80.
      const int v = row.asSigned ? static_cast<int>(static_cast<signed char>(b)) : b;
      // The longest piece, eight hex digits and a space, fits with its terminator.
      char one[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::snprintf(one, sizeof one, row.format, static_cast<unsigned>(v));
#pragma GCC diagnostic pop
      expected += one;
    }
    std::string got = "before:";
    appendDump(got, all, sizeof all, row.style);
    EXPECT_EQ(got, expected);
  }
}

TEST(TextFormatTest, DumpOfNothingAppendsNothing) {
  std::string s = "kept";
  appendDump(s, nullptr, 0, DumpStyle::kSignedPadded);
  EXPECT_EQ(s, "kept");
}

TEST(TextFormatTest, AppendfHandlesLongTexts) {
  std::string s = "x";
  // Long enough to outgrow a small fixed buffer; the result must hold all 1003 characters.
  const std::string longText(1000, 'a');
  appendf(s, "[%s]", longText.c_str());
  EXPECT_EQ(s, "x[" + longText + "]");
}

}  // namespace
}  // namespace orvex
