// The settings file's lines, and the status table's escaping of the names
// that certificates carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "server/config/config_file.h"
#include "server/ops/status_report.h"

namespace orvex {
namespace {

// The texts are parsed under the file name "f", so a refused row expects "f:", the number of the
// line at fault and the reason. Skipped lines still count: the bad name in "another program's
// name" comes after one comment and is reported as f:2.
TEST(ConfigText, EachLineFormAndItsVerdict) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    ConfigEntries entries;
    const char* error;
  };
  const Row rows[] = {
      {"plain", "ORVEX_TRACE=off\n", true, {{"ORVEX_TRACE", "off"}}, ""},
      {"comments and blanks", "# a\n; b\n\n   \nORVEX_A=1", true, {{"ORVEX_A", "1"}}, ""},
      {"spaces around", "  ORVEX_A =  x y  \n", true, {{"ORVEX_A", "x y"}}, ""},
      {"double quotes", "ORVEX_A=\"/etc/a b\"\n", true, {{"ORVEX_A", "/etc/a b"}}, ""},
      {"single quotes", "ORVEX_A='x'\n", true, {{"ORVEX_A", "x"}}, ""},
      {"empty value", "ORVEX_A=\n", true, {{"ORVEX_A", ""}}, ""},
      {"an equals sign in the value", "ORVEX_A=a=b\n", true, {{"ORVEX_A", "a=b"}}, ""},
      {"CR LF", "ORVEX_A=1\r\n", true, {{"ORVEX_A", "1"}}, ""},
      {"no equals sign", "ORVEX_A 1\n", false, {}, "f:1: not NAME=value"},
      {"another program's name", "# x\nPATH=/bin\n", false, {}, "f:2: not an ORVEX_ setting name"},
      {"lower case", "orvex_a=1\n", false, {}, "f:1: not an ORVEX_ setting name"},
      {"the prefix alone", "ORVEX_=1\n", false, {}, "f:1: not an ORVEX_ setting name"},
      {"open quote", "ORVEX_A=\"x\n", false, {}, "f:1: the quote around the value of ORVEX_A is not closed"},
      {"mismatched quotes", "ORVEX_A=\"x'\n", false, {}, "f:1: the quote around the value of ORVEX_A is not closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigEntries got;
    std::string error;
    EXPECT_EQ(parseConfigText(row.text, "f", got, error), row.ok);
    // A taken text is judged by its entries and a refused one by its message, so what got holds
    // after a refusal is left open.
    if (row.ok) {
      EXPECT_EQ(got, row.entries);
    } else {
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(ConfigText, TheEnvironmentWinsAsNameOrNameFile) {
  char path[] = "/tmp/orvex-config-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Four cases in one file: T1 is unset in the environment, T2 is set there, T3 is set there while
  // the file gives its NAME_FILE, and T4 is given in both forms by the file alone.
  const std::string text = "ORVEX_T1=file\nORVEX_T2=file\nORVEX_T3_FILE=/file\nORVEX_T4=file\nORVEX_T4_FILE=/file\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  setenv("ORVEX_T2", "env", 1);
  setenv("ORVEX_T3", "env", 1);  // NAME in the environment hides the file's NAME_FILE
  // Values inherited from the shell that runs the test would win over the file and fail the
  // expectations below.
  unsetenv("ORVEX_T1");
  unsetenv("ORVEX_T4");
  unsetenv("ORVEX_T4_FILE");
  std::string error;
  ASSERT_TRUE(applyConfigFile(path, error)) << error;
  unlink(path);
  EXPECT_STREQ(std::getenv("ORVEX_T1"), "file");
  EXPECT_STREQ(std::getenv("ORVEX_T2"), "env");
  EXPECT_EQ(std::getenv("ORVEX_T3_FILE"), nullptr);
  // Both of the file's lines for one setting are taken together.
  EXPECT_STREQ(std::getenv("ORVEX_T4"), "file");
  EXPECT_STREQ(std::getenv("ORVEX_T4_FILE"), "/file");
  // The environment belongs to the whole process, so whatever stays set here would be seen by
  // later tests.
  for (const char* n : {"ORVEX_T1", "ORVEX_T2", "ORVEX_T3", "ORVEX_T4", "ORVEX_T4_FILE"}) unsetenv(n);
}

TEST(StatusTable, NamesAreEscapedAndCallsNameThePeer) {
  // The last field is the time shown for the call: 1700000000 is 2023-11-14 22:13:20 UTC, so
  // alice's 1700000100, a hundred seconds later, must read 22:15:00.
  const std::vector<StatusEntry> entries = {
      {1, "alice", "0A", 1700000000, 2, 1700000100},
      {2, "bo\x1b[2Jb\n", "0B", 1700000001, 1, 1700000100},
      {0, "carol", "0C", 1700000002, 0, 0},
      {3, std::string(100, 'x'), "0D", 1700000003, 0, 0},
  };
  const std::string text = formatStatus("Listening", entries);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("b\n"), std::string::npos) << text;  // the name's newline is shown, not kept
  EXPECT_NE(text.find("with 2 (bo"), std::string::npos) << text;
  EXPECT_NE(text.find("with 1 (alice) since 2023-11-14 22:15:00 UTC"), std::string::npos) << text;
  EXPECT_NE(text.find("\n-   carol "), std::string::npos) << text;  // no id before it registers
  EXPECT_NE(text.find("(not registered)"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(65, 'x')), std::string::npos) << text;  // cut to 64 bytes
  // rfind from position 0 can match at the very start alone, so this checks that the title opens
  // the text and the header row follows it.
  EXPECT_EQ(text.rfind("Listening\nID", 0), 0u) << text;
}

}  // namespace
}  // namespace orvex
