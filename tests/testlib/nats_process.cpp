#include "tests/testlib/nats_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testlib/free_port.h"
#include "tests/testlib/server_process.h"

namespace orvex::testing {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string subjectList(const std::vector<std::string>& subjects) {
  std::string out = "[";
  for (std::size_t i = 0; i < subjects.size(); ++i) out += (i == 0 ? "" : ", ") + quoted(subjects[i]);
  return out + "]";
}

}  // namespace

NatsUser nodeUser(const std::string& subjectDn) {
  // What the library's key-value calls publish for the two buckets, as the
  // NATS server reported each missing one as a violation: each bucket's
  // stream made and looked up, its entries read directly, its watcher's
  // consumer made and deleted, the stream found by its subjects; the puts and
  // deletes on the bucket's subjects; a watcher's answers to flow control.
  // Answers to every request, and a watcher's entries, arrive on inboxes.
  std::vector<std::string> publish{"orvex.>", "$JS.API.STREAM.NAMES", "$JS.FC.>"};
  for (const std::string bucket : {"orvex_ids", "orvex_nodes"}) {
    const std::string stream = "KV_" + bucket;
    for (const std::string& api :
         {"STREAM.CREATE." + stream, "STREAM.INFO." + stream, "DIRECT.GET." + stream + ".>",
          "CONSUMER.CREATE." + stream, "CONSUMER.CREATE." + stream + ".>", "CONSUMER.DELETE." + stream + ".*"}) {
      publish.push_back("$JS.API." + api);
    }
    publish.push_back("$KV." + bucket + ".>");
  }
  return NatsUser{subjectDn, publish, {"orvex.>", "_INBOX.>"}};
}

std::string natsConfigText(const NatsSetup& setup, int port, const std::string& storeDir) {
  std::string c;
  if (!setup.serverName.empty()) c += "server_name: " + quoted(setup.serverName) + "\n";
  c += "listen: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  c += "jetstream { store_dir: " + quoted(storeDir) + " }\n";
  const bool tls = !setup.tls.certFile.empty();
  const auto tlsBlock = [&](const std::string& indent, bool map) {
    std::string t = indent + "tls {\n";
    t += indent + "  cert_file: " + quoted(setup.tls.certFile) + "\n";
    t += indent + "  key_file: " + quoted(setup.tls.keyFile) + "\n";
    t += indent + "  ca_file: " + quoted(setup.tls.caFile) + "\n";
    // For clients: a certificate of the CA, whose subject names the user.
    // Routes check each other's certificates without being told.
    if (map) t += indent + "  verify_and_map: true\n";
    return t + indent + "}\n";
  };
  if (tls) c += tlsBlock("", !setup.users.empty());
  if (!setup.users.empty()) {
    c += "authorization {\n  users: [\n";
    for (const NatsUser& u : setup.users) {
      c += "    { user: " + quoted(u.name) + ", permissions: {\n";
      c += "        publish: { allow: " + subjectList(u.publish) + " }\n";
      c += "        subscribe: { allow: " + subjectList(u.subscribe) + " } } }\n";
    }
    c += "  ]\n}\n";
  }
  if (setup.clusterPort != 0) {
    c += "cluster {\n  name: " + quoted(setup.clusterName) + "\n";
    c += "  listen: \"127.0.0.1:" + std::to_string(setup.clusterPort) + "\"\n  routes: [";
    for (std::size_t i = 0; i < setup.routePorts.size(); ++i) {
      c += std::string(i == 0 ? "" : ", ") + "\"nats-route://127.0.0.1:" + std::to_string(setup.routePorts[i]) + "\"";
    }
    c += "]\n";
    if (tls) c += tlsBlock("  ", false);
    c += "}\n";
  }
  return c;
}

NatsProcess::NatsProcess(NatsSetup setup) : setup_(std::move(setup)), dir_("orvex-nats") {}

NatsProcess::~NatsProcess() { stop(); }

std::string NatsProcess::url() const {
  return std::string(setup_.tls.certFile.empty() ? "nats" : "tls") + "://127.0.0.1:" + std::to_string(port_);
}

bool NatsProcess::spawn() {
  const std::string conf = dir_.file("nats.conf");
  if (!writeFile(conf, natsConfigText(setup_, port_, dir_.file("store")))) return false;
  std::vector<std::string> args{ORVEX_NATS_SERVER, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir_.file("nats.log");
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || n < 0) _exit(127);
    dup2(n, 0);
    dup2(o, 1);
    dup2(o, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool NatsProcess::listening() {
  return isListeningIn(pid_, port_) && (setup_.clusterPort == 0 || isListeningIn(pid_, setup_.clusterPort));
}

bool NatsProcess::start(int timeoutMs) {
  if (dir_.path().empty() || running()) return false;
  const bool fixed = setup_.port != 0;
  for (int attempt = 0; attempt < (fixed ? 1 : 5); ++attempt) {
    port_ = fixed ? setup_.port : freePort();
    if (port_ == 0 || !spawn()) return false;
    const bool up = waitUntil([&] { return !running() || listening(); }, timeoutMs);
    if (up && running()) return true;
    if (running()) return false;  // timed out
    // Exited: most likely the port was taken between freePort and bind.
  }
  return false;
}

bool NatsProcess::running() {
  if (reaped_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return r == 0;
}

void NatsProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!waitUntil([&] { return !running(); }, 5000)) kill();
}

void NatsProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  waitUntil([&] { return !running(); }, 5000);
}

std::string NatsProcess::diagnostics() {
  const std::string text = outputText();
  const std::size_t keep = 3000;
  std::string s = "nats-server pid " + std::to_string(pid_) + " on port " + std::to_string(port_) +
                  (running() ? ": running" : ": not running");
  s += "\n--- nats-server output ---\n" + (text.size() <= keep ? text : "[...]" + text.substr(text.size() - keep));
  return s;
}

}  // namespace orvex::testing
