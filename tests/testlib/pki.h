// Pki: the development PKI of scripts/make-pki.sh, made once per test process
// in a temporary directory and removed when the process ends.
//
//   const Pki& pki = Pki::shared();
//   std::string alice = pki.client("alice");            // dir with client.crt, clientkey.pem, ca.crt
//   std::string rogue = pki.client("rogue", "--self-signed");
//   std::string odd = pki.client("odd", "--cn " + shellWord("any\x1b text"));
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

// shellWord: text as one single-quoted shell word, for an option's value
// (such as --cn) in Pki::client's options.
std::string shellWord(const std::string& text);

class Pki {
 public:
  // shared: the process's PKI (init on first use). Aborts the test process
  // with a message if the script fails, since nothing can run without it.
  static Pki& shared();

  const std::string& dir() const { return dir_.path(); }
  std::string caCert() const { return dir() + "/ca/ca.crt"; }
  std::string serverCert() const { return dir() + "/server/server.crt"; }
  std::string serverKey() const { return dir() + "/server/serverkey.pem"; }
  std::string serverPassphraseFile() const { return dir() + "/secrets/server_passphrase"; }
  std::string clientPassphraseFile() const { return dir() + "/secrets/client_passphrase"; }
  std::string sharedKeyFile() const { return dir() + "/secrets/shared_key"; }
  // serverPassphrase / clientPassphrase / sharedKey: the secret values.
  std::string serverPassphrase() const;
  std::string clientPassphrase() const;
  std::string sharedKey() const;

  // client: the directory of client NAME made with the script's options
  // (e.g. "--plain-key", "--expired", "--ca DIR", "--cn TEXT"), made once
  // per name.
  std::string client(const std::string& name, const std::string& options = "");
  // otherServer: a second server certificate and key signed by the same CA
  // (a key that does not match server.crt, for instance), made once.
  std::string otherServer();
  // issuedServer: a server certificate made with make-pki.sh server's
  // options (e.g. "--name node-a --client-auth --plain-key", "--ca DIR")
  // into dir()/issued/LABEL (server.crt, serverkey.pem, ca.crt of this
  // PKI), made once per label.
  std::string issuedServer(const std::string& label, const std::string& options);
  // otherCa: a CA of its own, made once (for "--ca").
  std::string otherCa();

  // run: runs make-pki.sh with the arguments (shell words); true on success.
  bool run(const std::string& args) const;

  // caDir: the CA of orvex-pki that issues this PKI's certificates.
  std::string caDir() const { return dir() + "/ca"; }
  // revoke: orvex-pki revoke of every certificate issued to name.
  bool revoke(const std::string& name);
  // makeCrl: orvex-pki crl into out with the options (e.g. "--days 3",
  // "--next-update 20200101000000Z").
  bool makeCrl(const std::string& out, const std::string& options = "");
  // orvexPki: runs scripts/orvex-pki with the arguments (shell words); its
  // output (both streams) into output when given. True on exit status 0.
  static bool orvexPki(const std::string& args, std::string* output = nullptr);

 private:
  Pki();

  TempDir dir_;
  std::mutex lock_;
  std::map<std::string, std::string> made_;
};

}  // namespace orvex::testing
