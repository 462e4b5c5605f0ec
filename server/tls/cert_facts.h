// What the server reports about certificates and CRLs: names, serials and
// dates as text, and the dates as seconds since the epoch for metrics.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"

namespace orvex {

// CertificateFacts: one certificate as the operator sees it.
struct CertificateFacts {
  std::string subject;   // one-line form, /CN=...
  std::string serial;    // upper-case hexadecimal
  int64_t notAfter = 0;  // seconds since the epoch
  bool isCa = false;
};

// CrlFacts: one CRL.
struct CrlFacts {
  std::string issuer;
  int64_t nextUpdate = 0;  // 0 when the CRL gives none
  int revoked = 0;         // entries in it
};

// nameText: name in the one-line form "/CN=alice/O=Example" ("" for none).
// A certificate may hold anything: each value is taken as UTF-8 through
// foreignText (protocol/foreign_text.h), and a '/' in a value is written
// "\x2f", so the text is one line of printable text whose attributes are
// the name's own.
std::string nameText(const X509_NAME* name);
// serialText: the certificate's serial number in hexadecimal.
std::string serialText(const X509* cert);
// asn1Seconds: an ASN.1 time as seconds since the epoch; 0 when unreadable.
int64_t asn1Seconds(const ASN1_TIME* t);
// dateText: "2027-01-31 12:00:00 UTC".
std::string dateText(int64_t seconds);
// daysText: "in 12 days", "in less than a day", "3 days ago" relative to now.
std::string daysText(int64_t seconds, int64_t now);

// certificateFacts / crlFacts: the facts above of one object.
CertificateFacts certificateFacts(const X509* cert);
CrlFacts crlFacts(const X509_CRL* crl);

// readCertificates: every certificate in a PEM file, in order. False with
// error (the file and the reason) when the file cannot be read or holds none.
bool readCertificates(const std::string& path, std::vector<X509Ptr>& out, std::string& error);

// readCrls: every CRL in a PEM file (other PEM blocks are skipped, so a
// certificate in the file is never trusted by accident). False with error
// when the file cannot be read or holds no CRL.
bool readCrls(const std::string& path, std::vector<X509CrlPtr>& out, std::string& error);

// nowSeconds: the wall clock.
int64_t nowSeconds();

}  // namespace orvex
