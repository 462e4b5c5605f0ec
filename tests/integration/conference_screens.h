// The screens of quiet clients in a conference, for the tests that drive
// them through one server or the nodes of a cluster.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/integration/quiet_client.h"

namespace orvex::testing {

using Person = QuietClient;
using Env = std::vector<std::pair<std::string, std::string>>;

inline const std::string kListEnd = "Select the client to begin connection\r\n";

// start: a quiet client with no pins from an earlier test.
void start(Person& u, const std::string& name, int port, const Env& extra = {});
// showList: the user asks for the list; once it is drawn.
void showList(Person& u);
// codes: every conference code line on a screen, in order, as (code, members).
std::vector<std::pair<std::string, int>> codes(const Person& u);
// settledCode: the last code once the screen shows one for k members.
std::string settledCode(const Person& u, int k);
// linesReachEveryoneOnce: each of people types "hello from <name>"; each
// line shows once at every other, under its sender's verified name.
void linesReachEveryoneOnce(const std::vector<Person*>& people);

}  // namespace orvex::testing
