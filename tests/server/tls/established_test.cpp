// EstablishedConnections over real TLS connection objects on socket pairs:
// add, list and remove, and closeRevoked ending just the connections whose
// certificate a CRL of the test PKI revokes. The reload thread's closing
// and a servlet's removal meet only through the list's lock; here the test
// takes both parts in turn and checks what each leaves for the other.
#include "server/tls/established.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/tls_ptr.h"
#include "server/tls/cert_facts.h"
#include "server/tls/revocation.h"
#include "server/tls/tls_connection.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex {
namespace {

// Accepted: a server-side connection object and its client's end of the
// socket, as Accept makes one (the handshake is not needed here).
struct Accepted {
  std::shared_ptr<TlsConnection> conn;
  UniqueFd peer;
};

Accepted accepted(SSL_CTX* ctx) {
  Accepted a;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return a;
  a.peer.reset(fds[1]);
  a.conn = std::make_shared<TlsConnection>(SslPtr(SSL_new(ctx)), UniqueFd(fds[0]));
  return a;
}

X509Ptr clientCertificate(const std::string& name) {
  std::vector<X509Ptr> certs;
  std::string error;
  const std::string dir = testing::Pki::shared().client(name);
  if (!readCertificates(dir + "/client.crt", certs, error) || certs.empty()) return nullptr;
  return std::move(certs.front());
}

// endOfStream: whether the peer's end reads to its end (the server shut
// the socket down); bounded by a receive timeout should it never come.
bool endOfStream(int fd) {
  const timeval bound{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

class EstablishedConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ctx); }
  SslCtxPtr ctx{SSL_CTX_new(TLS_server_method())};
};

TEST_F(EstablishedConnectionsTest, AddListRemove) {
  EstablishedConnections established;
  EXPECT_EQ(established.size(), 0);
  EXPECT_TRUE(established.list().empty());
  Accepted a = accepted(ctx.get());
  Accepted b = accepted(ctx.get());
  ASSERT_TRUE(a.conn && b.conn);
  X509Ptr cert = clientCertificate("established-listed");
  ASSERT_TRUE(cert);

  established.add(a.conn, cert.get());
  established.add(b.conn, nullptr);  // a connection without a certificate is listed too
  EXPECT_EQ(established.size(), 2);
  const std::vector<EstablishedConnections::Listed> listed = established.list();
  ASSERT_EQ(listed.size(), 2u);
  std::set<const RecordWriter*> conns;
  for (const EstablishedConnections::Listed& l : listed) {
    conns.insert(l.conn);
    EXPECT_GT(l.since, 0);
    if (l.conn == a.conn.get()) {
      // A reference of the list's own: it outlives the caller's.
      ASSERT_TRUE(l.cert);
      EXPECT_EQ(X509_cmp(l.cert.get(), cert.get()), 0);
    } else {
      EXPECT_FALSE(l.cert);
    }
  }
  EXPECT_EQ(conns, (std::set<const RecordWriter*>{a.conn.get(), b.conn.get()}));

  cert.reset();                                    // the list keeps its own reference
  EXPECT_FALSE(established.remove(a.conn.get()));  // ended of its own accord
  EXPECT_FALSE(established.remove(a.conn.get()));  // not there any more
  EXPECT_EQ(established.size(), 1);
  ASSERT_EQ(established.list().size(), 1u);
  EXPECT_EQ(established.list().front().conn, b.conn.get());
  EXPECT_FALSE(established.remove(b.conn.get()));
  EXPECT_EQ(established.size(), 0);
}

TEST_F(EstablishedConnectionsTest, CloseRevokedEndsOnlyTheRevoked) {
  testing::Pki& pki = testing::Pki::shared();
  X509Ptr kept = clientCertificate("established-kept");
  X509Ptr revoked = clientCertificate("established-revoked");
  ASSERT_TRUE(kept && revoked);
  ASSERT_TRUE(pki.revoke("established-revoked"));
  testing::TempDir dir;
  const std::string crlFile = dir.file("crl.pem");
  ASSERT_TRUE(pki.makeCrl(crlFile));
  std::vector<X509Ptr> cas;
  std::string error;
  ASSERT_TRUE(readCertificates(pki.caCert(), cas, error)) << error;
  RevocationList crls;
  ASSERT_TRUE(crls.load(crlFile, cas, error)) << error;
  ASSERT_TRUE(crls.revokes(revoked.get()));
  ASSERT_FALSE(crls.revokes(kept.get()));

  EstablishedConnections established;
  Accepted goes = accepted(ctx.get());
  Accepted stays = accepted(ctx.get());
  Accepted bare = accepted(ctx.get());
  ASSERT_TRUE(goes.conn && stays.conn && bare.conn);
  established.add(goes.conn, revoked.get());
  established.add(stays.conn, kept.get());
  established.add(bare.conn, nullptr);

  const std::vector<std::string> lines = established.closeRevoked(crls);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Certificate revoked: closed the connection of subject ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("established-revoked"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("serial " + serialText(revoked.get())), std::string::npos) << lines[0];
  // Its socket is shut down: the client's end reads to its end.
  EXPECT_TRUE(endOfStream(goes.peer.get()));
  // Closed, but still the servlet's to remove: it counts until then, and is
  // no longer listed.
  EXPECT_EQ(established.size(), 3);
  std::set<const RecordWriter*> listed;
  for (const EstablishedConnections::Listed& l : established.list()) listed.insert(l.conn);
  EXPECT_EQ(listed, (std::set<const RecordWriter*>{stays.conn.get(), bare.conn.get()}));
  // A second reload with the same CRLs closes nothing again.
  EXPECT_TRUE(established.closeRevoked(crls).empty());

  // The servlet learns why its connection ended.
  EXPECT_TRUE(established.remove(goes.conn.get()));
  EXPECT_FALSE(established.remove(stays.conn.get()));
  EXPECT_FALSE(established.remove(bare.conn.get()));
  EXPECT_EQ(established.size(), 0);
  // The others' sockets were left alone: still open for writing.
  EXPECT_EQ(::write(stays.peer.get(), "x", 1), 1);
}

}  // namespace
}  // namespace orvex
