// The key text's conversions and the shared key's install check: nothing but
// exactly 32 hexadecimal digits is taken, and nothing of the key is printed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/keystream/encryptor.h"
#include "client/keystream/shared_key.h"
#include "client/keystream/util.h"

namespace orvex {
namespace {

// Each row gives the text, the return value and the bytes expected. The result counts bytes, not
// digits: "0aFf" gives 2. The refused rows include characters just outside the digit ranges, such
// as ':' after '9' and '@' before 'A', where an off-by-one comparison would let them in.
TEST(UnhexifyTest, Table) {
  struct Row {
    const char* name;
    const char* text;
    // Bytes decoded, or -1 for refused text. Zero is a success: empty text is an even number of
    // digits.
    int result;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Row> rows = {
      {"mixed case", "0aFf", 2, {0x0a, 0xff}},
      {"every digit", "0123456789abcdefABCDEF", 11, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
      {"empty", "", 0, {}},
      {"odd length", "0a1", -1, {}},
      {"one character", "a", -1, {}},
      {"g", "0g", -1, {}},
      {"G", "G0", -1, {}},
      {"space", "0a ff0", -1, {}},
      {"0x prefix", "0x0a", -1, {}},
      {"minus", "-1", -1, {}},
      {"colon after 9", "9:", -1, {}},
      {"at before A", "@A", -1, {}},
      {"high byte", "\xc3\xa9", -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No row decodes to 0x5a, so a stray write stands out. The longest row gives 11 bytes, which
    // leaves 21 to watch.
    std::vector<unsigned char> out(32, 0x5a);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int n = unhexify(out.data(), row.text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(n, row.result);
    // With n at -1 the end iterator below would lie before the buffer.
    if (n >= 0) {
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + n), row.bytes);
    }
    // Nothing written beyond the result, and nothing at all on a failure.
    for (std::size_t i = n > 0 ? static_cast<std::size_t>(n) : 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], 0x5a) << "byte " << i;
    }
  }
  // Null text is refused like malformed text, before either pointer is used.
  EXPECT_EQ(unhexify(nullptr, nullptr), -1);
}

TEST(HexifyTest, LowercaseHighNibbleFirstNoTerminator) {
  const unsigned char in[] = {0x00, 0x0a, 0xff, 0x9b, 0xc4};
  unsigned char out[12];
  // Five bytes make ten digits, so the last two of the twelve must still be '#'; a terminator
  // would overwrite the first of them.
  std::memset(out, '#', sizeof out);
  hexify(out, in, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), "000aff9bc4##");
  // A length of zero writes nothing, so the first digit of the previous call is still there.
  hexify(out, in, 0);
  EXPECT_EQ(out[0], '0');
}

TEST(HexifyTest, UnhexifyUndoesItForEveryByte) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char text[513];
  hexify(reinterpret_cast<unsigned char*>(text), all, 256);
  // hexify adds no terminator and unhexify is given no length, so the test must end the 512 digits
  // itself.
  text[512] = '\0';
  unsigned char back[256];
  ASSERT_EQ(unhexify(back, text), 256);
  EXPECT_EQ(std::memcmp(back, all, 256), 0);
}

class SharedKeyTest : public ::testing::Test {
 protected:
  // The installed key is shared by the whole process. Clearing it here, which also happens after a
  // failed ASSERT, lets the next test start without one.
  void TearDown() override { clearSharedKey(); }
};

TEST_F(SharedKeyTest, RejectsAnythingButThirtyTwoHexDigits) {
  struct Row {
    const char* name;
    const char* text;
  };
  // The last three rows are 32 characters long, so a length check alone would take them: the
  // newline row is 31 digits plus '\n'.
  const Row rows[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"short by one", "000102030405060708090a0b0c0d0e0"},
      {"long by one", "000102030405060708090a0b0c0d0e0f0"},
      {"64 digits", "000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f"},
      {"non-hex", "000102030405060708090a0b0c0d0e0g"},
      {"trailing newline", "000102030405060708090a0b0c0d0e0\n"},
      {"inner space", "00010203040506070809 a0b0c0d0e0f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(installSharedKey(row.text));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(sharedKeyInstalled());
  }
}

TEST_F(SharedKeyTest, InstallClearAndRejectedReplacement) {
  EXPECT_FALSE(sharedKeyInstalled());
  ASSERT_TRUE(installSharedKey("000102030405060708090A0B0C0D0E0F"));
  EXPECT_TRUE(sharedKeyInstalled());
  char text[kSharedKeyHexDigits + 1];
  ASSERT_TRUE(copySharedKeyText(text));
  // The text comes back with its capitals, exactly as it was installed.
  EXPECT_STREQ(text, "000102030405060708090A0B0C0D0E0F");

  // A malformed replacement leaves the installed key as it was.
  EXPECT_FALSE(installSharedKey("zz0102030405060708090a0b0c0d0e0f"));
  EXPECT_TRUE(sharedKeyInstalled());
  ASSERT_TRUE(copySharedKeyText(text));
  EXPECT_STREQ(text, "000102030405060708090A0B0C0D0E0F");

  clearSharedKey();
  EXPECT_FALSE(sharedKeyInstalled());
  EXPECT_FALSE(copySharedKeyText(text));
  // The failed copy also empties the buffer, which still held the key from the call before.
  EXPECT_EQ(text[0], '\0');
}

TEST_F(SharedKeyTest, UpperAndLowerCaseGiveTheSameKeystream) {
  ASSERT_TRUE(installSharedKey("2b7e151628aed2a6abf7158809cf4f3c"));
  auto lower = std::make_unique<encryptor>();
  // The first encryptor is built before this install, so each one is made under its own spelling
  // of the key.
  ASSERT_TRUE(installSharedKey("2B7E151628AED2A6ABF7158809CF4F3C"));
  auto upper = std::make_unique<encryptor>();
  EXPECT_EQ(std::memcmp(lower->keystreamBlock(0), upper->keystreamBlock(0), 16), 0);
  EXPECT_EQ(
      std::memcmp(lower->keystreamBlock(encryptor::kBlocks - 1), upper->keystreamBlock(encryptor::kBlocks - 1), 16), 0);
}

}  // namespace
}  // namespace orvex
