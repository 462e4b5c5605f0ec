// orvex-server --check-config: every way a configuration can be wrong gives
// exit status 78 and names the file and the reason; a good one gives 0 and
// the expiry dates; none of them writes anything.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/deploy_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

// The time offset from now, as GNU date understands it ("-1 day"), in the form 20200101000000Z
// that orvex-pki takes. The offset goes into a shell command between single quotes, so it must
// hold none itself. If the command cannot be run, the result is an empty string.
std::string utc(const char* offset) {
  char buf[32];
  const std::string cmd = std::string("date -u -d '") + offset + "' +%Y%m%d%H%M%SZ";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs the real binary once for each row, in a directory made for that row, and compares exit
// status, message and directory contents. To add a case, add a row; the loop needs no change
// unless the case needs files other than the certificate and the key.
TEST(CheckConfigTest, ExitStatusAndMessageForEachCase) {
  Pki& pki = Pki::shared();
  const std::string other = pki.otherServer();
  // Checked here because the rows append file names to it: an empty string would turn into the
  // path /serverkey.pem and give a failure for another reason.
  ASSERT_FALSE(other.empty());
  // An expired server certificate, issued by the same CA.
  TempDir expired("orvex-expired");
  // Valid from 30 days ago until yesterday, with the same CA, host name and pass phrase as the
  // good one, so that its age is the only thing wrong with it.
  ASSERT_TRUE(Pki::orvexPki("server '" + pki.caDir() + "' localhost --san IP:127.0.0.1 --passphrase-file '" +
                            pki.serverPassphraseFile() + "' --not-before " + utc("-30 days") + " --not-after " +
                            utc("-1 day") + " --out '" + expired.path() + "'"));
  TempDir crls("orvex-crls");
  const std::string goodCrl = crls.file("good.pem");
  const std::string oldCrl = crls.file("old.pem");
  ASSERT_TRUE(pki.makeCrl(goodCrl, "--days 30"));
  // A fixed date in the past, so that the row can look for the exact expiry time in the message.
  ASSERT_TRUE(pki.makeCrl(oldCrl, "--next-update 20200101000000Z"));

  struct Row {
    const char* name;
    std::string cert, key;  // copied to server.crt and serverkey.pem; empty: not there
    Env env;
    int status;
    // Part of the message is enough; dates and serials that change from run to run are left out of
    // it.
    const char* text;  // in stdout (0) or stderr (78)
  };
  const std::string pass = pki.serverPassphraseFile();
  const Row rows[] = {
      {"good", pki.serverCert(), pki.serverKey(), {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}}, 0, "configuration OK"},
      {"good with a CRL",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_CRL_FILE", goodCrl}},
       0,
       "CRL: /CN=ORVEX Development CA, 0 revoked, next update"},
      {"key that does not match",
       pki.serverCert(),
       other + "/serverkey.pem",
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}},
       78,
       "serverkey.pem: the private key does not match the certificate in server.crt"},
      {"wrong pass phrase",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE", "not-it"}},
       78,
       "serverkey.pem: the private key cannot be loaded (wrong pass phrase"},
      {"missing certificate",
       "",
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}},
       78,
       "server.crt: cannot be read: No such file or directory"},
      {"missing pass-phrase file",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", "/nonexistent/pass"}},
       78,
       "ORVEX_SERVER_PASSPHRASE_FILE /nonexistent/pass: cannot be read"},
      {"missing client CA file",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_CLIENT_CA_FILE", "/nonexistent/ca.pem"}},
       78,
       "/nonexistent/ca.pem: cannot be read"},
      {"expired certificate",
       expired.file("server.crt"),
       expired.file("serverkey.pem"),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}},
       78,
       "server.crt: the certificate of /CN=localhost expired on"},
      {"expired CRL",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_CRL_FILE", oldCrl}},
       78,
       "the CRL of /CN=ORVEX Development CA expired on 2020-01-01 00:00:00 UTC"},
      {"CRL of a CA the clients do not chain to",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_CRL_FILE", pki.otherCa() + "/crl.pem"}},
       78,
       "is not signed by any of the client CAs"},
      {"one node of a thousand clients",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_MAX_CLIENTS", "1000"}},
       0,
       "one node, up to 1000 clients"},
      {"a node of a cluster",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass},
        {"ORVEX_CLUSTER_URL", "tls://127.0.0.1:4222,tls://127.0.0.2:4222"},
        {"ORVEX_NODE_NAME", "n1"}},
       0,
       "cluster: node n1, 2 NATS servers listed, up to 99 clients in the cluster\n"
       "cluster certificate: /CN=localhost, serial "},
      {"a cluster key that does not match",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass},
        {"ORVEX_CLUSTER_URL", "nats://127.0.0.1"},
        {"ORVEX_CLUSTER_KEY_FILE", other + "/serverkey.pem"}},
       78,
       "cluster: ORVEX_CLUSTER_KEY_FILE "},
      {"a cluster CA file missing",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass},
        {"ORVEX_CLUSTER_URL", "nats://127.0.0.1"},
        {"ORVEX_CLUSTER_CA_FILE", "/nonexistent/nats-ca.pem"}},
       78,
       "cluster: ORVEX_CLUSTER_CA_FILE /nonexistent/nats-ca.pem: cannot be read"},
      {"a cluster URL of another scheme",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_CLUSTER_URL", "nats://a, http://b"}},
       78,
       "ORVEX_CLUSTER_URL item 2 must be nats://host[:port] or tls://host[:port]"},
      {"unknown trace mode",
       pki.serverCert(),
       pki.serverKey(),
       {{"ORVEX_SERVER_PASSPHRASE_FILE", pass}, {"ORVEX_TRACE", "all"}},
       78,
       "ORVEX_TRACE must be packets or off"},
  };
  // Makes the crl.pem that the row with the foreign CRL names. The row holds only the path, so it
  // is soon enough to make the file here, before the loop runs the server.
  ASSERT_TRUE(Pki::orvexPki("crl '" + pki.otherCa() + "'"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that the row without a certificate cannot find one left by
    // the row before it.
    TempDir wd("orvex-check");
    if (!row.cert.empty()) {
      ASSERT_TRUE(copyFile(row.cert, wd.file("server.crt")));
    }
    if (!row.key.empty()) {
      ASSERT_TRUE(copyFile(row.key, wd.file("serverkey.pem")));
    }
    // Taken after the copies and before the run, so that a difference later can come only from the
    // server.
    const auto before = snapshot(wd.path());
    // The working directory matters: the server finds server.crt and serverkey.pem there by their
    // plain names, and the messages show them without a path.
    const ChildResult r = runProgram(serverBinary(), {"--check-config"}, wd.path(), row.env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // A report goes to stdout and a complaint to stderr; a text on the wrong stream fails the row.
    EXPECT_NE((row.status == 0 ? r.out : r.err).find(row.text), std::string::npos) << r.out << r.err;
    // A good configuration must also name the certificate and the client CA it found, and leave
    // stderr empty, whatever else the row sets.
    if (row.status == 0) {
      EXPECT_NE(r.out.find("server certificate: /CN=localhost, serial "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("client CA: /CN=ORVEX Development CA"), std::string::npos) << r.out;
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Nothing written: no Log.txt, every file as it was.
    EXPECT_EQ(snapshot(wd.path()), before);
    // The pass phrase itself must not appear on either stream, whether the check succeeds or
    // fails. The path of its file may, and the row with the missing file expects it.
    EXPECT_EQ(r.out.find(pki.serverPassphrase()), std::string::npos);
    EXPECT_EQ(r.err.find(pki.serverPassphrase()), std::string::npos);
  }
}

TEST(CheckConfigTest, ServerRefusesABadSettingBeforeItStarts) {
  // Outside --check-config too: the service manager sees 78 and does not
  // restart a server that cannot work.
  TempDir wd("orvex-check");
  // No certificate is put into the directory, so status 78 alone would not show which fault was
  // found; the text looked for below ties it to the trace setting.
  const ChildResult r = runProgram(serverBinary(), {}, wd.path(), {{"ORVEX_TRACE", "verbose"}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 78);
  EXPECT_NE(r.err.find("ORVEX_TRACE must be packets or off"), std::string::npos) << r.err;
  // The refusal comes before a log file is made.
  EXPECT_TRUE(snapshot(wd.path()).empty());
}

}  // namespace
}  // namespace orvex::testing
