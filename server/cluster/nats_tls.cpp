/*
 * Sets up TLS on the NATS options in a fixed order, ending at the first step that fails:
 * contradictory settings are refused, then the CA is loaded, then the node's certificate and key
 * if given. The key file is first probed without a pass phrase to learn its kind. A plain key is
 * left for the library to load from its path. An encrypted one is decrypted into memory and handed
 * over as PEM text together with the chain.
 */
#include "server/cluster/nats_tls.h"

#include <openssl/crypto.h>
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
  // A negative length makes OpenSSL give up on the key. With no callback at all it would prompt on
  // the terminal.
  return -1;
}

// Tries a real parse: a key that comes back is plain; none, but a pass phrase asked for, means
// encrypted; neither means no usable key. err is set for kUnreadable alone.
KeyFile inspectKey(const std::string& path, int& err) {
  // Cleared so that an older errno is not reported as the reason; 0 ends up as "unknown error" in
  // checkKey.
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

// SecretText: PEM text of a key in memory, wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

int givePassphrase(char* buf, int size, int, void* phrase) {
  const std::string& p = *static_cast<const std::string*>(phrase);
  // A phrase too long for the buffer is refused, not cut: 20 bytes into a size of 16 gives -1. The
  // length is returned, so no ending null is needed.
  if (size <= 0 || p.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, p.data(), p.size());
  return static_cast<int>(p.size());
}

// openKey: the encrypted key in path, opened with passphrase, as
// unencrypted PEM in memory.
bool openKey(const std::string& path, const std::string& passphrase, SecretText& out) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) return false;
  // The callback takes a non-const pointer, so it gets a copy, wiped right after the read whether
  // or not the key opened.
  std::string phrase = passphrase;
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, givePassphrase, &phrase));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  BioPtr mem(BIO_new(BIO_s_secmem()));
  // The null cipher writes the key unencrypted, so the library can load it without asking for a
  // pass phrase. On failure out stays as it was.
  if (!key || !mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  // data points into mem's own buffer, so the text must be copied before mem is freed.
  out.text.assign(data, static_cast<std::size_t>(n));
  return true;
}

bool readText(const std::string& path, std::string& out) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    ERR_clear_error();
    return false;
  }
  char buf[4096];
  // Appends piece by piece: 10000 bytes arrive as 4096, 4096 and 1808. out should start empty.
  for (int n; (n = BIO_read(in.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// KeyUse: how the library is to get the key: from its file, or from memory.
enum class KeyUse { kFile, kMemory, kRefused };

// Decides how the key reaches the library. opened is filled only for kMemory, and error is set
// only for kRefused.
KeyUse checkKey(const std::string& path, const std::string& passphrase, SecretText& opened, std::string& error) {
  int err = 0;
  switch (inspectKey(path, err)) {
    case KeyFile::kPlain:
      return KeyUse::kFile;
    case KeyFile::kEncrypted:
      // An empty pass phrase is not tried; it ends in the same refusal as a wrong one.
      if (!passphrase.empty() && openKey(path, passphrase, opened)) return KeyUse::kMemory;
      error = std::string("cluster: ") + kKeyRole + path +
              " is encrypted and the server's pass phrase (ORVEX_SERVER_PASSPHRASE) does not open it";
      return KeyUse::kRefused;
    case KeyFile::kUnreadable:
      error = std::string("cluster: ") + kKeyRole + path +
              " cannot be read: " + (err != 0 ? std::strerror(err) : "unknown error");
      return KeyUse::kRefused;
    case KeyFile::kNotAKey:
    default:
      error = std::string("cluster: ") + kKeyRole + path + " holds no PEM private key";
      return KeyUse::kRefused;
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
  // Passes when both paths are given or both are empty; from here on haveCert speaks for the key
  // as well.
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
  // Must outlive the call that takes its text; its destructor wipes the key on every return below.
  SecretText opened;
  const KeyUse use = checkKey(files.keyFile, files.passphrase, opened, error);
  if (use == KeyUse::kRefused) return NATS_INVALID_ARG;
  if (use == KeyUse::kFile) {
    s = natsOptions_LoadCertificatesChain(options, files.certFile.c_str(), files.keyFile.c_str());
  } else {
    std::string chain;
    // A chain file that does not open becomes NATS_SSL_ERROR, so it shares the error text below
    // with a key that does not match.
    s = readText(files.certFile, chain) ? natsOptions_SetCertificatesChain(options, chain.c_str(), opened.text.c_str())
                                        : NATS_SSL_ERROR;
  }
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
