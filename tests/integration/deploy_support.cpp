/*
 * Drives the server and client programs from outside and reads back what they leave: exit results,
 * files, log lines, socket messages and metrics text. registered() supplies the clients that
 * setUpCall() joins in a call; relays() dereferences both, so setUpCall() must have succeeded
 * first. reload() polls the server's log, since a signal brings no answer. parsePrometheus()
 * yields the samples that promValue() searches.
 */
#include "tests/integration/deploy_support.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "protocol/packet.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

std::string serverBinary() { return std::string(ORVEX_BIN_DIR) + "/server"; }
std::string clientBinary() { return std::string(ORVEX_BIN_DIR) + "/client"; }

ChildResult runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                       const Env& env) {
  ChildCommand c;
  c.path = path;
  c.cwd = cwd;
  c.env = env;
  c.args = args;
  return runToEnd(c, 30000);
}

// Reads one level only, dot files included. A directory that can't be opened gives the same empty
// map as an empty one.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out[name] = readFile(dir + "/" + name);
  }
  closedir(d);
  return out;
}

// Greeting must succeed before registration is tried, and 0 stands for failure of either. *id is
// written only on success. ADD_FAILURE marks the test failed yet lets this function return null.
std::unique_ptr<TlsTestClient> registered(int port, const std::string& name, int32_t* id) {
  auto c = std::make_unique<TlsTestClient>(TlsTestClient::forClient(name));
  if (!c->connect(port)) {
    ADD_FAILURE() << name << ": " << c->error();
    return nullptr;
  }
  const int32_t got = c->greet() ? c->registerClient() : 0;
  if (got == 0) {
    ADD_FAILURE() << name << ": not registered";
    return nullptr;
  }
  if (id != nullptr) *id = got;
  return c;
}

// The caller's CALL must reach the callee as CALL_REQUEST; the callee answers with that type, the
// ids swapped and status 1, which the caller must read as CALL with status 1.
bool setUpCall(int port, const std::string& callerName, const std::string& calleeName, Call& call) {
  call.caller = registered(port, callerName, &call.callerId);
  call.callee = registered(port, calleeName, &call.calleeId);
  if (!call.caller || !call.callee) return false;
  if (!call.caller->send(TlsTestClient::packet(CALL, call.callerId, call.calleeId))) return false;
  Packet q;
  if (!call.callee->readPacket(q) || q.type != CALL_REQUEST) return false;
  Packet answer = TlsTestClient::packet(CALL_REQUEST, call.calleeId, call.callerId);
  answer.status = 1;
  if (!call.callee->send(answer)) return false;
  Packet a;
  return call.caller->readPacket(a) && a.type == CALL && a.status == 1;
}

namespace {
bool relayOne(TlsTestClient& from, int32_t fromId, TlsTestClient& to, int32_t toId, const std::string& text) {
  if (!from.send(TlsTestClient::packet(DATA, fromId, toId, text))) return false;
  Packet p;
  // The payload is compared as a C string, so text must not contain a zero byte.
  return to.readPacket(p) && p.type == DATA && std::string(reinterpret_cast<const char*>(p.payload)) == text;
}
}  // namespace

bool relays(Call& call) {
  return relayOne(*call.caller, call.callerId, *call.callee, call.calleeId, "there") &&
         relayOne(*call.callee, call.calleeId, *call.caller, call.callerId, "and back");
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Steps past each whole match: "aa" in "aaaa" counts 2, not 3. An empty needle would never
  // advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// nth counts outcome lines since the log began, not since this call: 1 for a server's first
// reload, 2 for its second. Either outcome ends the wait, so a failed reload need not use up the
// time limit.
bool reload(ServerProcess& srv, int nth) {
  if (kill(srv.pid(), SIGHUP) != 0) return false;
  const bool done = waitUntil(
      [&] {
        const std::string log = srv.logText();
        return countOf(log, "Reload: the new TLS configuration is in use") + countOf(log, "Reload failed: ") >= nth;
      },
      15000);
  if (!done) return false;
  return countOf(srv.logText(), "Reload: the new TLS configuration is in use") >= nth;
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  // bind() fails if the path already exists, hence the unlink before it. Without a bound socket,
  // next() returns empty at once instead of waiting.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
}

NotifySocket::~NotifySocket() { ::unlink(path_.c_str()); }

// Each call takes one datagram, cut at 4096 bytes if longer. A time-out, an error and an empty
// message all return empty.
std::string NotifySocket::next(int timeoutMs) {
  if (!fd_.valid()) return {};
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return {};
  char buf[4096];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// types is added to, not cleared, so pass an empty map or known names count as repeats. Malformed
// lines are reported and dropped; a sample breaking a later rule is reported but still returned.
std::vector<PromSample> parsePrometheus(const std::string& text, std::map<std::string, std::string>& types,
                                        std::vector<std::string>& errors) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+");
  static const std::regex kType("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
  // The whole line must match, so a sample with a timestamp after its value is reported as bad.
  static const std::regex kSample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([^}]*)\\})? ([-+]?[0-9.eE+-]+|NaN|[+-]Inf)");
  static const std::regex kLabel("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\]|\\\\.)*)\"");
  std::vector<PromSample> out;
  std::set<std::string> helped, series;
  if (text.empty() || text.back() != '\n') errors.push_back("the text does not end with a newline");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0) {
      if (!std::regex_match(line, m, kHelp))
        errors.push_back("bad HELP: " + line);
      else if (!helped.insert(m[1]).second)
        errors.push_back("second HELP: " + line);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      if (!std::regex_match(line, m, kType)) {
        errors.push_back("bad TYPE: " + line);
        continue;
      }
      if (types.count(m[1]) != 0) errors.push_back("second TYPE: " + line);
      types[m[1]] = m[2];
      continue;
    }
    if (line[0] == '#') continue;
    if (!std::regex_match(line, m, kSample)) {
      errors.push_back("bad sample: " + line);
      continue;
    }
    PromSample s;
    s.name = m[1];
    const std::string labels = m[3];
    // Key for spotting duplicates: x_total{result="success"} becomes x_total{result=success,} and
    // a sample without labels becomes x_total{}.
    std::string canonical = s.name + "{";
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), kLabel); it != std::sregex_iterator(); ++it) {
      s.labels[(*it)[1]] = (*it)[2];
      canonical += (*it)[1].str() + "=" + (*it)[2].str() + ",";
    }
    // With every well-formed label removed, only commas may remain: a="1",b=2 leaves ,b=2 and is
    // reported.
    if (!labels.empty() && std::regex_replace(labels, kLabel, "").find_first_not_of(',') != std::string::npos) {
      errors.push_back("bad labels: " + line);
    }
    char* endp = nullptr;
    s.value = std::strtod(m[4].str().c_str(), &endp);
    if (types.count(s.name) == 0) errors.push_back("sample before its TYPE: " + line);
    if (types[s.name] == "counter" && s.name.size() < 6) errors.push_back("short counter: " + line);
    if (types[s.name] == "counter" && s.name.compare(s.name.size() - 6, 6, "_total") != 0) {
      errors.push_back("counter without _total: " + line);
    }
    if (types[s.name] == "counter" && s.value < 0) errors.push_back("negative counter: " + line);
    if (!series.insert(canonical + "}").second) errors.push_back("duplicate series: " + line);
    out.push_back(std::move(s));
  }
  return out;
}

// "result=accepted" is split at the first '=' into label name and value; other labels on the
// sample are ignored. Without a label, the first sample of that name wins.
double promValue(const std::vector<PromSample>& samples, const std::string& name, const std::string& label) {
  for (const PromSample& s : samples) {
    if (s.name != name) continue;
    if (label.empty()) return s.value;
    const auto eq = label.find('=');
    const auto it = s.labels.find(label.substr(0, eq));
    if (it != s.labels.end() && it->second == label.substr(eq + 1)) return s.value;
  }
  return -1;
}

}  // namespace orvex::testing
