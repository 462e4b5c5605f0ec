/*
 * Looks for each secret as a plain substring of each text. A hit is a non-fatal failure, so one
 * run reports every leak it finds.
 */
#include "tests/testlib/secret_scan.h"

#include <gtest/gtest.h>

#include "tests/testlib/pki.h"

namespace orvex::testing {

void expectNoSecrets(const NamedTexts& texts, const std::vector<std::string>& extra) {
  Pki& pki = Pki::shared();
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"server pass phrase", pki.serverPassphrase()},
      {"client pass phrase", pki.clientPassphrase()},
      {"shared key", pki.sharedKey()},
  };
  for (const std::string& e : extra) {
    // An empty string is found at position 0 of any text and would fail every scan.
    if (!e.empty()) secrets.emplace_back("secret handed to the test", e);
  }
  for (const auto& [what, secret] : secrets) {
    // For the same reason an empty PKI secret, such as one from an empty file, ends the check with
    // a failure.
    ASSERT_FALSE(secret.empty()) << what;
    for (const auto& [where, text] : texts) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the " << what << " is in " << where;
    }
  }
}

void expectNoSecrets(ServerProcess& srv, const std::vector<std::string>& extra) {
  expectNoSecrets({{"the server's stdout", srv.stdoutText()},
                   {"the server's stderr", srv.stderrText()},
                   {"the server's Log.txt", srv.logText()}},
                  extra);
}

}  // namespace orvex::testing
