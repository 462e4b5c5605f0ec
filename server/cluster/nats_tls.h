// applyNatsTls: a node's TLS to the cluster's NATS servers, set on the
// library's options before the first connection.
//
// The library loads a key file with OpenSSL's own pass-phrase prompt and
// has no way to hand it a pass phrase. So an encrypted cluster key file
// (ORVEX_CLUSTER_KEY_FILE; by default the server's own key, which the
// server's pass phrase opens) is opened here with the pass phrase given,
// and the library gets the key from memory, never written anywhere in the
// clear. An encrypted key without a pass phrase that opens it is refused
// with its own error, before the library could prompt on a terminal.
#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

namespace orvex {

// NatsTlsFiles: PEM paths; empty means none.
struct NatsTlsFiles {
  std::string caFile;    // ORVEX_CLUSTER_CA_FILE: the CA of the NATS servers
  std::string certFile;  // ORVEX_CLUSTER_CERT_FILE: this node's chain, leaf first
  std::string keyFile;   // ORVEX_CLUSTER_KEY_FILE: its key
  // passphrase: opens keyFile when it is encrypted (the server's pass
  // phrase); never shown.
  std::string passphrase;
};

// wantsNatsTls: a tls:// URL among urls, or a CA given.
bool wantsNatsTls(const std::vector<std::string>& urls, const NatsTlsFiles& files);

// applyNatsTls: when wantsNatsTls, makes the connection secure, trusts only
// files.caFile for the servers (their host names checked against each URL's
// host, as the library does unless told to skip it, which this never does)
// and presents files.certFile with files.keyFile. Without TLS it only checks
// that no certificate was given for a plain connection.
// Results: NATS_OK; NATS_INVALID_ARG for a combination that cannot work (a
// certificate without its key, TLS without a CA) or an encrypted key;
// NATS_SSL_ERROR or the library's status when a file does not load. error
// names the file's role and path, never what it holds.
[[nodiscard]] natsStatus applyNatsTls(natsOptions* options, const std::vector<std::string>& urls,
                                      const NatsTlsFiles& files, std::string& error);

}  // namespace orvex
