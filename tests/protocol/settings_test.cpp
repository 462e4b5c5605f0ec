/*
 * Checks where readSetting() takes a value from: the file named by the variable with the _FILE
 * suffix if that is set, otherwise the plain variable. A file that cannot be opened is an error,
 * with no fallback to the variable. The environment belongs to the whole process, so the fixture
 * clears both variables after each test.
 */
#include "protocol/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace orvex {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("ORVEX_TEST_SETTING");
    unsetenv("ORVEX_TEST_SETTING_FILE");
  }
  std::string writeFile(const std::string& content) {
    const std::string path = ::testing::TempDir() + "/setting_" +
                             std::to_string(reinterpret_cast<uintptr_t>(this));
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is used.
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(SettingsTest, UnsetGivesUnset) {
  EXPECT_EQ(readSetting("ORVEX_TEST_SETTING").status, SettingStatus::kUnset);
}

TEST_F(SettingsTest, EnvironmentValue) {
  setenv("ORVEX_TEST_SETTING", "abc", 1);
  const Setting s = readSetting("ORVEX_TEST_SETTING");
  EXPECT_EQ(s.status, SettingStatus::kOk);
  EXPECT_EQ(s.value, "abc");
}

TEST_F(SettingsTest, FileWinsAndOnlyItsFirstLineCounts) {
  setenv("ORVEX_TEST_SETTING", "from-env", 1);
  setenv("ORVEX_TEST_SETTING_FILE", writeFile("from-file\r\nsecond line\n").c_str(), 1);
  const Setting s = readSetting("ORVEX_TEST_SETTING");
  EXPECT_EQ(s.status, SettingStatus::kOk);
  EXPECT_EQ(s.value, "from-file");
}

TEST_F(SettingsTest, UnreadableFileIsAnError) {
  setenv("ORVEX_TEST_SETTING", "from-env", 1);
  setenv("ORVEX_TEST_SETTING_FILE", "/nonexistent/orvex/setting", 1);
  EXPECT_EQ(readSetting("ORVEX_TEST_SETTING").status, SettingStatus::kFileError);
}

}  // namespace
}  // namespace orvex
