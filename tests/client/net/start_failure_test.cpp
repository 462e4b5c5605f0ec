// The start-up failure when no server of several could be used: one line
// that names each server tried with its own cause, and the exit status
// that a script or a supervisor acts on.
#include "client/net/start_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/net/exit_status.h"

namespace orvex::testing {
namespace {

using Kind = StartFailure::Kind;

const StartFailure kRefusedA{Kind::kUnreachable, "cannot connect to 127.0.0.1:5001: connection refused"};
const StartFailure kRefusedB{Kind::kUnreachable, "cannot connect to 127.0.0.1:5002: connection refused"};
// Causes that do not name their server.
const StartFailure kUntrusted{Kind::kSettings, "the server's certificate is not trusted (ORVEX_CA_FILE)"};
const StartFailure kMisnamed{Kind::kSettings, "the server's certificate is not accepted: mismatch"};
const StartFailure kRejected{Kind::kRejected, "the server rejected this client's certificate client.crt"};

struct NoServerRow {
  const char* name;
  std::vector<ServerAttempt> attempts;
  int status;
};

TEST(NoServerFailureTest, SeveralServersMakeOneLineNamingEachWithItsCause) {
  const std::vector<NoServerRow> rows = {
      {"both refused", {{"127.0.0.1:5001", kRefusedA}, {"127.0.0.1:5002", kRefusedB}}, kExitUnavailable},
      // One node down, one misconfigured: the cluster may answer later.
      {"settings and unreachable", {{"127.0.0.1:5003", kUntrusted}, {"127.0.0.1:5002", kRefusedB}}, kExitUnavailable},
      {"rejected and settings", {{"127.0.0.1:5004", kRejected}, {"127.0.0.1:5005", kMisnamed}}, kExitNoPermission},
      {"settings only", {{"127.0.0.1:5003", kUntrusted}, {"[::1]:5006", kMisnamed}}, kExitConfig},
  };
  for (const NoServerRow& row : rows) {
    SCOPED_TRACE(row.name);
    const StartFailure f = noServerFailure(row.attempts);
    EXPECT_EQ(exitStatusFor(f.kind), row.status);
    EXPECT_EQ(f.reason.find('\n'), std::string::npos) << f.reason;
    EXPECT_NE(f.reason.find("ORVEX_SERVER_HOST"), std::string::npos) << f.reason;
    // Each server named once up front, then its cause, in the order tried;
    // a cause that does not name its server has it in front.
    std::size_t at = f.reason.find(row.attempts[0].server + ", " + row.attempts[1].server + " ");
    EXPECT_NE(at, std::string::npos) << f.reason;
    for (const ServerAttempt& a : row.attempts) {
      const bool named = a.failure.reason.find(a.server) != std::string::npos;
      const std::string cause = named ? a.failure.reason : a.server + ": " + a.failure.reason;
      const std::size_t next = f.reason.find(cause, at + 1);
      ASSERT_NE(next, std::string::npos) << cause << " after " << at << " in " << f.reason;
      at = next;
    }
  }
}

TEST(NoServerFailureTest, OneServerKeepsItsOwnCauseAsItWas) {
  for (const StartFailure& only : {kRefusedA, kUntrusted, kRejected}) {
    SCOPED_TRACE(only.reason);
    const StartFailure f = noServerFailure({{"127.0.0.1:5001", only}});
    EXPECT_EQ(f.kind, only.kind);
    EXPECT_EQ(f.reason, only.reason);
  }
}

}  // namespace
}  // namespace orvex::testing
