/*
 * Turns OpenSSL certificates, names and CRLs into plain strings and numbers, and loads such
 * objects from PEM files. certificateFacts and crlFacts gather their results from nameText,
 * serialText and asn1Seconds, which stand in "", "?" or 0 for what they cannot read instead of
 * failing. The two readers share pemError, which words a failure for the operator. No state is
 * kept between calls.
 */
#include "server/tls/cert_facts.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "protocol/foreign_text.h"
#include "protocol/pem_file.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// appendNameValue: one attribute's value as UTF-8 through the gate, with
// '/' escaped too, so that a value cannot pass for further attributes.
void appendNameValue(std::string& out, const ASN1_STRING* value) {
  // ASN1_STRING_to_UTF8 allocates this buffer only when it succeeds, so it is freed in that branch
  // alone, after foreignText has read it.
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  std::string gated;
  if (len >= 0) {
    gated = foreignText(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len)));
    OPENSSL_free(utf8);
  } else {
    // Not convertible: its bytes as they are, escaped where they are not text.
    ERR_clear_error();
    gated = foreignText(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                         static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  // Runs after foreignText, so the escape added here does not pass through it. A value "a/CN=b"
  // comes out as "a\x2fCN=b" and stays one attribute.
  for (const char c : gated) {
    if (c == '/') {
      out += "\\x2f";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  std::string out;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(obj);
    out += '/';
    if (nid != NID_undef) {
      out += OBJ_nid2sn(nid);
    } else {
      // An attribute type OpenSSL has no name for is written as its dotted number (the final 1
      // asks for that form), cut to fit the buffer.
      char oid[128] = "";
      OBJ_obj2txt(oid, sizeof oid, obj, 1);
      out += oid;
    }
    out += '=';
    appendNameValue(out, X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

std::string serialText(const X509* cert) {
  const ASN1_INTEGER* serial = cert != nullptr ? X509_get0_serialNumber(cert) : nullptr;
  if (serial == nullptr) return "?";
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
  if (!bn) return "?";
  // BN_bn2hex allocates its string, so OpenSslString holds it until the copy below is made.
  OpenSslString hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string("?");
}

int64_t asn1Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// A 0 from asn1Seconds prints as 1970-01-01 00:00:00 UTC, so a caller has to test for it first.
std::string dateText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Counts whole days and drops the remainder: 172799 seconds ahead gives "in 1 day", 172800 gives
// "in 2 days". A time equal to now counts as ahead.
std::string daysText(int64_t seconds, int64_t now) {
  constexpr int64_t kDay = 86400;
  std::string out;
  if (seconds >= now) {
    const int64_t days = (seconds - now) / kDay;
    if (days == 0) return "in less than a day";
    appendf(out, "in %lld day%s", static_cast<long long>(days), days == 1 ? "" : "s");
  } else {
    const int64_t days = (now - seconds) / kDay;
    if (days == 0) return "less than a day ago";
    appendf(out, "%lld day%s ago", static_cast<long long>(days), days == 1 ? "" : "s");
  }
  return out;
}

// cert must not be null: serialText copes with that, but the other getters read through the
// pointer. X509_check_ca has several nonzero answers for different kinds of CA evidence, and each
// sets isCa.
CertificateFacts certificateFacts(const X509* cert) {
  CertificateFacts f;
  f.subject = nameText(X509_get_subject_name(cert));
  f.serial = serialText(cert);
  f.notAfter = asn1Seconds(X509_get0_notAfter(cert));
  // X509_check_ca only reads the extensions, but is declared on a mutable
  // certificate.
  f.isCa = X509_check_ca(const_cast<X509*>(cert)) != 0;
  return f;
}

CrlFacts crlFacts(const X509_CRL* crl) {
  CrlFacts f;
  f.issuer = nameText(X509_CRL_get_issuer(crl));
  f.nextUpdate = asn1Seconds(X509_CRL_get0_nextUpdate(crl));
  // X509_CRL_get_REVOKED only reads, but takes a mutable CRL.
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl));
  // OpenSSL keeps no stack for a CRL without entries, so null here means that nothing is revoked.
  f.revoked = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
  return f;
}

namespace {

// pemError: a failure of readPemObjects in this program's words.
std::string pemError(const std::string& path, PemRead r, const PemFailure& f, const char* kind) {
  // The readers return before this on kOk, which is listed only to complete the switch. An error
  // number of 0 has no system text, hence "unknown error".
  switch (r) {
    case PemRead::kCannotOpen:
      return path + ": cannot be read: " + (f.error != 0 ? std::strerror(f.error) : "unknown error");
    case PemRead::kBadBlock:
      return path + ": a " + kind + " in it does not parse";
    case PemRead::kNone:
    case PemRead::kOk:
    default:
      return path + ": holds no PEM " + kind;
  }
}

}  // namespace

// Clears out first, so certificates from an earlier call never mix with these; error is written
// only on failure.
bool readCertificates(const std::string& path, std::vector<X509Ptr>& out, std::string& error) {
  out.clear();
  PemFailure f;
  const PemRead r = readPemObjects(path, PEM_read_bio_X509, out, f);
  if (r == PemRead::kOk) return true;
  error = pemError(path, r, f, "certificate");
  return false;
}

bool readCrls(const std::string& path, std::vector<X509CrlPtr>& out, std::string& error) {
  out.clear();
  PemFailure f;
  const PemRead r = readPemObjects(path, PEM_read_bio_X509_CRL, out, f);
  if (r == PemRead::kOk) return true;
  error = pemError(path, r, f, "CRL");
  return false;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace orvex
