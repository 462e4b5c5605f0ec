/*
 * Starts a client program with tracing off and waits until its menu is shown and its log holds an
 * id, so tests begin with a registered client.
 */
#include "tests/integration/quiet_client.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/client/client_fixture.h"
#include "tests/integration/client_e2e.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

std::string QuietClient::log() const { return readFile(dir + "/client.log"); }

TerminalScreen QuietClient::screen() const { return renderOnTerminal(p->output()); }

void startQuiet(QuietClient& u, const std::string& name, int port,
                const std::vector<std::pair<std::string, std::string>>& extra) {
  u.name = name;
  u.dir = Pki::shared().client(name);
  ASSERT_FALSE(u.dir.empty());
  // An old log could supply an earlier run's id to the wait below.
  std::remove((u.dir + "/client.log").c_str());
  std::vector<std::pair<std::string, std::string>> env = {{"ORVEX_TRACE", "off"}};
  env.insert(env.end(), extra.begin(), extra.end());
  u.p = startClientProcess(name, port, env);
  ASSERT_TRUE(u.p);
  ASSERT_TRUE(u.p->waitFor("1. List Active Users", 30000));
  // The menu alone doesn't prove registration, so the log is polled too. A failed ASSERT leaves
  // only this function; callers must check for it.
  ASSERT_TRUE(waitUntil([&] { return registeredId(u.log()) != 0; }, 10000));
  u.id = registeredId(u.log());
}

}  // namespace orvex::testing
