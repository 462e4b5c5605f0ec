#include "tests/testlib/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/testlib/free_port.h"
#include "tests/testlib/pki.h"

extern char** environ;

namespace orvex::testing {

ServerOptions oneCertificateForMany(ServerOptions options) {
  options.env.emplace_back("ORVEX_MAX_PER_CERTIFICATE", "99");
  return options;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)), dir_("orvex-server") {
  Pki& pki = Pki::shared();
  copyFile(options_.certFile.empty() ? pki.serverCert() : options_.certFile, dir_.file("server.crt"));
  copyFile(options_.keyFile.empty() ? pki.serverKey() : options_.keyFile, dir_.file("serverkey.pem"));
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::spawn() {
  Pki& pki = Pki::shared();
  const std::string pass = options_.overridePassphrase ? options_.passphraseValue : pki.serverPassphrase();
  // The environment: ours without any pass-phrase setting, then the chosen one.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("ORVEX_SERVER_PASSPHRASE", 0) == 0) continue;
    if (kv.rfind("ORVEX_MAX_CONNECTIONS=", 0) == 0) continue;
    if (kv.rfind("ORVEX_HANDSHAKE_TIMEOUT_MS=", 0) == 0) continue;
    env.push_back(kv);
  }
  if (options_.passphrase == ServerOptions::Passphrase::kEnv) {
    env.push_back("ORVEX_SERVER_PASSPHRASE=" + pass);
  } else if (options_.passphrase == ServerOptions::Passphrase::kFile) {
    const std::string f = dir_.file("passphrase.txt");
    writeFile(f, pass + "\n");
    env.push_back("ORVEX_SERVER_PASSPHRASE_FILE=" + f);
  }
  for (const auto& kv : options_.env) env.push_back(kv.first + "=" + kv.second);

  std::vector<std::string> args{std::string(ORVEX_BIN_DIR) + "/server"};
  if (options_.useArgs) {
    args.insert(args.end(), options_.args.begin(), options_.args.end());
  } else {
    args.push_back(std::to_string(port_));
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir_.file("stdout.txt");
  const std::string err = dir_.file("stderr.txt");
  const std::string& wd = dir_.path();

  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || chdir(wd.c_str()) != 0) _exit(127);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // The server must not outlive a test process that dies by a signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Aborts are expected in some tests: no core files.
    struct rlimit noCore {
      0, 0
    };
    setrlimit(RLIMIT_CORE, &noCore);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  checkedReports_ = false;
  return true;
}

bool ServerProcess::launch() {
  if (!options_.useArgs) port_ = freePort();
  return spawn();
}

bool ServerProcess::start(int timeoutMs) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!launch()) return false;
    if (options_.useArgs) {
      // The port the first argument names, as the server reads it.
      port_ =
          options_.args.empty() ? 5000 : static_cast<int>(std::strtol(options_.args[0].c_str(), nullptr, 10) & 0xffff);
      if (port_ == 0) return running();
      return waitUntil([&] { return !running() || isListeningIn(pid_, port_); }, timeoutMs) && running();
    }
    // Its own socket: another test's server may listen on the same port (both
    // picked it at once); this one then fails to bind and exits, and a test
    // that took the port for this server's would talk to the other one.
    const bool up = waitUntil([&] { return !running() || isListeningIn(pid_, port_); }, timeoutMs);
    if (up && running()) return true;
    if (running()) return false;  // timed out
    // Exited: another process may have taken the port between freePort and bind.
    if (stderrText().find("can't bind port") == std::string::npos) return false;
  }
  return false;
}

bool ServerProcess::running() {
  if (reaped_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

bool ServerProcess::waitExit(int timeoutMs, int* status) {
  const bool done = waitUntil([&] { return !running(); }, timeoutMs);
  if (done && status != nullptr) *status = status_;
  return done;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(pid_, SIGTERM);
    if (!waitExit(5000, nullptr)) {
      kill(pid_, SIGKILL);
      waitExit(5000, nullptr);
    }
  }
  // A sanitizer build of the server reports on its standard error; any
  // report fails the test that ran it.
  if (!checkedReports_) {
    checkedReports_ = true;
    const std::string err = stderrText();
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the server:\n" << err;
    }
  }
}

std::string ServerProcess::diagnostics() const {
  // The ends of long files: what happened last is what explains a failure.
  const auto tail = [](const std::string& text, std::size_t n) {
    return text.size() <= n ? text : "[...]" + text.substr(text.size() - n);
  };
  std::string s = "server pid " + std::to_string(pid_) + " on port " + std::to_string(port_) + ": ";
  // Only looks: WNOWAIT leaves an ended process to be reaped by running(),
  // so that test threads may call this at once.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  const bool looked = pid_ > 0 && !reaped_ && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (pid_ <= 0) {
    s += "not started";
  } else if (looked && info.si_pid == 0) {
    s += "running; ";
    s += isListeningIn(pid_, port_) ? "its own socket listens on the port"
         : isListening(port_)       ? "ANOTHER process's socket listens on the port"
                                    : "nothing listens on the port";
  } else if (looked) {
    s += (info.si_code == CLD_EXITED ? "exited with status " : "ended by signal ") + std::to_string(info.si_status);
  } else if (WIFEXITED(status_)) {
    s += "exited with status " + std::to_string(WEXITSTATUS(status_));
  } else if (WIFSIGNALED(status_)) {
    s += "ended by signal " + std::to_string(WTERMSIG(status_));
  }
  s += "\n--- server stderr ---\n" + tail(stderrText(), 4000);
  s += "\n--- server Log.txt ---\n" + tail(logText(), 4000) + "\n---";
  return s;
}

bool ServerProcess::waitForLog(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return logText().find(text) != std::string::npos; }, timeoutMs);
}

bool ServerProcess::waitForStdout(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return stdoutText().find(text) != std::string::npos; }, timeoutMs);
}

namespace {
int countEntries(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}
}  // namespace

int ServerProcess::threadCount() const { return countEntries("/proc/" + std::to_string(pid_) + "/task"); }
int ServerProcess::fdCount() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }

}  // namespace orvex::testing
