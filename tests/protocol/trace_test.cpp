/*
 * Holds the text helpers to what printf prints: appendDump adds bytes one by one through a format,
 * and appendf adds one formatted text of any length tried here. Both append, so the strings start
 * with a prefix that must survive.
 */
#include "protocol/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orvex {
namespace {

TEST(TraceTest, DumpWidensSignedBytesLikeACharArgument) {
  const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
  std::string s;
  // Widened as signed, 0x80 becomes -128, whose 32-bit pattern prints as ffffff80; 0x7f stays 7f.
  appendDump(s, bytes, sizeof bytes, "%02x ", true);
  EXPECT_EQ(s, "00 7f ffffff80 ffffffff ");
  std::string u;
  // %2x pads with a space and separates nothing: 0 gives " 0", then 7f, 80 and ff follow directly.
  appendDump(u, bytes, sizeof bytes, "%2x", false);
  EXPECT_EQ(u, " 07f80ff");
}

// Every format the dumps use, and one outside the fast forms, against
// printf itself for every byte value, widened both ways.
TEST(TraceTest, AppendDumpPrintsEveryByteAsPrintfWould) {
  const char* const formats[] = {"%02x ", "%x ", "%2x", "%2x ", "%x", "%02x", "%d "};
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (const char* fmt : formats) {
    for (const bool asSigned : {false, true}) {
      SCOPED_TRACE(std::string(fmt) + (asSigned ? " signed" : " unsigned"));
      std::string want = "head:";
      for (const uint8_t b : all) {
        const int v = asSigned ? static_cast<int>(static_cast<signed char>(b)) : static_cast<int>(b);
        char one[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(one, sizeof one, fmt, v);
#pragma GCC diagnostic pop
        want += one;
      }
      std::string got = "head:";
      appendDump(got, all, sizeof all, fmt, asSigned);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TraceTest, AppendfHandlesLongTexts) {
  std::string s = "x";
  const std::string longText(1000, 'a');
  appendf(s, "[%s]", longText.c_str());
  EXPECT_EQ(s, "x[" + longText + "]");
}

}  // namespace
}  // namespace orvex
