// Helpers of the deployment tests: the programs run to their end with
// arguments, a call between two test clients, reloads by SIGHUP, a fake
// service-manager socket, and a reader of the Prometheus text format.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/tls_ptr.h"
#include "tests/client/child_process.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// serverBinary / clientBinary: the programs under test.
std::string serverBinary();
std::string clientBinary();

// runProgram: the program with args in cwd with env (no other ORVEX_
// setting), to its end.
ChildResult runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                       const Env& env);

// snapshot: every file in dir with its contents (to show that nothing was
// written).
std::map<std::string, std::string> snapshot(const std::string& dir);

// registered: a connected, greeted and registered test client of PKI client
// name; id gets its id. Null on failure (the test has failed then).
std::unique_ptr<TlsTestClient> registered(int port, const std::string& name, int32_t* id);

// Call: two registered clients with a call between them, set up through the
// server (caller asks, callee accepts).
struct Call {
  std::unique_ptr<TlsTestClient> caller, callee;
  int32_t callerId = 0, calleeId = 0;
};
bool setUpCall(int port, const std::string& callerName, const std::string& calleeName, Call& call);
// relays: DATA from one end arrives unchanged at the other, both ways.
bool relays(Call& call);

// reload: SIGHUP to the server; waits for the outcome line number `nth`
// ("Reload: the new..." or "Reload failed") in its log. True on success.
bool reload(ServerProcess& srv, int nth);
// countOf: occurrences of needle in text.
int countOf(const std::string& text, const std::string& needle);

// NotifySocket: a datagram socket standing in for the service manager's
// ($NOTIFY_SOCKET); collects the messages the server sends.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& path() const { return path_; }
  // next: the next message within timeoutMs (empty on time-out).
  std::string next(int timeoutMs = 10000);

 private:
  std::string path_;
  UniqueFd fd_;
};

// PromSample: one sample of the text format.
struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};
// parsePrometheus: the samples of a text-format exposition; each violation
// of the format (names, HELP/TYPE, label syntax, values, counters without
// _total, duplicate series) is added to errors.
std::vector<PromSample> parsePrometheus(const std::string& text, std::map<std::string, std::string>& types,
                                        std::vector<std::string>& errors);
// promValue: the value of name with the labels (one "k=v" or empty); -1 if absent.
double promValue(const std::vector<PromSample>& samples, const std::string& name, const std::string& label = "");

}  // namespace orvex::testing
