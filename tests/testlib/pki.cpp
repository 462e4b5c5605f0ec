/*
 * Runs the project's PKI shell scripts and hands tests the paths and secrets that result. The
 * constructor sets up the directory the other methods work in. Methods that issue something hold
 * lock_, look in made_ and run the script only on a miss, so a failed run returns an empty string
 * and the next call tries again. Revocation and CRLs take the same lock.
 */
#include "tests/testlib/pki.h"

#include <cstdio>
#include <cstdlib>

namespace orvex::testing {

namespace {
std::string firstLine(const std::string& path) {
  std::string s = readFile(path);
  const auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}
}  // namespace

// A quote inside closes the word, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'; empty text gives ''.
std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

Pki::Pki() : dir_("orvex-pki") {
  if (dir_.path().empty() || !run("init " + dir_.path())) {
    std::fprintf(stderr, "Pki: make-pki.sh init failed\n");
    std::abort();
  }
}

Pki& Pki::shared() {
  // Made on first use; its directory goes when the process ends.
  static Pki pki;
  return pki;
}

bool Pki::run(const std::string& args) const {
  // args goes in unquoted for the shell to split, so a value with spaces or quotes must come
  // through shellWord.
  const std::string cmd =
      std::string("bash '") + ORVEX_SOURCE_DIR + "/scripts/make-pki.sh' " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool Pki::orvexPki(const std::string& args, std::string* output) {
  TempDir scratch("orvex-pki-out");
  const std::string log = scratch.file("out.txt");
  const std::string cmd =
      std::string("bash '") + ORVEX_SOURCE_DIR + "/scripts/orvex-pki' " + args + " >'" + log + "' 2>&1 </dev/null";
  const bool ok = std::system(cmd.c_str()) == 0;
  // Read before scratch goes out of scope and takes the log with it; a failed run's output is
  // handed over too.
  if (output != nullptr) *output = readFile(log);
  return ok;
}

bool Pki::revoke(const std::string& name) {
  // The CA database takes one change at a time.
  std::lock_guard<std::mutex> g(lock_);
  return orvexPki("revoke '" + caDir() + "' '" + name + "'");
}

bool Pki::makeCrl(const std::string& out, const std::string& options) {
  std::lock_guard<std::mutex> g(lock_);
  return orvexPki("crl '" + caDir() + "' --out '" + out + "' " + options);
}

std::string Pki::serverPassphrase() const { return firstLine(serverPassphraseFile()); }
std::string Pki::clientPassphrase() const { return firstLine(clientPassphraseFile()); }
std::string Pki::sharedKey() const { return firstLine(sharedKeyFile()); }

std::string Pki::client(const std::string& name, const std::string& options) {
  std::lock_guard<std::mutex> g(lock_);
  // The options are not part of the key: a second call for the same name returns the first
  // directory, whatever options it gives.
  const std::string key = "client:" + name;
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  const std::string out = dir() + "/clients/" + name;
  if (!run("client " + dir() + " " + name + " " + options)) return {};
  made_[key] = out;
  return out;
}

std::string Pki::otherServer() {
  std::lock_guard<std::mutex> g(lock_);
  const std::string out = dir() + "/other-server";
  if (made_.count("other-server") == 0) {
    if (!run("server " + dir() + " " + out)) return {};
    made_["other-server"] = out;
  }
  return out;
}

std::string Pki::issuedServer(const std::string& label, const std::string& options) {
  std::lock_guard<std::mutex> g(lock_);
  // The prefix keeps a label apart from a client of the same name in made_.
  const std::string key = "issued:" + label;
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  const std::string out = dir() + "/issued/" + label;
  if (!run("server " + dir() + " " + out + " " + options)) return {};
  made_[key] = out;
  return out;
}

std::string Pki::otherCa() {
  std::lock_guard<std::mutex> g(lock_);
  const std::string out = dir() + "/other-ca";
  if (made_.count("other-ca") == 0) {
    if (!run("ca " + out)) return {};
    made_["other-ca"] = out;
  }
  return out;
}

}  // namespace orvex::testing
