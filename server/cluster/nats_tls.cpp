#include "server/cluster/nats_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"
#include "server/cluster/nats_link.h"

namespace orvex {

namespace {

constexpr char kCaRole[] = "the CA file of the NATS servers (ORVEX_CLUSTER_CA_FILE) ";
constexpr char kCertRole[] = "this node's certificate file for NATS (ORVEX_CLUSTER_CERT_FILE) ";
constexpr char kKeyRole[] = "this node's key file for NATS (ORVEX_CLUSTER_KEY_FILE) ";

enum class KeyFile { kPlain, kEncrypted, kUnreadable, kNotAKey };

// refusePassphrase: the pass-phrase callback of a read that must not decrypt;
// it notes that a pass phrase was wanted and gives none.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

KeyFile inspectKey(const std::string& path, int& err) {
  errno = 0;
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    err = errno;
    ERR_clear_error();
    return KeyFile::kUnreadable;
  }
  bool asked = false;
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassphrase, &asked));
  // The read's failures are answered below; the library's own load comes next
  // and must not find them queued.
  ERR_clear_error();
  if (key) return KeyFile::kPlain;
  return asked ? KeyFile::kEncrypted : KeyFile::kNotAKey;
}

bool checkKey(const std::string& path, std::string& error) {
  int err = 0;
  switch (inspectKey(path, err)) {
    case KeyFile::kPlain:
      return true;
    case KeyFile::kEncrypted:
      error = std::string("cluster: ") + kKeyRole + path +
              " is encrypted; the NATS library takes only an unencrypted key (keep it mode 0600)";
      return false;
    case KeyFile::kUnreadable:
      error = std::string("cluster: ") + kKeyRole + path +
              " cannot be read: " + (err != 0 ? std::strerror(err) : "unknown error");
      return false;
    case KeyFile::kNotAKey:
    default:
      error = std::string("cluster: ") + kKeyRole + path + " holds no PEM private key";
      return false;
  }
}

}  // namespace

bool wantsNatsTls(const std::vector<std::string>& urls, const NatsTlsFiles& files) {
  if (!files.caFile.empty()) return true;
  for (const std::string& u : urls) {
    if (u.rfind("tls://", 0) == 0) return true;
  }
  return false;
}

natsStatus applyNatsTls(natsOptions* options, const std::vector<std::string>& urls, const NatsTlsFiles& files,
                        std::string& error) {
  const bool haveCert = !files.certFile.empty();
  if (haveCert != !files.keyFile.empty()) {
    error =
        "cluster: a certificate for NATS goes with its key: give both ORVEX_CLUSTER_CERT_FILE and "
        "ORVEX_CLUSTER_KEY_FILE, or neither";
    return NATS_INVALID_ARG;
  }
  if (!wantsNatsTls(urls, files)) {
    if (!haveCert) return NATS_OK;
    error =
        "cluster: a certificate for NATS is given but the connection is plain: use tls:// URLs and "
        "ORVEX_CLUSTER_CA_FILE";
    return NATS_INVALID_ARG;
  }
  if (files.caFile.empty()) {
    // The library would fall back to whatever the system trusts, and any
    // public CA could then vouch for a cluster's own NATS servers.
    error = "cluster: TLS to NATS needs the CA of the NATS servers (ORVEX_CLUSTER_CA_FILE)";
    return NATS_INVALID_ARG;
  }
  natsStatus s = natsOptions_SetSecure(options, true);
  if (s != NATS_OK) {
    error = natsErrorText("cluster: TLS to NATS", s);
    return s;
  }
  s = natsOptions_LoadCATrustedCertificates(options, files.caFile.c_str());
  if (s != NATS_OK) {
    error = natsErrorText(("cluster: " + std::string(kCaRole) + files.caFile + " does not load").c_str(), s);
    ERR_clear_error();  // the library's text holds what it saw
    return s;
  }
  if (!haveCert) return NATS_OK;
  if (!checkKey(files.keyFile, error)) return NATS_INVALID_ARG;
  s = natsOptions_LoadCertificatesChain(options, files.certFile.c_str(), files.keyFile.c_str());
  if (s != NATS_OK) {
    error = natsErrorText(("cluster: " + std::string(kCertRole) + files.certFile + " with " + kKeyRole + files.keyFile +
                           " does not load (or the key does not match the certificate)")
                              .c_str(),
                          s);
    ERR_clear_error();
    return s;
  }
  return NATS_OK;
}

}  // namespace orvex
