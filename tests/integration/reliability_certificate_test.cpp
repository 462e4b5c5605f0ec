// The certificate matrix against the server: every client that must not get
// in is rejected at the handshake, the reason is in Log.txt, nothing is
// registered, and the rejections leave no thread or descriptor behind.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "tests/integration/reliability_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

TlsTestClient::Options capped(int version) {
  TlsTestClient::Options o = TlsTestClient::forClient("alice");
  o.minVersion = version;
  o.maxVersion = version;
  return o;
}

TEST(ReliabilityCertificateTest, EveryUntrustedClientIsRejectedWithItsReasonLogged) {
  Pki& pki = Pki::shared();
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  struct Row {
    const char* name;
    TlsTestClient::Options options;
    const char* reason;  // in Log.txt
  };
  const Row rows[] = {
      {"no certificate", TlsTestClient::anonymous(), "peer did not return a certificate"},
      {"another CA", TlsTestClient::forClient("foreign", "--ca " + pki.otherCa()),
       "unable to get local issuer certificate"},
      {"expired", TlsTestClient::forClient("old", "--expired"), "certificate has expired"},
      {"not yet valid", TlsTestClient::forClient("early", "--not-yet-valid"), "certificate is not yet valid"},
      {"server-only certificate", TlsTestClient::forClient("srvonly", "--server-only"),
       "unsuitable certificate purpose"},
      {"self-signed", TlsTestClient::forClient("selfie", "--self-signed"), "self-signed certificate"},
      {"TLS 1.0", capped(TLS1_VERSION), "unsupported protocol"},
      {"TLS 1.1", capped(TLS1_1_VERSION), "unsupported protocol"},
  };
  // The baseline: a server with one registered client.
  int32_t keep = 0;
  auto keeper = registered(srv, "bob", &keep);
  ASSERT_TRUE(keeper);
  const int threads = srv.threadCount(), fds = srv.fdCount();
  int rejected = 0, logged = 0;
  std::string missing;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = srv.logText().size();
    TlsTestClient c(row.options);
    const bool r = c.rejected(srv.port());
    EXPECT_TRUE(r);
    rejected += r ? 1 : 0;
    // The reason of this rejection, logged after it was attempted.
    const bool found = waitUntil([&] { return srv.logText().find(row.reason, before) != std::string::npos; }, 10000);
    EXPECT_TRUE(found) << srv.logText().substr(before);
    if (found) {
      ++logged;
    } else {
      missing += std::string(" ") + row.name;
    }
  }
  EXPECT_TRUE(waitUntil([&] { return srv.threadCount() <= threads && srv.fdCount() <= fds; }, 20000));
  // Nothing was registered: the next real client gets the next id.
  TlsTestClient good(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(good.connect(srv.port())) << good.error() << "\n" << srv.diagnostics();
  EXPECT_EQ(good.registerClient(), keep + 1) << good.error();
  srv.stop();
  expectNoSecrets(srv);
  const int n = static_cast<int>(sizeof rows / sizeof rows[0]);
  recordFigure("certificate_matrix", std::to_string(rejected) + "/" + std::to_string(n) +
                                         " rejected (no certificate, another CA, expired, not yet valid, server-only, "
                                         "self-signed, TLS 1.0, TLS 1.1), reason in Log.txt for " +
                                         std::to_string(logged) + "/" + std::to_string(n) +
                                         (missing.empty() ? "" : ", missing:" + missing));
}

}  // namespace
}  // namespace orvex::testing
