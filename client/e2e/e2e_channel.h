// E2eChannel: one end of an authenticated call, TLS 1.3 between the two
// clients with the relayed DATA packets as its transport. The caller is the
// TLS client, the callee the TLS server; each presents its own client
// certificate and verifies the other's (E2eContext).
//
// Transport. The SSL reads from and writes to two memory BIOs. Every byte
// that TLS produces leaves as DATA payloads of at most kPayloadSize bytes
// (a handshake flight spans several); each received DATA payload is fed in
// whole. Each chat message is written as records of which every one fits
// one payload exactly (padded to it), so the relay learns only how many
// records a line took.
//
// Messages inside the channel: "T<text>\n" is a chat line (its text holds no
// newline), "K<text>\n" a conference's sender key (client/conference/),
// "R\n" is the callee's word, sent right after its handshake, that
// it has accepted the caller's certificate. A line longer than one record
// goes as several records and is returned only when its last one has come.
//
// When the channel is established: on the callee once the caller's Finished
// has come (the caller accepted the callee's certificate before sending
// it); on the caller once the callee's "R" has come. So both ends know that
// both certificates were accepted before either shows the call as
// authenticated or sends a line.
//
// Failures. A record that fails authentication (a changed, replayed, dropped
// or reordered packet), a TLS alert, a refused certificate, a protocol
// violation, or the end of the transport without the peer's close_notify end
// the channel for good (kFailed): it returns no further lines, and never a
// line that did not arrive whole and authenticated. The peer's close_notify
// ends it as kClosed. reason says why in one short text.
//
// Ownership and threads: the channel owns its SSL, the two BIOs and the keys
// inside them, all freed (and wiped by OpenSSL) when it goes away; it holds
// its E2eContext alive. Not thread-safe, like the SSL inside: one thread at a
// time, and the packets that calls return must leave in the order of the
// calls (all of one call's packets before any of the next call's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/e2e/e2e_context.h"
#include "client/e2e/known_peers.h"
#include "protocol/packet.h"
#include "protocol/tls_ptr.h"

namespace orvex {

enum class E2eRole { kCaller, kCallee };

enum class E2eState {
  kHandshaking,  // certificates not yet accepted by both ends
  kEstablished,  // lines may go both ways
  kFailed,       // ended by a failure (reason says which); for good
  kClosed,       // ended in order by either end's close_notify
};

// E2ePayload: the bytes of one DATA payload, 1 to kPayloadSize of them; the
// packet's length field is their count.
using E2ePayload = std::vector<uint8_t>;

// E2eStep: what one call of the channel produced.
struct E2eStep {
  std::vector<E2ePayload> packets;          // to send as DATA, in this order
  std::vector<std::string> lines;           // chat lines received whole, in order
  std::vector<std::string> keys;            // key messages received whole, in order
  E2eState state = E2eState::kHandshaking;  // the channel's state afterwards
  bool established = false;                 // the channel became established in this call
  // With kFailed or kClosed: why the channel ended. With another state: why
  // a sendLine was refused (the channel goes on). Empty otherwise.
  std::string reason;
};

class E2eChannel {
 public:
  // A TLS 1.3 record of one payload: 5 bytes of header, the text, one byte of
  // content type, padding, 16 bytes of tag.
  static constexpr std::size_t kRecordOverhead = 22;
  // Each record's text plus content type is padded to this block, so every
  // record of the channel's messages fills one payload exactly.
  static constexpr std::size_t kPaddingBlock = kPayloadSize - kRecordOverhead + 1;  // 987
  // The most message bytes one record carries.
  static constexpr std::size_t kRecordText = kPaddingBlock - 1;  // 986
  // The longest chat line that sendLine takes and a peer may send.
  static constexpr std::size_t kMaxLineBytes = 65536;
  // The code is 5 bytes of keying material in 8 base32 characters.
  static constexpr std::size_t kCodeBytes = 5;
  static constexpr char kCodeLabel[] = "EXPORTER-orvex-call-code";
  // Longest certificate name the channel takes: the longest that can be
  // pinned (known_peers). A longer one is refused with that reason, since
  // its key could never be pinned and so never be recognised again; the
  // whole name is read (up to kMaxCertNameBytes) and never cut.
  static constexpr std::size_t kMaxNameBytes = kMaxPeerNameBytes;

  // E2eChannel: one end of a call, role as given. expectedPeerName: the name
  // that the server listed for the peer (the user list for the id called on
  // the caller's end, the CALL_REQUEST's caller name on the callee's), in its
  // listed form (protocol/user_names.h): the peer's whole certificate name
  // must be that name (listedNameMatches), else the certificate is refused.
  // Empty: no name is checked (nameChecked() tells). When the SSL cannot be
  // made the channel starts as kFailed, with the reason.
  E2eChannel(std::shared_ptr<const E2eContext> context, E2eRole role, std::string expectedPeerName = {});
  ~E2eChannel();
  E2eChannel(const E2eChannel&) = delete;
  E2eChannel& operator=(const E2eChannel&) = delete;

  // start: begins the handshake. The caller's step holds its first flight
  // (the ClientHello); the callee's holds nothing, as it waits for it.
  E2eStep start();

  // feed: one received DATA payload (its first len bytes, len up to
  // kPayloadSize). Returns the packets to answer with (handshake flights,
  // the callee's "R", an alert, a close_notify), the lines that completed,
  // and the state. A zero len changes nothing; a len above kPayloadSize
  // fails the channel. Nothing happens once the channel has ended.
  E2eStep feed(const uint8_t* payload, std::size_t len);

  // sendLine: the packets of one chat line. Refused (reason set, state as
  // before, no packets) before the channel is established, after it ended,
  // and for a text with a newline or longer than kMaxLineBytes.
  E2eStep sendLine(std::string_view text);

  // sendKey: the packets of one key message (a conference's sender key),
  // refused as sendLine refuses.
  E2eStep sendKey(std::string_view text);

  // close: ends this end in order: the packets of its close_notify (none
  // before the handshake has completed). The channel is kClosed afterwards
  // and takes nothing more; a channel that already ended stays as it is.
  E2eStep close();

  // transportEnded: the call ended outside the channel (END_CALL, the peer
  // left, a time limit). A channel that the peer had not closed with
  // close_notify counts as cut short: kFailed, with the reason.
  E2eStep transportEnded();

  E2eState state() const { return state_; }
  E2eRole role() const { return role_; }

  // Set once established (empty before):
  // peerName: the commonName of the peer's verified certificate, as is
  // (show it through printableName).
  const std::string& peerName() const { return peerName_; }
  // issuerName: the commonName of the CA that issued it, from the verified chain.
  const std::string& issuerName() const { return issuerName_; }
  // code: 8 base32 characters (A-Z, 2-7) from SSL_export_keying_material,
  // the same on both ends of one channel.
  const std::string& code() const { return code_; }
  // peerKeyPin: keyPin() of the peer's certificate.
  const std::string& peerKeyPin() const { return peerKeyPin_; }
  // peerCertificateDer: the peer's certificate, DER (a conference's code is
  // made over its members' certificates).
  const std::string& peerCertificateDer() const { return peerCertificateDer_; }
  // nameChecked: the peer's name was compared with a listed name (the
  // channel was given a non-empty expectedPeerName). When false, nothing but
  // the CA vouches for the name: show that no listed name was checked.
  bool nameChecked() const { return !expectedPeerName_.empty(); }
  // revocationChecked: the peer's certificate was checked against a CRL of
  // its issuer. False when the context holds no CRL, or none of that issuer
  // (the certificate is then accepted: its revocation cannot be known).
  bool revocationChecked() const { return handshakeDone_ && revocationChecked_; }
  // crlExpired: the CRL it was checked against is out of date (past its
  // nextUpdate, or not yet valid). Its revoked certificates are still
  // refused; the others are accepted, as refusing every peer until a new CRL
  // comes would end all calls, but one revoked after that CRL was issued
  // would pass too: warn.
  bool crlExpired() const { return handshakeDone_ && crlExpired_; }

 private:
  // The verify callback reaches the channel through the SSL's app data.
  static int verifyPeer(int preverifyOk, X509_STORE_CTX* store);
  static void onInfo(const SSL* ssl, int where, int value);

  // leafRefusal: why the verified leaf certificate is refused, or empty.
  std::string leafRefusal(X509* leaf) const;
  // revocationGap: the verifier's error err on the leaf is one that a peer
  // passes (no CRL of its issuer, an out-of-date CRL); notes which.
  bool revocationGap(int err, int depth);
  void handshakeStep(E2eStep& step);
  void readRecords(E2eStep& step);
  bool takeMessages(E2eStep& step);
  bool finishHandshake();
  void becomeEstablished(E2eStep& step);
  E2eStep sendMessage(char kind, std::string_view text);
  bool writeMessage(std::string_view message, E2eStep& step);
  void drainOutput(E2eStep& step);
  // endInOrder: sends this end's close_notify (once the handshake is done)
  // and ends the channel as kClosed; fail: ends it as kFailed. Both free the SSL.
  void endInOrder(E2eStep& step, std::string reason);
  void fail(std::string reason);
  // tlsFailure: the reason for a failed SSL_* call, from what the callbacks
  // saw and the error queue (which it empties).
  std::string tlsFailure(bool handshake);
  E2eStep finished(E2eStep step) const;

  std::shared_ptr<const E2eContext> context_;
  const E2eRole role_;
  const std::string expectedPeerName_;
  SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_: what the peer sent, for TLS to read
  BIO* out_ = nullptr;  // owned by ssl_: what TLS wrote, for the peer
  E2eState state_ = E2eState::kHandshaking;
  bool handshakeDone_ = false;  // TLS handshake complete (caller: "R" may still be due)
  std::string failure_;         // why it ended, once kFailed or kClosed
  std::string refusal_;         // why our side refused the peer's certificate
  std::string peerAlert_;       // the fatal alert that the peer sent, if any
  std::string pending_;         // received message bytes not yet up to a newline
  // Set by the verify callback: what the revocation check of the leaf found.
  bool crlMissing_ = false;
  bool revocationChecked_ = false;
  bool crlExpired_ = false;

  std::string peerName_;
  std::string issuerName_;
  std::string code_;
  std::string peerKeyPin_;
  std::string peerCertificateDer_;
};

// certificateDer: cert's DER encoding; empty when it cannot be made.
std::string certificateDer(const X509* cert);

// formatCallCode: the code as the two people read it, "XXXX-XXXX".
std::string formatCallCode(const std::string& code);

// base32Code: n bytes as RFC 4648 base32 without padding (A-Z, 2-7), five
// bits per character from the most significant bit.
std::string base32Code(const unsigned char* bytes, std::size_t n);

}  // namespace orvex
