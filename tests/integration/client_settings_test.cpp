// The settings of the client program: each one that cannot be used ends the
// real binary before it connects, with one line that names the setting and
// never shows a secret, and exit status 78.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/client/child_process.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/secret_scan.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// Each row runs the client program with one unusable setting.
struct SettingsRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // besides a valid pass phrase
  const char* named;                                     // the setting the line must name
  std::string secret;                                    // must never be printed
  std::string cwd = "";                                  // empty: the client's own directory
};

TEST(ClientSettingsTest, UnusableSettingEndsWithOneLineAndStatusSeventyEight) {
  Pki& pki = Pki::shared();
  const std::string dir = pki.client("alice");
  ASSERT_FALSE(dir.empty());
  TempDir tmp;
  const std::string badKeyFile = tmp.file("bad_key");
  const std::string badKey = "0123456789abcdef0123456789abcdeZ";
  ASSERT_TRUE(writeFile(badKeyFile, badKey + "\n"));
  const std::string goodKey = pki.sharedKey();
  // A working directory where the log of ORVEX_TRACE=off cannot be made.
  TempDir noLog;
  for (const char* f : {"client.crt", "clientkey.pem", "ca.crt"}) {
    ASSERT_TRUE(copyFile(dir + "/" + f, noLog.file(f)));
  }
  ASSERT_EQ(mkdir(noLog.file("client.log").c_str(), 0700), 0);

  const std::vector<SettingsRow> rows = {
      {"e2e not a mode", {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_E2E", "maybe"}}, "ORVEX_E2E", goodKey},
      {"e2e file unreadable",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_E2E_FILE", tmp.file("none")}},
       "ORVEX_E2E_FILE",
       goodKey},

      {"not hex", {{"ORVEX_SHARED_KEY", badKey}}, "ORVEX_SHARED_KEY", badKey},
      {"too short", {{"ORVEX_SHARED_KEY", "abcd1234"}}, "ORVEX_SHARED_KEY", "abcd1234"},
      {"too long", {{"ORVEX_SHARED_KEY", goodKey + "00"}}, "ORVEX_SHARED_KEY", goodKey},
      {"empty", {{"ORVEX_SHARED_KEY", ""}}, "ORVEX_SHARED_KEY", ""},
      {"file unreadable", {{"ORVEX_SHARED_KEY_FILE", tmp.file("none")}}, "ORVEX_SHARED_KEY_FILE", ""},
      // The file wins over the variable, even when only the variable is good.
      {"file malformed",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SHARED_KEY_FILE", badKeyFile}},
       "ORVEX_SHARED_KEY",
       badKey},
      // Longer than any DNS name; a name like chat.example.org is fine.
      {"host too long",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_HOST", std::string(256, 'h')}},
       "ORVEX_SERVER_HOST",
       goodKey},
      {"port not a number",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_SERVER_PORT", "50x0"}},
       "ORVEX_SERVER_PORT",
       goodKey},
      {"trace unknown",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_TRACE", "verbose"}},
       "ORVEX_TRACE must be packets or off",
       goodKey},
      {"log cannot be made",
       {{"ORVEX_SHARED_KEY", goodKey}, {"ORVEX_TRACE", "off"}},
       "client.log",
       goodKey,
       noLog.path()},
  };
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.name);
    ChildCommand command{ORVEX_BIN_DIR "/client", row.cwd.empty() ? dir : row.cwd, row.env};
    command.env.emplace_back("ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile());
    const ChildResult r = runToEnd(command);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.out, "");  // nothing started, nothing connected
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_NE(r.err.find(row.named), std::string::npos) << r.err;
    expectNoSecrets({{"the client's stderr", r.err}}, {row.secret});
  }
}

}  // namespace
}  // namespace orvex::testing
