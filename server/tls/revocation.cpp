/*
 * Loads CRLs whose signers must be among the given CAs, then answers from them: it arms an
 * X509_STORE, tests one certificate, or lists facts. A failed handshake takes a separate path: the
 * verify callback leaves the refused leaf in an ex_data slot of the SSL, and the log line reads
 * that same slot later, so it must be built before the SSL is freed. The expiry notice keeps no
 * state; its caller supplies the time of the last warning.
 */
#include "server/tls/revocation.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

const char* const kNewCrlHint =
    "make a new CRL (orvex-pki crl CADIR), copy it to the ORVEX_CRL_FILE path and reload the "
    "server (SIGHUP; systemctl reload orvex-server)";

// Works on a local list and assigns the members only at the end, so a failed load leaves the
// earlier CRLs and their DER in place.
bool RevocationList::load(const std::string& path, const std::vector<X509Ptr>& cas, std::string& error) {
  std::vector<X509CrlPtr> read;
  if (!readCrls(path, read, error)) return false;
  for (const X509CrlPtr& crl : read) {
    bool signedByCa = false;
    for (const X509Ptr& ca : cas) {
      if (X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_CRL_get_issuer(crl.get())) != 0) {
        continue;
      }
      EVP_PKEY* key = X509_get0_pubkey(ca.get());
      // Two CAs may share a subject name with different keys, so a failed signature moves on to
      // the next CA instead of refusing the CRL.
      if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) {
        signedByCa = true;
        break;
      }
    }
    // A CA that did not verify leaves entries in the thread's OpenSSL error queue, where a later
    // TLS call could take them for its own.
    ERR_clear_error();
    if (!signedByCa) {
      error =
          path + ": the CRL of " + nameText(X509_CRL_get_issuer(crl.get())) + " is not signed by any of the client CAs";
      return false;
    }
  }
  std::string der;
  for (const X509CrlPtr& crl : read) {
    unsigned char* bytes = nullptr;
    // With bytes null, i2d_X509_CRL allocates the buffer itself, which is why it is freed below.
    const int len = i2d_X509_CRL(crl.get(), &bytes);
    if (len < 0) {
      ERR_clear_error();
      error = path + ": a CRL in it cannot be encoded again";
      return false;
    }
    der.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
    OPENSSL_free(bytes);
  }
  crls_ = std::move(read);
  der_ = std::move(der);
  return true;
}

bool RevocationList::addTo(X509_STORE* store) const {
  for (const X509CrlPtr& crl : crls_) {
    if (X509_STORE_add_crl(store, crl.get()) != 1) return false;
  }
  // With the flag set and no CRL in the store, every client would fail verification, so an empty
  // list leaves the check off.
  if (!crls_.empty() && X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) != 1) return false;
  return true;
}

bool RevocationList::revokes(X509* cert) const {
  for (const X509CrlPtr& crl : crls_) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) continue;
    X509_REVOKED* entry = nullptr;
    // 1: listed; 2: listed as removeFromCRL (a delta CRL's undo), not revoked.
    if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1) return true;
  }
  return false;
}

std::vector<CrlFacts> RevocationList::facts() const {
  std::vector<CrlFacts> out;
  for (const X509CrlPtr& crl : crls_) out.push_back(crlFacts(crl.get()));
  return out;
}

namespace {

// OpenSSL runs this when an SSL is freed, with a null ptr if no certificate was stored; X509_free
// accepts null.
void freeRemembered(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  X509_free(static_cast<X509*>(ptr));
}

// rejectedIndex: the SSL ex_data slot holding the rejected certificate.
int rejectedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeRemembered);
  return index;
}

}  // namespace

int rememberRejectedCertificate(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return preverifyOk;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const int index = rejectedIndex();
  // A filled slot is kept: overwriting it would leak the reference it owns.
  if (ssl == nullptr || index < 0 || SSL_get_ex_data(ssl, index) != nullptr) return preverifyOk;
  // The certificate being verified is the client's own, whichever link of
  // its chain failed.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The store context only lends the leaf, so the slot gets a reference of its own, given back if
  // storing fails.
  if (leaf != nullptr && X509_up_ref(leaf) == 1) {
    if (SSL_set_ex_data(ssl, index, leaf) != 1) X509_free(leaf);
  }
  return preverifyOk;
}

std::string describeRejection(SSL* ssl, long verifyResult) {
  if (verifyResult == X509_V_OK) return {};
  std::string line;
  appendf(line, "Client certificate rejected: %s", X509_verify_cert_error_string(verifyResult));
  const int index = rejectedIndex();
  const X509* cert = ssl != nullptr && index >= 0 ? static_cast<const X509*>(SSL_get_ex_data(ssl, index)) : nullptr;
  if (cert != nullptr) {
    appendf(line, " (subject %s, serial %s)", nameText(X509_get_subject_name(cert)).c_str(), serialText(cert).c_str());
  }
  if (verifyResult == X509_V_ERR_CRL_HAS_EXPIRED) {
    appendf(line, "; every client is refused until a new CRL is loaded: %s", kNewCrlHint);
  } else if (verifyResult == X509_V_ERR_UNABLE_TO_GET_CRL) {
    appendf(line, "; ORVEX_CRL_FILE holds no CRL of this client's CA");
  }
  line += "\n";
  return line;
}

CrlNotice crlNotice(const CrlFacts& crl, int64_t now, int64_t lastWarned) {
  CrlNotice n;
  // With nextUpdate 1000000 the first notice is due at 395200 (604800 earlier); if it is logged
  // then, the next comes at 481600. From 1000000 on the notice says expired.
  if (crl.nextUpdate == 0 || now < crl.nextUpdate - kCrlWarnAhead) return n;
  if (lastWarned != 0 && now - lastWarned < kCrlWarnEvery) return n;
  n.due = true;
  n.expired = now >= crl.nextUpdate;
  if (n.expired) {
    appendf(n.text, "Error: the CRL of %s expired on %s (%s): every client of that CA is refused; %s\n",
            crl.issuer.c_str(), dateText(crl.nextUpdate).c_str(), daysText(crl.nextUpdate, now).c_str(), kNewCrlHint);
  } else {
    appendf(n.text, "Warning: the CRL of %s expires on %s (%s); before then %s\n", crl.issuer.c_str(),
            dateText(crl.nextUpdate).c_str(), daysText(crl.nextUpdate, now).c_str(), kNewCrlHint);
  }
  return n;
}

}  // namespace orvex
