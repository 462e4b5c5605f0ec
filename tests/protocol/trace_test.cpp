#include "protocol/trace.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(TraceTest, DumpWidensSignedBytesLikeACharArgument) {
  const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
  std::string s;
  appendDump(s, bytes, sizeof bytes, "%02x ", true);
  EXPECT_EQ(s, "00 7f ffffff80 ffffffff ");
  std::string u;
  appendDump(u, bytes, sizeof bytes, "%2x", false);
  EXPECT_EQ(u, " 07f80ff");
}

TEST(TraceTest, AppendfHandlesLongTexts) {
  std::string s = "x";
  const std::string longText(1000, 'a');
  appendf(s, "[%s]", longText.c_str());
  EXPECT_EQ(s, "x[" + longText + "]");
}

}  // namespace
}  // namespace orvex
