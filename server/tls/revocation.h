// Revocation: the CRLs of ORVEX_CRL_FILE, what a rejected client's log line
// says, and when the operator is warned that a CRL runs out.
//
// Only the client's own certificate is checked against a CRL
// (X509_V_FLAG_CRL_CHECK): demanding CRLs for the whole chain would reject
// every client of a CA that has none. Each CRL must be signed by one of the
// client CAs, so a CRL that does not match the chain is refused when it is
// loaded instead of locking everyone out at the next handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"
#include "server/tls/cert_facts.h"

namespace orvex {

// kCrlWarnAhead: the warning starts this long before a CRL's nextUpdate and
// comes again every kCrlWarnEvery, also after the CRL has expired.
constexpr int64_t kCrlWarnAhead = 7 * 86400;
constexpr int64_t kCrlWarnEvery = 86400;

// kNewCrlHint: how to make and load a new CRL, for log lines.
extern const char* const kNewCrlHint;

class RevocationList {
 public:
  // load: the CRLs of path, each verified against one of cas (by issuer
  // name and signature). False with error naming the file and the reason.
  bool load(const std::string& path, const std::vector<X509Ptr>& cas, std::string& error);

  // addTo: puts every CRL into store and turns on the leaf's CRL check.
  bool addTo(X509_STORE* store) const;

  // revokes: whether a CRL of cert's issuer lists cert's serial number.
  bool revokes(X509* cert) const;

  // facts: one entry per CRL.
  std::vector<CrlFacts> facts() const;

  bool empty() const { return crls_.empty(); }

  // der: the DER encodings of every CRL, in the file's order, one after the
  // other (empty without CRLs): what a client that asks is sent.
  const std::string& der() const { return der_; }

 private:
  std::vector<X509CrlPtr> crls_;
  std::string der_;
};

// rememberRejectedCertificate: verify callback for SSL_CTX_set_verify. It
// changes no verdict; on the first failure it keeps the client's
// certificate with the SSL, so that the log can name whom it refused.
int rememberRejectedCertificate(int preverifyOk, X509_STORE_CTX* store);

// describeRejection: "Client certificate rejected: REASON (subject S,
// serial N)\n" for a handshake that failed verification with verifyResult,
// plus how to make a new CRL when the CRL had expired. Empty for X509_V_OK.
std::string describeRejection(SSL* ssl, long verifyResult);

// CrlNotice: the warning due for one CRL at a given time.
struct CrlNotice {
  bool due = false;
  bool expired = false;
  std::string text;  // one log line, with its newline
};

// crlNotice: the notice for a CRL with the given facts at now, given when
// the last warning about it was logged (0: never). Due from kCrlWarnAhead
// before nextUpdate, then every kCrlWarnEvery.
CrlNotice crlNotice(const CrlFacts& crl, int64_t now, int64_t lastWarned);

}  // namespace orvex
