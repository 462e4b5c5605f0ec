#include "tests/integration/client_e2e.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "protocol/packet.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {

std::unique_ptr<PtyProcess> startClientProcess(const std::string& name, int port) {
  Pki& pki = Pki::shared();
  const std::string dir = pki.client(name);
  if (dir.empty()) return nullptr;
  ChildCommand command{ORVEX_BIN_DIR "/client", dir,
                 {{"ORVEX_CLIENT_PASSPHRASE_FILE", pki.clientPassphraseFile()},
                  {"ORVEX_SHARED_KEY_FILE", pki.sharedKeyFile()},
                  {"ORVEX_CA_FILE", "ca.crt"},
                  {"ORVEX_SERVER_HOST", "127.0.0.1"},
                  {"ORVEX_SERVER_PORT", std::to_string(port)}}};
  auto p = std::make_unique<PtyProcess>();
  if (!p->start(command)) return nullptr;
  return p;
}

int32_t registeredId(const PtyProcess& p) {
  static const std::regex re("wih client ID = ([0-9]+)");
  const std::string out = p.output();
  std::smatch m;
  if (!std::regex_search(out, m, re)) return 0;
  return static_cast<int32_t>(std::strtol(m[1].str().c_str(), nullptr, 10));
}

bool atMenu(const PtyProcess& p, std::size_t times) {
  return p.waitFor("1. List Active Users\r\n\r\n", 30000, times);
}

bool atUserList(const PtyProcess& p) { return p.waitFor("Beginning of select call", 30000); }

std::vector<RelayedData> relayedData(const std::string& serverStdout) {
  std::vector<RelayedData> all;
  const std::string heading = "Data: Reply message:1024:";
  for (std::size_t at = serverStdout.find(heading); at != std::string::npos;
       at = serverStdout.find(heading, at + 1)) {
    std::istringstream in(serverStdout.substr(at + heading.size(), 100 * 9 + 16));
    std::vector<uint8_t> bytes;
    std::string token;
    while (bytes.size() < 100 && in >> token) {
      bytes.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16) & 0xff));
    }
    if (bytes.size() < 100 || bytes[0] != DATA) continue;
    RelayedData d;
    d.src = loadBe32(&bytes[4]);
    d.dest = loadBe32(&bytes[8]);
    d.length = bytes[12] | (bytes[13] << 8);
    d.payload.assign(bytes.begin() + 16, bytes.end());
    all.push_back(d);
  }
  return all;
}

std::string hexDump(const std::string& text) {
  std::string out;
  char b[4];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

}  // namespace orvex::testing
