/*
 * Builds the identities and the in-memory connection that end-to-end channel tests run on.
 * Certificates come from the shared development PKI or from openssl directly, and are loaded into
 * contexts that are cached for the whole process. A ChannelPair gives one context to each end, and
 * handshake() starts the caller before the callee and passes packets across until a round brings
 * no answer. Each step goes through record(), which keeps a log per end and hands back the packets
 * to be carried.
 */
#include "tests/client/e2e_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

std::string clientDir(const std::string& name, const std::string& options) {
  const std::string dir = Pki::shared().client(name, options);
  EXPECT_FALSE(dir.empty()) << "make-pki.sh client " << name << " " << options;
  return dir;
}

std::shared_ptr<const E2eContext> contextOf(const std::string& dir, const std::string& caFile,
                                            const char* passphrase) {
  // Loading decrypts the key; each identity is loaded once per test process.
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const E2eContext>> loaded;
  const std::string ca = caFile.empty() ? Pki::shared().caCert() : caFile;
  const std::string phrase = passphrase != nullptr ? passphrase : Pki::shared().clientPassphrase();
  // The CA and pass phrase are part of the key, so one directory loaded with another CA gets a
  // context of its own.
  const std::string key = dir + "|" + ca + "|" + phrase;
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  // Only a pointer into phrase, which therefore has to outlive the call to load.
  files.passphrase = phrase.c_str();
  files.peerCaFile = ca;
  std::string error;
  auto context = E2eContext::load(files, &error);
  EXPECT_TRUE(context) << dir << ": " << error;
  // A failed load is not remembered, so the next call tries again.
  if (context) loaded[key] = context;
  return context;
}

std::string noEkuClientDir(const std::string& name) {
  const Pki& pki = Pki::shared();
  const std::string dir = pki.dir() + "/clients/" + name;
  const std::string ext = dir + "/ext.cnf";
  // Made with the openssl command line and the PKI's CA key, since the PKI
  // script marks every client certificate for clientAuth.
  const std::string cmd =
      "set -e; mkdir -p '" + dir + "'; cd '" + dir + "'; "
      "printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > ext.cnf; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out clientkey.pem; "
      "openssl req -new -key clientkey.pem -subj '/CN=" + name + "' -out req.csr; "
      "openssl x509 -req -in req.csr -CA '" + pki.caCert() + "' -CAkey '" + pki.caDir() +
      "/private/ca.key' -CAcreateserial -days 30 -extfile ext.cnf -out client.crt";
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  // client.crt is written by the last command and set -e stops at the first failure, so a filled
  // file means the earlier steps succeeded.
  if (readFile(dir + "/client.crt").empty()) {
    const std::string quiet = "( " + cmd + " ) >/dev/null 2>&1";
    EXPECT_EQ(std::system(quiet.c_str()), 0) << "making " << name;
  }
  return dir;
}

std::vector<E2ePayload> record(EndLog& log, E2eStep step) {
  for (std::string& line : step.lines) log.lines.push_back(std::move(line));
  step.lines.clear();
  for (const E2ePayload& p : step.packets) log.sent.push_back(p);
  // Both copies must be taken before the packets are moved out below; log.last is then left
  // without lines or packets.
  log.lastPackets = step.packets;
  if (step.established) log.established = true;
  std::vector<E2ePayload> packets = std::move(step.packets);
  step.packets.clear();
  log.last = std::move(step);
  return packets;
}

ChannelPair::ChannelPair(std::shared_ptr<const E2eContext> callerContext,
                         std::shared_ptr<const E2eContext> calleeContext, std::string expectedName)
    : caller(std::move(callerContext), E2eRole::kCaller, std::move(expectedName)),
      callee(std::move(calleeContext), E2eRole::kCallee) {}

void ChannelPair::carry(std::vector<E2ePayload> packets, bool toCallee) {
  while (!packets.empty()) {
    E2eChannel& to = toCallee ? callee : caller;
    EndLog& log = toCallee ? calleeLog : callerLog;
    std::vector<E2ePayload> answers;
    for (const E2ePayload& p : packets) {
      std::vector<E2ePayload> out = record(log, to.feed(p.data(), p.size()));
      // Measured per packet fed, not per round: three packets answered by one each give 1 here but
      // add 3 to handshakePackets.
      largestFlight = std::max(largestFlight, out.size());
      answers.insert(answers.end(), out.begin(), out.end());
    }
    handshakePackets += static_cast<int>(answers.size());
    packets = std::move(answers);
    toCallee = !toCallee;
  }
}

bool ChannelPair::handshake() {
  std::vector<E2ePayload> hello = record(callerLog, caller.start());
  // The callee's start writes nothing: it waits for the ClientHello.
  EXPECT_TRUE(record(calleeLog, callee.start()).empty());
  // Sets the count afresh, so it must come before carry(), which adds only answers: a hello of 1
  // answered by 3 and then 2 makes 6.
  handshakePackets = static_cast<int>(hello.size());
  carry(std::move(hello), true);
  return caller.state() == E2eState::kEstablished && callee.state() == E2eState::kEstablished;
}

}  // namespace orvex::testing
