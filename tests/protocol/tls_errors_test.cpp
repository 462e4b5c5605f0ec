#include "protocol/tls_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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
  SSL_CTX_free(ctx);
  ASSERT_NE(ERR_peek_error(), 0u);

  const std::string text = takeTlsErrors("private key");
  ASSERT_FALSE(text.empty());
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    EXPECT_EQ(text.compare(at, 13, "private key: "), 0) << text;
    const std::size_t end = text.find('\n', at);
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
  EXPECT_NE(text.find("peer said \\x1b]2;OWNED\\x07\\r\\nFAKE: line\n"), std::string::npos) << text;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << text;
  }
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(TlsErrorsTest, NothingQueuedIsNothingToSay) {
  ERR_clear_error();
  EXPECT_EQ(takeTlsErrors("handshake"), "");
}

}  // namespace
}  // namespace orvex
