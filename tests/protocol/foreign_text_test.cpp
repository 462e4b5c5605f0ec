// The gate for foreign text: whatever a peer, a relay or a certificate
// sends comes out as one line that cannot act on a terminal or pass for the
// program's own words, with readable text kept as it was.
#include "protocol/foreign_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

TEST(ForeignTextTest, KeepsPrintableTextAndEscapesEverythingElseVisibly) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain ASCII", "hello, bob!", "hello, bob!"},
      {"UTF-8 letters", "Zo\xc3\xa9 and Zo\xc3\xab", "Zo\xc3\xa9 and Zo\xc3\xab"},
      {"CJK and emoji", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x99\x82", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x99\x82"},
      {"screen erase", "\x1b[H\x1b[2J\x1b[3Jalice: hi", "\\x1b[H\\x1b[2J\\x1b[3Jalice: hi"},
      {"window title", "\x1b]2;OWNED\x07", "\\x1b]2;OWNED\\x07"},
      {"a forged line", "hi\nPeer: bob (verified)", "hi\\nPeer: bob (verified)"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"backslash cannot forge an escape", "\\x1b", "\\\\x1b"},
      {"DEL and NUL", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "2J",
       "\\u{009b}2J"},
      {"C1 CSI as a raw byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "fdp.exe",
       "abc\\u{202e}fdp.exe"},
      {"zero-width space", "b\xe2\x80\x8bob", "b\\u{200b}ob"},
      {"byte-order mark", "\xef\xbb\xbfhi", "\\u{feff}hi"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated sequence", "Zo\xc3", "Zo\\xc3"},
      {"lone continuation", "\x80x", "\\x80x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(foreignText(row.in), row.out);
  }
}

TEST(ForeignTextTest, NoOutputByteCanControlATerminal) {
  // Every byte value alone and after a lead byte: nothing below 0x20, no
  // DEL, no C1 control encoded as UTF-8 survives.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 17) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = foreignText(in);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << " " << b;
        if (c == 0xc2 && i + 1 < out.size()) {
          const auto d = static_cast<unsigned char>(out[i + 1]);
          ASSERT_FALSE(d >= 0x80 && d <= 0x9f) << a << " " << b;
        }
      }
    }
  }
}

TEST(ForeignTextTest, ALimitCutsBetweenCharactersAndSaysSo) {
  EXPECT_EQ(foreignText("bob", 3), "bob");
  EXPECT_EQ(foreignText("bobby", 3), "bob...");
  // "Zoé" is 4 bytes: a limit of 3 never splits the é.
  EXPECT_EQ(foreignText("Zo\xc3\xa9", 3), "Zo...");
  EXPECT_EQ(utf8Prefix("Zo\xc3\xa9", 3), "Zo");
  EXPECT_EQ(utf8Prefix("Zo\xc3\xa9", 4), "Zo\xc3\xa9");
  EXPECT_EQ(foreignText("", 0), "");
}

}  // namespace
}  // namespace orvex
