// The secrets check that every test of a program's output ends with: no pass
// phrase and no shared key may ever reach standard output, standard error or
// a log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/testlib/server_process.h"

namespace orvex::testing {

// NamedTexts: texts to scan, each with where it came from ("the server's
// Log.txt"), which a failure names.
using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// expectNoSecrets: none of the PKI's secrets (both pass phrases and the
// shared key) and none of the non-empty extra texts (a wrong pass phrase a
// test handed over, say) appears in any of the texts. A failure says which
// secret and where, never its value.
void expectNoSecrets(const NamedTexts& texts, const std::vector<std::string>& extra = {});

// expectNoSecrets: the same over the server's stdout, stderr and Log.txt.
void expectNoSecrets(ServerProcess& srv, const std::vector<std::string>& extra = {});

}  // namespace orvex::testing
