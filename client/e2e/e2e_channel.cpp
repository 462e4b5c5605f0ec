#include "client/e2e/e2e_channel.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/cert_names.h"
#include "protocol/tls_errors.h"
#include "protocol/user_names.h"

namespace orvex {

namespace {

constexpr char kLineKind = 'T';
constexpr char kKeyKind = 'K';
constexpr char kReadyKind = 'R';
constexpr std::size_t kShownNameChars = 64;
static_assert(E2eChannel::kMaxNameBytes <= kMaxCertNameBytes, "a name that is pinned is read whole");
// One SSL_read takes at most one record's plaintext.
constexpr std::size_t kReadBuffer = 16384;

bool ended(E2eState s) { return s == E2eState::kFailed || s == E2eState::kClosed; }

}  // namespace

std::string certificateDer(const X509* cert) {
  if (cert == nullptr) return {};
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* at = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &at) != n) return {};
  return der;
}

std::string base32Code(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 0x1f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 0x1f];
  return out;
}

std::string formatCallCode(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

E2eChannel::E2eChannel(std::shared_ptr<const E2eContext> context, E2eRole role, std::string expectedPeerName)
    : context_(std::move(context)), role_(role), expectedPeerName_(std::move(expectedPeerName)) {
  if (context_) ssl_.reset(SSL_new(context_->ctx()));
  if (!ssl_) {
    state_ = E2eState::kFailed;
    failure_ = "the TLS connection cannot be made (" + takeTlsReason() + ")";
    return;
  }
  BioPtr in(BIO_new(BIO_s_mem()));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) {
    ssl_.reset();
    state_ = E2eState::kFailed;
    failure_ = "the TLS connection cannot be made (" + takeTlsReason() + ")";
    return;
  }
  // An empty input BIO asks TLS to retry, as a socket with nothing to read.
  BIO_set_mem_eof_return(in.get(), -1);
  in_ = in.get();
  out_ = out.get();
  // Hand-off: the SSL owns both BIOs from here on.
  SSL_set_bio(ssl_.get(), in.release(), out.release());
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &E2eChannel::verifyPeer);
  SSL_set_info_callback(ssl_.get(), &E2eChannel::onInfo);
  if (SSL_set_block_padding(ssl_.get(), kPaddingBlock) != 1) {
    ssl_.reset();
    state_ = E2eState::kFailed;
    failure_ = "record padding cannot be set (" + takeTlsReason() + ")";
    return;
  }
  if (role_ == E2eRole::kCaller) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

E2eChannel::~E2eChannel() {
  // The SSL wipes its own keys as it is freed; the text in flight is wiped here.
  OPENSSL_cleanse(pending_.data(), pending_.size());
}

int E2eChannel::verifyPeer(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<E2eChannel*>(SSL_get_app_data(ssl)) : nullptr;
  if (self == nullptr) return 0;
  if (preverifyOk == 0) {
    const int err = X509_STORE_CTX_get_error(store);
    if (self->revocationGap(err, X509_STORE_CTX_get_error_depth(store))) {
      // Passed: the error must not stay as the chain's result either.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    if (self->refusal_.empty()) {
      if (err == X509_V_ERR_CERT_REVOKED) {
        const X509_CRL* crl = X509_STORE_CTX_get0_current_crl(store);
        const X509* cert = X509_STORE_CTX_get_current_cert(store);
        const std::string by = nameText(crl != nullptr ? X509_CRL_get_issuer(crl) : X509_get_issuer_name(cert));
        self->refusal_ =
            "its certificate (serial " + serialText(cert) + ") has been revoked by " + foreignText(by, kShownNameChars);
      } else {
        self->refusal_ = X509_verify_cert_error_string(err);
      }
    }
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  std::string why = self->leafRefusal(X509_STORE_CTX_get_current_cert(store));
  if (why.empty()) return 1;
  self->refusal_ = std::move(why);
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool E2eChannel::revocationGap(int err, int depth) {
  // Only the leaf is checked against a CRL (X509_V_FLAG_CRL_CHECK).
  if (depth != 0) return false;
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      // Its CA has no CRL here: the peer cannot be checked, not refused.
      crlMissing_ = true;
      return true;
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      // The verifier goes on to look the certificate up in this CRL: a
      // revoked one is still refused after this.
      crlExpired_ = true;
      return true;
    default:
      return false;
  }
}

void E2eChannel::onInfo(const SSL* ssl, int where, int value) {
  // Only alerts that the peer sent: those that this end sends carry the
  // alert bit too.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL) return;
  auto* self = static_cast<E2eChannel*>(SSL_get_app_data(ssl));
  if (self != nullptr && self->peerAlert_.empty()) self->peerAlert_ = SSL_alert_desc_string_long(value);
}

std::string E2eChannel::leafRefusal(X509* leaf) const {
  if (leaf == nullptr) return "it is missing";
  // The purpose check lets a certificate without any extended key usage
  // through; a peer must be marked for client authentication explicitly.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_SSL_CLIENT) == 0) {
    return "it does not carry the extended key usage clientAuth";
  }
  // Our own certificate coming back would be a reflection of this end.
  if (X509_cmp(leaf, context_->ownCert()) == 0 || keyPin(leaf) == context_->ownKeyPin()) {
    return "it is this client's own certificate";
  }
  const std::string name = commonName(leaf, kMaxCertNameBytes + 1);
  if (name.empty()) return "it carries no name";
  if (name.size() > kMaxNameBytes) {
    const std::string size = name.size() > kMaxCertNameBytes ? "more than " + std::to_string(kMaxCertNameBytes)
                                                             : std::to_string(name.size());
    return "its name is " + size + " bytes long, more than the " + std::to_string(kMaxNameBytes) +
           " bytes that a pinned name may have";
  }
  // The whole name against the listed one: a long name is listed in a form
  // that only the whole name matches, never a prefix of it.
  if (!expectedPeerName_.empty() && !listedNameMatches(expectedPeerName_, name)) {
    const std::string shown = foreignText(listedForm(name), kShownNameChars);
    // A short name written as the listed form of a long one would otherwise
    // read as "it names X, not X".
    if (listedForm(name) == expectedPeerName_) {
      return "its name is the text " + shown + " itself, not the longer name listed so";
    }
    // Shown as a list would show it, so that the two can be compared.
    return "it names " + shown + ", not " + foreignText(expectedPeerName_, kShownNameChars);
  }
  return {};
}

E2eStep E2eChannel::start() {
  E2eStep step;
  if (ended(state_) || handshakeDone_) return finished(std::move(step));
  // The caller writes its ClientHello; the callee only finds nothing to
  // read yet.
  handshakeStep(step);
  return finished(std::move(step));
}

E2eStep E2eChannel::feed(const uint8_t* payload, std::size_t len) {
  E2eStep step;
  if (ended(state_) || len == 0) return finished(std::move(step));
  if (len > kPayloadSize || payload == nullptr) {
    fail("a DATA packet claimed more bytes than a payload holds");
    return finished(std::move(step));
  }
  if (BIO_write(in_, payload, static_cast<int>(len)) != static_cast<int>(len)) {
    fail("out of memory for the received packet (" + takeTlsReason() + ")");
    return finished(std::move(step));
  }
  if (!handshakeDone_) handshakeStep(step);
  if (handshakeDone_ && !ended(state_)) readRecords(step);
  return finished(std::move(step));
}

void E2eChannel::handshakeStep(E2eStep& step) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    // Checked before the last flight leaves: a refused peer never sees our
    // Finished.
    if (!finishHandshake()) {
      fail(failure_);
      return;
    }
    drainOutput(step);
    handshakeDone_ = true;
    if (role_ == E2eRole::kCallee) {
      // The caller's Finished has come, so it accepted our certificate, and
      // we have accepted its: tell it so before anything else.
      const char ready[] = {kReadyKind, '\n'};
      if (!writeMessage(std::string_view(ready, sizeof ready), step)) return;
      becomeEstablished(step);
    }
    return;
  }
  const int e = SSL_get_error(ssl_.get(), r);
  drainOutput(step);  // a flight to send, or the alert that tells the peer why
  if (e == SSL_ERROR_WANT_READ) return;
  fail(tlsFailure(true));
}

bool E2eChannel::finishHandshake() {
  const X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (peer == nullptr || SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
    failure_ = "the peer's certificate was not verified";
    return false;
  }
  // The verify callback has checked the leaf already; checked once more on
  // the certificate that the connection kept.
  std::string why = leafRefusal(const_cast<X509*>(peer));
  if (!why.empty()) {
    failure_ = "the peer's certificate was refused: " + why;
    return false;
  }
  peerKeyPin_ = keyPin(peer);
  peerCertificateDer_ = certificateDer(peer);
  if (peerKeyPin_.empty() || peerCertificateDer_.empty()) {
    failure_ = "the peer's public key cannot be read";
    return false;
  }
  unsigned char material[kCodeBytes];
  if (SSL_export_keying_material(ssl_.get(), material, sizeof material, kCodeLabel, std::strlen(kCodeLabel), nullptr, 0,
                                 0) != 1) {
    failure_ = "the code cannot be derived (" + takeTlsReason() + ")";
    return false;
  }
  code_ = base32Code(material, sizeof material);
  OPENSSL_cleanse(material, sizeof material);
  peerName_ = commonName(peer, kMaxNameBytes);
  // Unchecked unless a CRL is held at all and the leaf's issuer had one.
  revocationChecked_ =
      (X509_VERIFY_PARAM_get_flags(SSL_get0_param(ssl_.get())) & X509_V_FLAG_CRL_CHECK) != 0 && !crlMissing_;
  // The issuer as verified: the next certificate of the verified chain.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_.get());
  if (chain != nullptr && sk_X509_num(chain) > 1) issuerName_ = commonName(sk_X509_value(chain, 1), kMaxNameBytes);
  return true;
}

void E2eChannel::becomeEstablished(E2eStep& step) {
  state_ = E2eState::kEstablished;
  step.established = true;
}

void E2eChannel::readRecords(E2eStep& step) {
  unsigned char buf[kReadBuffer];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      pending_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      OPENSSL_cleanse(buf, static_cast<std::size_t>(n));
      if (!takeMessages(step)) return;
      // Nothing more has arrived and TLS holds nothing back: another read
      // could only say so, at the cost of a second read for every record.
      if (BIO_ctrl_pending(in_) == 0 && SSL_has_pending(ssl_.get()) == 0) {
        drainOutput(step);
        return;
      }
      continue;
    }
    const int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ) {
      drainOutput(step);
      return;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: answer with ours, then the channel is over.
      endInOrder(step, "the peer closed the channel");
      return;
    }
    drainOutput(step);
    fail(tlsFailure(false));
    return;
  }
}

bool E2eChannel::takeMessages(E2eStep& step) {
  std::size_t from = 0;
  for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string_view message(pending_.data() + from, nl - from);
    const char kind = message.empty() ? '\0' : message[0];
    if (kind == kReadyKind && message.size() == 1 && role_ == E2eRole::kCaller && state_ == E2eState::kHandshaking) {
      becomeEstablished(step);
    } else if (kind == kLineKind && state_ == E2eState::kEstablished) {
      step.lines.emplace_back(message.substr(1));
    } else if (kind == kKeyKind && state_ == E2eState::kEstablished) {
      step.keys.emplace_back(message.substr(1));
    } else {
      fail("the peer sent a message out of place");
      return false;
    }
  }
  OPENSSL_cleanse(pending_.data(), from);
  pending_.erase(0, from);
  // A line's own bytes, its kind and its newline.
  if (pending_.size() > kMaxLineBytes + 2) {
    fail("the peer sent a line longer than this client takes");
    return false;
  }
  return true;
}

bool E2eChannel::writeMessage(std::string_view message, E2eStep& step) {
  // One record per piece, each drained on its own, so that every record
  // leaves in one payload of its own.
  for (std::size_t at = 0; at < message.size(); at += kRecordText) {
    const std::size_t n = std::min(kRecordText, message.size() - at);
    ERR_clear_error();
    if (SSL_write(ssl_.get(), message.data() + at, static_cast<int>(n)) != static_cast<int>(n)) {
      drainOutput(step);
      fail(tlsFailure(false));
      return false;
    }
    drainOutput(step);
  }
  return true;
}

void E2eChannel::drainOutput(E2eStep& step) {
  if (out_ == nullptr || !ssl_) return;
  for (std::size_t pending; (pending = BIO_ctrl_pending(out_)) > 0;) {
    E2ePayload payload(std::min(pending, kPayloadSize));
    const int got = BIO_read(out_, payload.data(), static_cast<int>(payload.size()));
    if (got <= 0) break;
    payload.resize(static_cast<std::size_t>(got));
    step.packets.push_back(std::move(payload));
  }
}

E2eStep E2eChannel::sendLine(std::string_view text) { return sendMessage(kLineKind, text); }

E2eStep E2eChannel::sendKey(std::string_view text) { return sendMessage(kKeyKind, text); }

E2eStep E2eChannel::sendMessage(char kind, std::string_view text) {
  E2eStep step;
  if (state_ != E2eState::kEstablished) {
    if (!ended(state_)) step.reason = "the authenticated channel is not set up yet";
    return finished(std::move(step));
  }
  if (text.find('\n') != std::string_view::npos) {
    step.reason = "a line cannot hold a newline";
    return finished(std::move(step));
  }
  if (text.size() > kMaxLineBytes) {
    step.reason = "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return finished(std::move(step));
  }
  std::string message;
  message.reserve(text.size() + 2);
  message += kind;
  message.append(text.data(), text.size());
  message += '\n';
  writeMessage(message, step);
  OPENSSL_cleanse(message.data(), message.size());
  return finished(std::move(step));
}

E2eStep E2eChannel::close() {
  E2eStep step;
  if (ended(state_)) return finished(std::move(step));
  endInOrder(step, "this end closed the channel");
  return finished(std::move(step));
}

E2eStep E2eChannel::transportEnded() {
  E2eStep step;
  if (ended(state_)) return finished(std::move(step));
  fail(handshakeDone_ ? "the call ended without the peer's close_notify, so its last packets "
                        "may have been dropped on the way"
                      : "the call ended before the authenticated channel was set up");
  return finished(std::move(step));
}

void E2eChannel::endInOrder(E2eStep& step, std::string reason) {
  // Before the handshake has completed there is no close_notify to send.
  if (handshakeDone_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    drainOutput(step);
  }
  state_ = E2eState::kClosed;
  failure_ = std::move(reason);
  ssl_.reset();
}

void E2eChannel::fail(std::string reason) {
  state_ = E2eState::kFailed;
  failure_ = std::move(reason);
  OPENSSL_cleanse(pending_.data(), pending_.size());
  pending_.clear();
  // The keys go with the SSL at once: nothing more is read or written.
  ssl_.reset();
  ERR_clear_error();
}

std::string E2eChannel::tlsFailure(bool handshake) {
  const std::string library = takeTlsReason();
  if (!refusal_.empty()) return "the peer's certificate was refused: " + refusal_;
  if (!peerAlert_.empty()) return "the peer ended the channel with the TLS alert \"" + peerAlert_ + "\"";
  if (handshake) return "the handshake failed (" + library + ")";
  return "a record failed its check: packets were changed, replayed, dropped or reordered on the way (" + library + ")";
}

E2eStep E2eChannel::finished(E2eStep step) const {
  step.state = state_;
  if (ended(state_) && step.reason.empty()) step.reason = failure_;
  return step;
}

}  // namespace orvex
