// Helpers of the end-to-end tests: contexts from the development PKI, and a
// pair of E2eChannels whose packets the test carries between them by hand,
// so that it can change, drop, repeat or reorder them as a relay could.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_context.h"

namespace orvex::testing {

// contextOf: the E2eContext of the PKI client directory dir (client.crt,
// clientkey.pem with the PKI's pass phrase), trusting caFile (default: the
// PKI's CA). Fails the test (and gives null) when it cannot be loaded.
std::shared_ptr<const E2eContext> contextOf(const std::string& dir, const std::string& caFile = "",
                                            const char* passphrase = nullptr);

// freshContextOf: a context of its own (not shared with other callers, so
// that addCrls changes no other test's) for the PKI client directory dir,
// with peerCrlFile crlFile and the peer CAs of caFile (default: the PKI's
// CA). Null when it cannot be loaded, with *error; the test is not failed.
std::shared_ptr<const E2eContext> freshContextOf(const std::string& dir, const std::string& crlFile = "",
                                                 const std::string& caFile = "", std::string* error = nullptr,
                                                 const char* passphrase = nullptr);

// clientDir: Pki::shared().client(name, options), checked.
std::string clientDir(const std::string& name, const std::string& options = "");

// noEkuClientDir: a certificate of the PKI's CA for name without any
// extendedKeyUsage, with an unencrypted key (the PKI script makes none).
std::string noEkuClientDir(const std::string& name);

// anyNameClientDir: a client certificate of the PKI's CA (clientAuth, valid
// now) whose common name is the bytes of cn as a UTF8String, however long
// (the PKI script and the openssl command line stop at 64 characters), with
// an unencrypted key. Made once per name.
std::string anyNameClientDir(const std::string& name, const std::string& cn);

// One end's view of what has come out of its channel.
struct EndLog {
  std::vector<std::string> lines;
  std::vector<E2ePayload> sent;         // every packet it produced, in order
  std::vector<E2ePayload> lastPackets;  // the packets of the last step
  E2eStep last;                         // the last step
  bool established = false;
};

// record: adds step's lines and packets to log; returns step's packets.
std::vector<E2ePayload> record(EndLog& log, E2eStep step);

// ChannelPair: a caller and a callee in memory. expectedName: what the
// caller expects of the callee's certificate; callerName: what the callee
// expects of the caller's.
struct ChannelPair {
  ChannelPair(std::shared_ptr<const E2eContext> callerContext, std::shared_ptr<const E2eContext> calleeContext,
              std::string expectedName = "", std::string callerName = "");

  // handshake: start() and packets carried both ways until neither end has
  // anything to send. True when both ends are established.
  bool handshake();

  // carry: feeds packets to `to`, then carries every answer back and forth
  // until nothing is left.
  void carry(std::vector<E2ePayload> packets, bool toCallee);

  E2eChannel caller;
  E2eChannel callee;
  EndLog callerLog;
  EndLog calleeLog;
  int handshakePackets = 0;       // packets of the handshake, both ways
  std::size_t largestFlight = 0;  // most packets one step of the handshake produced
};

}  // namespace orvex::testing
