#include "client/net/probe.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "protocol/settings.h"
#include "protocol/tls_ptr.h"

namespace orvex {

namespace {

// Capture: while it lives, standard output (where the client also logs)
// goes to a temporary file, so the probe reports in its own words only.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    savedStdout_.reset(dup(STDOUT_FILENO));
    if (file_ && savedStdout_.valid()) dup2(fileno(file_.get()), STDOUT_FILENO);
  }
  ~Capture() { restore(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    std::fflush(stdout);
    if (savedStdout_.valid()) {
      dup2(savedStdout_.get(), STDOUT_FILENO);
      savedStdout_.reset();
    }
  }

  // reasons: the captured lines that report a failure.
  std::string reasons() {
    std::string out;
    if (!file_) return out;
    std::fflush(file_.get());
    std::rewind(file_.get());
    char line[2048];
    while (std::fgets(line, sizeof line, file_.get()) != nullptr) {
      if (std::strstr(line, "error") != nullptr || std::strstr(line, "FAILED") != nullptr ||
          std::strstr(line, "Failed") != nullptr || std::strstr(line, "failed") != nullptr ||
          std::strstr(line, "does not match") != nullptr || std::strstr(line, "No certificates") != nullptr) {
        out += "  ";
        out += line;
        if (out.back() != '\n') out += '\n';
      }
    }
    return out;
  }

 private:
  FilePtr file_;
  UniqueFd savedStdout_;
  bool restored_ = false;
};

constexpr char kGreetingFailed[] =
    "the greeting: the server closed the connection without an answer "
    "(a refused client certificate is reported this way; see the server's log)";

}  // namespace

int runProbe(Client& client, std::string& passphrase) {
  const char* failed = nullptr;
  std::string reasons;
  bool established = false;
  {
    Capture capture;
    int len = 0;
    if (client.initSSL() != Client::kOk) {
      failed = "TLS set-up (the CA file of ORVEX_CA_FILE)";
    } else {
      client.setpassword(passphrase.c_str());
      wipeString(passphrase);
      if (client.loadCertificates() != Client::kOk) {
        failed = "client.crt and clientkey.pem (with ORVEX_CLIENT_PASSPHRASE)";
      } else {
        switch (client.connectToServer(&len)) {
          case Client::ConnectStep::kConnection:
            failed = "the connection to the server";
            break;
          case Client::ConnectStep::kHandshake:
            failed = "the TLS handshake (the server's certificate, or this client's refused)";
            break;
          case Client::ConnectStep::kGreeting:
            failed = kGreetingFailed;
            break;
          case Client::ConnectStep::kConnected:
          default:
            established = true;
            if (len <= 0) failed = kGreetingFailed;
            break;
        }
      }
      // The closing record, as a client that ends does; nothing to wait
      // for on a connection whose handshake failed.
      int ignored = 0;
      if (established) static_cast<void>(client.stopSSL(nullptr, &ignored));
    }
    wipeString(passphrase);
    if (failed != nullptr) reasons = capture.reasons();
  }
  if (failed != nullptr) {
    // Every server tried, when none would do.
    const std::string where = established ? client.serverAddress() : client.serverListText();
    std::fprintf(stderr, "client: probe of %s failed: %s\n%s", where.c_str(), failed, reasons.c_str());
    // A certificate the server refuses is a matter of permission, as for
    // the client itself, not of the server being away.
    const StartFailure& cause = client.startFailure();
    if (cause.kind == StartFailure::Kind::kRejected) {
      std::fprintf(stderr, "client: %s\n", cause.reason.c_str());
      return kExitNoPermission;
    }
    return kExitUnavailable;
  }
  std::printf("client: probe of %s OK: TLS handshake and greeting answered\n", client.serverAddress().c_str());
  return 0;
}

}  // namespace orvex
