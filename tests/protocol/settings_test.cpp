/*
 * Covers reading a setting from an environment variable or from the file named by the same
 * variable with _FILE appended, and turning such text into a bounded count. Tests set these
 * variables for the whole process, call the reader and check status, value or error text; the
 * fixture clears both afterwards so nothing leaks into a later test. Where a file is needed, the
 * fixture's helper writes it and returns its path.
 */
#include "protocol/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace orvex {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("ORVEX_TEST_SETTING");
    unsetenv("ORVEX_TEST_SETTING_FILE");
  }
  // The path is the same throughout one test, so a second call replaces the first file's content.
  std::string writeFile(const std::string& content) {
    // ctest runs each test in a process of its own, in parallel, and a
    // sanitizer's heap gives the fixture the same address in each: the
    // process id keeps their files apart.
    const std::string path = ::testing::TempDir() + "/setting_" + std::to_string(::getpid()) + "_" +
                             std::to_string(reinterpret_cast<uintptr_t>(this));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(SettingsTest, UnsetGivesUnset) { EXPECT_EQ(readSetting("ORVEX_TEST_SETTING").status, SettingStatus::kUnset); }

TEST_F(SettingsTest, EnvironmentValue) {
  setenv("ORVEX_TEST_SETTING", "abc", 1);
  const Setting s = readSetting("ORVEX_TEST_SETTING");
  EXPECT_EQ(s.status, SettingStatus::kOk);
  EXPECT_EQ(s.value, "abc");
}

TEST_F(SettingsTest, FileWinsAndOnlyItsFirstLineCounts) {
  setenv("ORVEX_TEST_SETTING", "from-env", 1);
  // The carriage return before the line feed must go as well, or a file with CRLF endings would
  // give a value ending in an invisible character.
  setenv("ORVEX_TEST_SETTING_FILE", writeFile("from-file\r\nsecond line\n").c_str(), 1);
  const Setting s = readSetting("ORVEX_TEST_SETTING");
  EXPECT_EQ(s.status, SettingStatus::kOk);
  EXPECT_EQ(s.value, "from-file");
}

TEST_F(SettingsTest, UnreadableFileIsAnError) {
  setenv("ORVEX_TEST_SETTING", "from-env", 1);
  setenv("ORVEX_TEST_SETTING_FILE", "/nonexistent/orvex/setting", 1);
  // The environment value is set too, so this shows that a bad file is reported instead of quietly
  // falling back to it.
  EXPECT_EQ(readSetting("ORVEX_TEST_SETTING").status, SettingStatus::kFileError);
}

// A count is a whole number in its range or it is refused, naming the
// setting; only an unset one keeps the default.
TEST_F(SettingsTest, CountIsAWholeNumberInItsRangeOrRefused) {
  constexpr long kMax = 500;
  constexpr long kDefault = 7;
  struct Row {
    const char* name;
    const char* value;  // nullptr: unset
    bool ok;
    long expected;
  };
  // The last value is 2^64 + 1, which a 64-bit conversion that ignores overflow would turn into 1,
  // a number inside the range.
  const Row rows[] = {
      {"unset keeps the default", nullptr, true, kDefault},
      {"one", "1", true, 1},
      {"the largest", "500", true, 500},
      {"leading zeros", "0010", true, 10},
      {"zero", "0", false, kDefault},
      {"above the largest", "501", false, kDefault},
      {"negative", "-1", false, kDefault},
      {"a plus sign", "+5", false, kDefault},
      {"empty counts as unset", "", true, kDefault},
      {"a suffix", "10x", false, kDefault},
      {"a unit", "10ms", false, kDefault},
      {"a fraction", "1.5", false, kDefault},
      {"a leading space", " 5", false, kDefault},
      {"a trailing space", "5 ", false, kDefault},
      {"words", "ten", false, kDefault},
      {"hexadecimal", "0x10", false, kDefault},
      {"beyond a long", "99999999999999999999999", false, kDefault},
      {"wraps to a small number", "18446744073709551617", false, kDefault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value != nullptr) {
      setenv("ORVEX_TEST_SETTING", row.value, 1);
    } else {
      unsetenv("ORVEX_TEST_SETTING");
    }
    // Starts from the default again in every row, so a refused value can be seen to leave target
    // alone and an unset one to keep what the caller put there.
    long target = kDefault;
    std::string error;
    EXPECT_EQ(readCountSetting("ORVEX_TEST_SETTING", kMax, target, error), row.ok);
    EXPECT_EQ(target, row.expected);
    EXPECT_EQ(error, row.ok ? "" : "ORVEX_TEST_SETTING must be a whole number from 1 to 500");
  }
}

TEST_F(SettingsTest, CountFromAFileIsCheckedTheSameAndAnUnreadableFileIsNamed) {
  long target = 7;
  std::string error;
  setenv("ORVEX_TEST_SETTING_FILE", writeFile("42\n").c_str(), 1);
  EXPECT_TRUE(readCountSetting("ORVEX_TEST_SETTING", 100, target, error));
  EXPECT_EQ(target, 42);
  setenv("ORVEX_TEST_SETTING_FILE", writeFile("42x\n").c_str(), 1);
  EXPECT_FALSE(readCountSetting("ORVEX_TEST_SETTING", 100, target, error));
  EXPECT_EQ(target, 42);
  EXPECT_EQ(error, "ORVEX_TEST_SETTING must be a whole number from 1 to 100");
  setenv("ORVEX_TEST_SETTING_FILE", "/nonexistent/orvex/setting", 1);
  EXPECT_FALSE(readCountSetting("ORVEX_TEST_SETTING", 100, target, error));
  EXPECT_EQ(error, "ORVEX_TEST_SETTING_FILE cannot be read");
}

}  // namespace
}  // namespace orvex
