#include "client/e2e/e2e_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "protocol/cert_names.h"
#include "protocol/foreign_text.h"
#include "protocol/pem_file.h"
#include "protocol/tls_errors.h"

namespace orvex {

namespace {

// How much of a foreign name goes into a report or an error.
constexpr std::size_t kShownNameBytes = 64;

// timeText: t as "2030-01-31 12:00 UTC", or "?" when it cannot be read.
std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm) == 0) return "?";
  return text;
}

// readPemBlocks: every object of a PEM file that read (a PEM_read_bio_*
// function) takes, appended to out; blocks of other kinds are passed over.
// kind names one object in *error.
template <typename Ptr, typename Read>
bool readPemBlocks(const std::string& file, Read read, const char* kind, std::vector<Ptr>& out, std::string* error) {
  PemFailure f;
  const PemRead r = readPemObjects(file, read, out, f);
  std::string why;
  switch (r) {
    case PemRead::kOk:
      return true;
    case PemRead::kCannotOpen:
      ERR_clear_error();
      why = std::error_code(f.error, std::generic_category()).message();
      break;
    case PemRead::kBadBlock:
      why = std::string(kind) + " " + std::to_string(f.block) + " cannot be read (" + f.reason + ")";
      break;
    case PemRead::kNone:
    default:
      why = std::string("it holds no ") + kind;
      break;
  }
  if (error != nullptr) *error = why;
  return false;
}

// The peer may sit below an intermediate CA, as the server allows for
// client certificates.
constexpr int kVerifyDepth = 4;

bool fail(std::string* error, const std::string& step) {
  const std::string reason = takeTlsReason();
  if (error != nullptr) *error = step + ": " + reason;
  return false;
}

bool configure(SSL_CTX* ctx, const E2eIdentityFiles& files, std::vector<X509Ptr>& peerCas, std::string* error) {
  // TLS 1.3 only: its transcript binds both certificates and both key
  // shares, and every record carries an implicit sequence number.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(error, "TLS 1.3");
  }
  // Every call gets a fresh handshake with fresh ephemeral keys: no
  // tickets, no session cache, nothing that outlives the call.
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail(error, "session tickets");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1) {
    return fail(error, "certificate " + files.certFile);
  }
  // The library's own callback reads the user data as the pass phrase; it
  // is taken away again at once, so the context keeps no pointer to it.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(files.passphrase));
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!keyLoaded) return fail(error, "private key " + files.keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(error, "private key " + files.keyFile);

  // The peer CAs are read here rather than by the library's loader, which
  // would take any CRL of the file too, unchecked: only admitted CRLs may
  // reach the store.
  std::string why;
  if (!readPemCertificates(files.peerCaFile, peerCas, &why)) {
    if (error != nullptr) *error = "peer CA certificates " + files.peerCaFile + ": " + why;
    return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& ca : peerCas) {
    if (X509_STORE_add_cert(store, ca.get()) != 1) return fail(error, "peer CA certificates " + files.peerCaFile);
  }
  // Both ends present client certificates (clientAuth only), the callee as
  // a TLS server too, so both verify their peer for the purpose of an SSL
  // client; the default on the caller's side would demand serverAuth.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT) != 1) {
    return fail(error, "verification purpose");
  }
  SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
  return true;
}

}  // namespace

std::string keyPin(const X509* cert) {
  if (cert == nullptr) return {};
  // The whole SubjectPublicKeyInfo, algorithm included, as SSH pins it.
  unsigned char* out = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  OpenSslBytes der(out);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(der.get(), static_cast<std::size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string hex(2 * digestLen, '0');
  for (unsigned int i = 0; i < digestLen; ++i) {
    std::snprintf(&hex[2 * i], 3, "%02x", digest[i]);
  }
  return hex;
}

std::shared_ptr<const E2eContext> E2eContext::load(const E2eIdentityFiles& files, std::string* error) {
  auto context = std::make_shared<E2eContext>(Private{});
  context->ctx_.reset(SSL_CTX_new(TLS_method()));
  if (!context->ctx_) {
    fail(error, "TLS context");
    return nullptr;
  }
  if (!configure(context->ctx_.get(), files, context->peerCas_, error)) return nullptr;
  context->ownCert_ = SSL_CTX_get0_certificate(context->ctx_.get());
  context->ownKeyPin_ = keyPin(context->ownCert_);
  if (context->ownKeyPin_.empty()) {
    fail(error, "certificate " + files.certFile);
    return nullptr;
  }
  if (!files.peerCrlFile.empty()) {
    std::vector<X509CrlPtr> crls;
    std::string why;
    if (!readPemBlocks(files.peerCrlFile, PEM_read_bio_X509_CRL, "CRL", crls, &why)) {
      if (error != nullptr) *error = "peer CRL file " + files.peerCrlFile + ": " + why;
      return nullptr;
    }
    for (std::size_t i = 0; i < crls.size(); ++i) {
      why = context->admitCrl(crls[i].get());
      if (!why.empty()) {
        if (error != nullptr) {
          *error = "peer CRL file " + files.peerCrlFile + ": CRL " + std::to_string(i + 1) + " " +
                   crlSummary(crls[i].get()) + ": " + why;
        }
        return nullptr;
      }
    }
  }
  return context;
}

std::string E2eContext::crlSummary(const X509_CRL* crl) {
  std::string text = "of " + foreignText(nameText(X509_CRL_get_issuer(crl)), kShownNameBytes);
  const int revoked = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(const_cast<X509_CRL*>(crl)));
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  text += " (" + std::to_string(revoked < 0 ? 0 : revoked) + " revoked, ";
  if (next == nullptr) {
    text += "no next update)";
  } else {
    text += X509_cmp_current_time(next) < 0 ? "expired " : "next update ";
    text += timeText(next) + ")";
  }
  return text;
}

std::string E2eContext::admitCrl(X509_CRL* crl) const {
  const X509_NAME* issuer = X509_CRL_get_issuer(crl);
  // Several peer CAs may share one subject (a CA with a new key): the CRL
  // counts as signed when one of them verifies it.
  const X509* signer = nullptr;
  bool namedCa = false;
  for (const X509Ptr& ca : peerCas_) {
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
    namedCa = true;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (key != nullptr && X509_CRL_verify(crl, key) == 1) {
      signer = ca.get();
      break;
    }
  }
  ERR_clear_error();
  if (!namedCa) return "its issuer is not a peer CA";
  if (signer == nullptr) return "its signature does not verify with the key of its issuer";
  // The verifier refuses a CRL whose CA lacks cRLSign, and with it every
  // peer of that CA.
  if ((X509_get_extension_flags(const_cast<X509*>(signer)) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(const_cast<X509*>(signer)) & KU_CRL_SIGN) == 0) {
    return "its issuer may not sign CRLs (no keyUsage cRLSign)";
  }
  SSL_CTX* ctx = ctx_.get();
  if (X509_STORE_add_crl(SSL_CTX_get_cert_store(ctx), crl) != 1) {
    return "it cannot be stored (" + takeTlsReason() + ")";
  }
  // The leaf only: a CA above it without a CRL here must not refuse
  // everyone below it.
  if (X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK) != 1) {
    return "revocation checking cannot be turned on (" + takeTlsReason() + ")";
  }
  return {};
}

bool E2eContext::addCrls(std::string_view der, std::string* report) const {
  std::string text;
  bool allKept = true;
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = at + der.size();
  for (int n = 1; at < end; ++n) {
    const unsigned char* const from = at;
    ERR_clear_error();
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &at, static_cast<long>(end - at)));
    if (!text.empty()) text += "; ";
    if (!crl || at <= from) {
      // A DER length that cannot be trusted leaves nothing to resume at.
      text += "bytes from " + std::to_string(from - reinterpret_cast<const unsigned char*>(der.data())) +
              " on are not a CRL (" + takeTlsReason() + "), dropped";
      allKept = false;
      break;
    }
    const std::string summary = crlSummary(crl.get());
    const std::string why = admitCrl(crl.get());
    text += "CRL " + std::to_string(n) + " " + summary;
    if (why.empty()) {
      text += ": kept";
    } else {
      text += ": dropped, " + why;
      allKept = false;
    }
  }
  ERR_clear_error();
  if (report != nullptr) *report = std::move(text);
  return allKept;
}

bool E2eContext::checksRevocation() const {
  return (X509_VERIFY_PARAM_get_flags(SSL_CTX_get0_param(ctx_.get())) & X509_V_FLAG_CRL_CHECK) != 0;
}

bool readPemCertificates(const std::string& file, std::vector<X509Ptr>& certs, std::string* error) {
  // _AUX: "TRUSTED CERTIFICATE" blocks too, as the library's loader takes them.
  return readPemBlocks(file, PEM_read_bio_X509_AUX, "certificate", certs, error);
}

bool holdsPublicCa(const std::string& caFile, std::string* which) {
  std::vector<X509Ptr> certs;
  if (!readPemCertificates(caFile, certs, nullptr)) return false;
  X509StorePtr system(X509_STORE_new());
  // The same places the library would trust for anyone who asked it to.
  if (!system || X509_STORE_set_default_paths(system.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  X509StoreCtxPtr lookup(X509_STORE_CTX_new());
  if (!lookup || X509_STORE_CTX_init(lookup.get(), system.get(), nullptr, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  bool found = false;
  for (const X509Ptr& cert : certs) {
    // The directory of the store is searched by subject; a CA reissued with
    // the same key counts as the same CA.
    X509StackPtr same(X509_STORE_CTX_get1_certs(lookup.get(), X509_get_subject_name(cert.get())));
    for (int i = 0; same && i < sk_X509_num(same.get()) && !found; ++i) {
      const EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(same.get(), i));
      found = key != nullptr && EVP_PKEY_eq(key, X509_get0_pubkey(cert.get())) == 1;
    }
    if (found) {
      if (which != nullptr) *which = foreignText(nameText(X509_get_subject_name(cert.get())), kShownNameBytes);
      break;
    }
  }
  ERR_clear_error();
  return found;
}

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    const OpenSslBytes owned(utf8);
    if (len >= 0) {
      return std::string(reinterpret_cast<const char*>(owned.get()),
                         std::min(static_cast<std::size_t>(len), kMaxCertNameBytes));
    }
    ERR_clear_error();
  }
  OpenSslString line(X509_NAME_oneline(name, nullptr, 0));
  return line ? std::string(line.get()) : std::string();
}

std::string serialText(const X509* cert) {
  const ASN1_INTEGER* serial = cert != nullptr ? X509_get0_serialNumber(cert) : nullptr;
  if (serial == nullptr) return "?";
  // The magnitude's bytes, as the CA's index lists them.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" : "";
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text.empty() || text == "-" ? "0" : text;
}

}  // namespace orvex
