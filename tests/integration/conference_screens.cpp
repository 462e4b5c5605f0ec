/*
 * Drives the clients through what their screens show: a step types a line, then waits until the
 * expected text appears in the output. That output is treated as cumulative, so the helpers count
 * a text before acting or take its last occurrence, and old text cannot pass for new.
 */
#include "tests/integration/conference_screens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "client/e2e/known_peers.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

namespace {
constexpr int kWaitMs = 30000;
}  // namespace

void start(Person& u, const std::string& name, int port, const Env& extra) {
  // The result is ignored because a missing file is the usual case.
  std::remove((Pki::shared().client(name) + "/" + kKnownPeersFile).c_str());
  startQuiet(u, name, port, extra);
}

void showList(Person& u) {
  // Counted before typing, or a list drawn earlier would end the wait at once.
  const std::size_t lists = u.count(kListEnd);
  ASSERT_TRUE(u.type("1"));
  ASSERT_TRUE(u.waitFor(kListEnd, lists + 1));
}

std::vector<std::pair<std::string, int>> codes(const Person& u) {
  static const std::regex re("Conference code: ([A-Z2-7]{4}-[A-Z2-7]{4}) \\(([0-9]+) members\\)");
  std::vector<std::pair<std::string, int>> out;
  const std::string text = u.p->output();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
  }
  return out;
}

// The code is empty if the wait times out, so callers must check it.
std::string settledCode(const Person& u, int k) {
  std::string code;
  waitUntil(
      [&] {
        const auto all = codes(u);
        // Only the newest line decides: after 2 members, then 3, k = 2 no longer matches.
        if (all.empty() || all.back().second != k) return false;
        code = all.back().first;
        return true;
      },
      kWaitMs);
  return code;
}

void linesReachEveryoneOnce(const std::vector<Person*>& people) {
  for (Person* v : people) ASSERT_TRUE(v->type("hello from " + v->name));
  for (Person* u : people) {
    for (Person* v : people) {
      if (u == v) continue;
      const std::string line = v->name + ": hello from " + v->name;
      EXPECT_TRUE(u->waitFor(line)) << u->name << " lacks " << line << "\n" << u->shown();
      EXPECT_EQ(u->count(line), 1u);
    }
  }
}

}  // namespace orvex::testing
