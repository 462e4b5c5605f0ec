/*
 * Checks the readers of OpenSSL's error queue against real queue contents, made either by failing
 * library calls or by raising chosen errors. The queue belongs to the thread and outlives a test,
 * so each test clears it before filling it. A reader is then judged on two things: the text it
 * returns and, where entries were queued, what it leaves behind. The later table runs several
 * readers over the same queues, so that one that drains and one that only looks can be compared
 * directly.
 */
#include "protocol/tls_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <functional>
#include <string>

namespace orvex {
namespace {

TEST(TlsErrorsTest, EveryLineNamesTheFailedStep) {
  ERR_clear_error();
  // Two real failures of the library, queued one after the other.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(SSL_CTX_use_certificate_file(ctx, "/nonexistent/cert.pem", SSL_FILETYPE_PEM), 1);
  EXPECT_NE(SSL_CTX_use_PrivateKey_file(ctx, "/nonexistent/key.pem", SSL_FILETYPE_PEM), 1);
  // Freed before the next assertion, which returns from the test when it fails and would leak the
  // context.
  SSL_CTX_free(ctx);
  ASSERT_NE(ERR_peek_error(), 0u);

  const std::string text = takeTlsErrors("private key");
  ASSERT_FALSE(text.empty());
  std::size_t lines = 0;
  // Walks line by line, with `at` on the first character of each; 13 is the length of "private
  // key: ".
  for (std::size_t at = 0; at < text.size(); ++lines) {
    EXPECT_EQ(text.compare(at, 13, "private key: "), 0) << text;
    const std::size_t end = text.find('\n', at);
    // This has to stop the test: npos + 1 wraps to 0, so the loop would start over and never end.
    ASSERT_NE(end, std::string::npos) << text;
    at = end + 1;
  }
  EXPECT_GE(lines, 2u) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);  // drained
}

// An error's data may hold what a peer sent: it comes out gated, and each
// error stays one line.
TEST(TlsErrorsTest, PeerTextInAnErrorIsEscaped) {
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_PACKET, "peer said \x1b]2;OWNED\x07\r\nFAKE: line");
  const std::string text = takeTlsErrors("read");
  // The doubled backslashes expect the escapes as visible text, four characters for \x1b, while
  // the final \n is the real line end.
  EXPECT_NE(text.find("peer said \\x1b]2;OWNED\\x07\\r\\nFAKE: line\n"), std::string::npos) << text;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the 0x20 comparison.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << text;
  }
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(TlsErrorsTest, NothingQueuedIsNothingToSay) {
  ERR_clear_error();
  EXPECT_EQ(takeTlsErrors("handshake"), "");
}

// Each reader of one reason, over one table of queues: what it says, and
// whether it leaves the queue for the step's own report.
TEST(TlsErrorsTest, ReasonReadersSayTheCauseAndKeepOrDrainTheQueue) {
  // The texts of the TLS library's reasons, as both programs load them.
  ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr), 1);
  struct Queue {
    const char* name;
    std::function<void()> fill;
  };
  const Queue none{"nothing queued", [] {}};
  const Queue library{"a library error", [] { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET); }};
  const Queue system{"a system error", [] { ERR_raise(ERR_LIB_SYS, ENOENT); }};
  // The reason is the oldest error's; the alert, the newest, is found too.
  const Queue twoErrors{"an error, then a certificate alert", [] {
                          ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
                          ERR_raise(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA);
                        }};
  const Queue otherAlert{"an alert about something else",
                         [] { ERR_raise(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION); }};
  // This queue and the missing key file end in the same PEM error; only the older entry beneath it
  // tells a wrong passphrase from an absent file.
  const Queue decrypt{"a key that does not decrypt", [] {
                        ERR_raise(ERR_LIB_PROV, PROV_R_BAD_DECRYPT);
                        ERR_raise(ERR_LIB_PEM, ERR_R_PEM_LIB);
                      }};
  const Queue missingKey{"a key file that is not there", [] {
                           ERR_raise(ERR_LIB_SYS, ENOENT);
                           ERR_raise(ERR_LIB_PEM, ERR_R_PEM_LIB);
                         }};

  struct Row {
    // A reference, so the queues above must outlive the table.
    const Queue& queue;
    const char* reader;
    std::function<std::string()> read;
    std::string expected;
    bool drains;
  };
  const auto decryptText = [] { return std::string(queuedDecryptFailure() ? "yes" : "no"); };
  const Row rows[] = {
      {none, "queuedReason", queuedReason, "unknown error", false},
      {library, "queuedReason", queuedReason, "bad packet", false},
      {system, "queuedReason", queuedReason, "no such file or directory", false},
      {twoErrors, "queuedReason", queuedReason, "bad packet", false},
      {none, "takeTlsReason", takeTlsReason, "unknown", true},
      {library, "takeTlsReason", takeTlsReason, "bad packet", true},
      {system, "takeTlsReason", takeTlsReason, "no such file or directory", true},
      {twoErrors, "takeTlsReason", takeTlsReason, "bad packet", true},
      {none, "queuedCertificateAlert", queuedCertificateAlert, "", false},
      {library, "queuedCertificateAlert", queuedCertificateAlert, "", false},
      {twoErrors, "queuedCertificateAlert", queuedCertificateAlert, "tlsv1 alert unknown ca", false},
      {otherAlert, "queuedCertificateAlert", queuedCertificateAlert, "", false},
      {none, "queuedDecryptFailure", decryptText, "no", false},
      {decrypt, "queuedDecryptFailure", decryptText, "yes", false},
      {missingKey, "queuedDecryptFailure", decryptText, "no", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reader) + ", " + row.queue.name);
    // Rows that do not drain leave their entries, which would otherwise be the oldest ones in the
    // next row's queue.
    ERR_clear_error();
    row.queue.fill();
    // Peeking gives the oldest entry's code without removing it, or 0 for an empty queue.
    const unsigned long before = ERR_peek_error();
    EXPECT_EQ(row.read(), row.expected);
    EXPECT_EQ(ERR_peek_error(), row.drains ? 0u : before);
  }
  // The last row does not drain, so its two errors would stay queued for whatever runs next on
  // this thread.
  ERR_clear_error();
}

}  // namespace
}  // namespace orvex
