// QuietClient: one client program with the quiet screen that people use
// (ORVEX_TRACE=off) under a pseudo-terminal, its id read from its own log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/client/child_process.h"
#include "tests/testlib/terminal_screen.h"

namespace orvex::testing {

struct QuietClient {
  std::string name;
  std::string dir;
  std::unique_ptr<PtyProcess> p;
  int32_t id = 0;

  std::string log() const;
  // screen / shown: the output as a terminal draws it, and its text.
  TerminalScreen screen() const;
  std::string shown() const { return screen().text; }
  bool waitFor(const std::string& text, std::size_t times = 1) const { return p->waitFor(text, 30000, times); }
  std::size_t count(const std::string& text) const { return p->count(text); }
  // type: one line typed, its newline added.
  bool type(const std::string& line) const { return p->type(line + "\n"); }
};

// startQuiet: the client of PKI client `name` at its menu, connected to
// port, with env added; its log of earlier runs removed first.
void startQuiet(QuietClient& u, const std::string& name, int port,
                const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace orvex::testing
