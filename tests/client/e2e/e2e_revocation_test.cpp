// Revocation inside the authenticated channel: CRLs of the peer CA, from the
// CRL file and from the server, with real certificates and CRLs of the PKI
// script; and the check that keeps a public CA from being the peer CA.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_context.h"
#include "client/e2e/e2e_policy.h"
#include "client/e2e/known_peers.h"
#include "protocol/foreign_text.h"
#include "protocol/tls_ptr.h"
#include "tests/client/e2e_test_support.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {
namespace {

bool hasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// printableLine: one line of text that a terminal shows as it is.
bool printableLine(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// utcStamp: now plus seconds as YYYYMMDDHHMMSSZ.
std::string utcStamp(long seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

// derOf: the DER encodings of every CRL of a PEM file, concatenated, as the
// server hands them over.
std::string derOf(const std::string& pemFile) {
  std::string der;
  BioPtr in(BIO_new_file(pemFile.c_str(), "r"));
  EXPECT_TRUE(in) << pemFile;
  if (!in) return der;
  for (;;) {
    X509CrlPtr crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr));
    if (!crl) break;
    unsigned char* bytes = nullptr;
    const int len = i2d_X509_CRL(crl.get(), &bytes);
    EXPECT_GT(len, 0);
    if (len > 0) der.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
    OPENSSL_free(bytes);
  }
  ERR_clear_error();
  EXPECT_FALSE(der.empty()) << pemFile;
  return der;
}

std::string serialOf(const std::string& certFile) {
  BioPtr in(BIO_new_file(certFile.c_str(), "r"));
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  EXPECT_TRUE(cert) << certFile;
  return serialText(cert.get());
}

// The PKI's revocation material, made once per test process: dave's
// certificate revoked by the development CA, its CRLs (current and
// expired), a CRL of another CA, and a forgery: a CRL that claims to come
// from a CA of the same name, with another key, revoking bob.
struct RevocationPki {
  std::string daveDir;
  std::string daveSerial;
  std::string crl;         // of the development CA, dave revoked
  std::string expiredCrl;  // the same, past its nextUpdate
  std::string otherCrl;    // of the other CA, nothing revoked
  std::string forgedCrl;   // "ORVEX Development CA" of another key, bob revoked
  std::string bothCas;     // the development CA and the other CA in one file
};

const RevocationPki& revocationPki() {
  static const RevocationPki made = [] {
    Pki& pki = Pki::shared();
    RevocationPki r;
    const std::string dir = pki.dir() + "/crls";
    std::error_code dirError;
    std::filesystem::create_directories(dir, dirError);
    EXPECT_FALSE(dirError) << dir;
    r.daveDir = clientDir("dave");
    r.daveSerial = serialOf(r.daveDir + "/client.crt");
    EXPECT_TRUE(pki.revoke("dave"));
    r.crl = dir + "/dev.pem";
    EXPECT_TRUE(pki.makeCrl(r.crl));
    r.expiredCrl = dir + "/dev-expired.pem";
    EXPECT_TRUE(pki.makeCrl(r.expiredCrl, "--next-update " + utcStamp(-2 * 24 * 3600)));
    const std::string otherCa = pki.otherCa();
    r.otherCrl = dir + "/other.pem";
    EXPECT_TRUE(Pki::orvexPki("crl '" + otherCa + "' --out '" + r.otherCrl + "'"));
    const std::string fake = dir + "/fake-ca";
    EXPECT_TRUE(Pki::orvexPki("init '" + fake + "' --no-passphrase --cn 'ORVEX Development CA'"));
    const std::string revokeBob = "openssl ca -batch -config '" + fake + "/openssl.cnf' -revoke '" + clientDir("bob") +
                                  "/client.crt' >/dev/null 2>&1";
    EXPECT_EQ(std::system(revokeBob.c_str()), 0);
    r.forgedCrl = dir + "/forged.pem";
    EXPECT_TRUE(Pki::orvexPki("crl '" + fake + "' --out '" + r.forgedCrl + "'"));
    r.bothCas = dir + "/both-cas.pem";
    EXPECT_TRUE(writeFile(r.bothCas, readFile(pki.caCert()) + readFile(otherCa + "/ca.crt")));
    return r;
  }();
  return made;
}

// One end of a call: its client directory and the CRLs its context holds.
struct EndSetup {
  std::string dir;
  std::string crlFile = "";    // peerCrlFile
  std::string serverCrl = "";  // a PEM file whose CRLs are given to addCrls
  std::string caFile = "";
};

std::shared_ptr<const E2eContext> contextFor(const EndSetup& end) {
  if (end.crlFile.empty() && end.serverCrl.empty() && end.caFile.empty()) return contextOf(end.dir);
  std::string error;
  auto context = freshContextOf(end.dir, end.crlFile, end.caFile, &error);
  EXPECT_TRUE(context) << end.dir << ": " << error;
  if (context && !end.serverCrl.empty()) {
    std::string report;
    EXPECT_TRUE(context->addCrls(derOf(end.serverCrl), &report)) << report;
    EXPECT_TRUE(hasText(report, "kept")) << report;
  }
  return context;
}

enum class Refuser { kNobody, kCaller, kCallee };

struct RevocationRow {
  const char* name;
  EndSetup caller;
  EndSetup callee;
  Refuser refuser;
  std::string reasonPart;          // of the refuser's reason
  bool revocationChecked = false;  // with kNobody: both ends
  bool crlExpired = false;         // with kNobody: both ends
};

TEST(E2eRevocation, EachEndChecksThePeerAgainstTheCrlOfItsIssuer) {
  const RevocationPki& r = revocationPki();
  const std::string alice = clientDir("alice");
  const std::string bob = clientDir("bob");
  const std::string revoked = "its certificate (serial " + r.daveSerial + ") has been revoked by ORVEX Development CA";
  const std::vector<RevocationRow> rows = {
      {"revoked callee, CRL file", {alice, r.crl}, {r.daveDir}, Refuser::kCaller, revoked},
      {"revoked caller, CRL file", {r.daveDir}, {bob, r.crl}, Refuser::kCallee, revoked},
      {"revoked callee, CRL from the server", {alice, "", r.crl}, {r.daveDir}, Refuser::kCaller, revoked},
      {"revoked caller, CRL from the server", {r.daveDir}, {bob, "", r.crl}, Refuser::kCallee, revoked},
      {"good peers, both checked", {alice, r.crl}, {bob, "", r.crl}, Refuser::kNobody, "", true, false},
      {"expired CRL, revoked callee", {alice, r.expiredCrl}, {r.daveDir}, Refuser::kCaller, revoked},
      {"expired CRL, revoked caller", {r.daveDir}, {bob, "", r.expiredCrl}, Refuser::kCallee, revoked},
      {"expired CRL, good peers", {alice, r.expiredCrl}, {bob, "", r.expiredCrl}, Refuser::kNobody, "", true, true},
      // Only the other CA's CRL: the development CA's peers cannot be
      // checked, so even the revoked one passes, and the ends say so.
      {"no CRL of the issuer, good peers",
       {alice, r.otherCrl, "", r.bothCas},
       {bob, "", r.otherCrl, r.bothCas},
       Refuser::kNobody,
       "",
       false,
       false},
      {"no CRL of the issuer, revoked callee",
       {alice, r.otherCrl, "", r.bothCas},
       {r.daveDir},
       Refuser::kNobody,
       "",
       false,
       false},
      {"no CRL at all", {alice}, {bob}, Refuser::kNobody, "", false, false},
  };
  for (const RevocationRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto callerContext = contextFor(row.caller);
    auto calleeContext = contextFor(row.callee);
    ASSERT_TRUE(callerContext && calleeContext);
    ChannelPair pair(callerContext, calleeContext);
    const bool established = pair.handshake();
    if (row.refuser == Refuser::kNobody) {
      ASSERT_TRUE(established) << pair.callerLog.last.reason << " / " << pair.calleeLog.last.reason;
      // What each end can tell of its own check; the revoked callee of the
      // unchecked row is only not refused by the end that holds a CRL.
      EXPECT_EQ(pair.caller.revocationChecked(), row.revocationChecked);
      EXPECT_EQ(pair.caller.crlExpired(), row.crlExpired);
      if (!row.callee.crlFile.empty() || !row.callee.serverCrl.empty()) {
        EXPECT_EQ(pair.callee.revocationChecked(), row.revocationChecked);
        EXPECT_EQ(pair.callee.crlExpired(), row.crlExpired);
      }
      continue;
    }
    EXPECT_FALSE(established);
    EXPECT_FALSE(pair.callerLog.established);
    EXPECT_FALSE(pair.calleeLog.established);
    const bool byCaller = row.refuser == Refuser::kCaller;
    const EndLog& refuser = byCaller ? pair.callerLog : pair.calleeLog;
    const EndLog& refused = byCaller ? pair.calleeLog : pair.callerLog;
    EXPECT_EQ((byCaller ? pair.caller : pair.callee).state(), E2eState::kFailed);
    EXPECT_TRUE(hasText(refuser.last.reason, "the peer's certificate was refused: " + row.reasonPart))
        << refuser.last.reason;
    EXPECT_TRUE(printableLine(refuser.last.reason)) << refuser.last.reason;
    // The revoked end hears of it through an alert, and neither end took a
    // name, a key or a code from the refused handshake.
    EXPECT_TRUE(hasText(refused.last.reason, "alert")) << refused.last.reason;
    const E2eChannel& checker = byCaller ? pair.caller : pair.callee;
    EXPECT_TRUE(checker.peerName().empty());
    EXPECT_TRUE(checker.peerKeyPin().empty());
    EXPECT_TRUE(checker.code().empty());
  }
}

struct AddRow {
  const char* name;
  std::string der;
  bool allKept;
  std::vector<std::string> reportParts;
  bool holdsDevCrl;  // dave is refused afterwards
};

TEST(E2eRevocation, OnlyCrlsSignedByAPeerCaAreKeptFromTheServer) {
  const RevocationPki& r = revocationPki();
  const std::string genuine = derOf(r.crl);
  const std::string forged = derOf(r.forgedCrl);
  std::string badSignature = genuine;
  badSignature.back() = static_cast<char>(badSignature.back() ^ 0x01);
  // A relay that takes dave off the list: one bit of his serial changed.
  std::string unrevoked = genuine;
  BioPtr serialIn(BIO_new_file((r.daveDir + "/client.crt").c_str(), "r"));
  X509Ptr daveCert(PEM_read_bio_X509(serialIn.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(daveCert);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(daveCert.get());
  const std::string serialBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                                static_cast<std::size_t>(ASN1_STRING_length(serial)));
  const std::size_t at = unrevoked.find(serialBytes);
  ASSERT_NE(at, std::string::npos);
  unrevoked[at + serialBytes.size() - 1] = static_cast<char>(unrevoked[at + serialBytes.size() - 1] ^ 0x01);

  const std::vector<AddRow> rows = {
      {"genuine", genuine, true, {"CRL 1 of ORVEX Development CA (1 revoked, next update ", "): kept"}, true},
      {"of another CA",
       derOf(r.otherCrl),
       false,
       {"CRL 1 of Other Test CA", "dropped, its issuer is not a peer CA"},
       false},
      {"forged under the CA's name", forged, false, {"dropped, its signature does not verify"}, false},
      {"signature changed", badSignature, false, {"dropped, its signature does not verify"}, false},
      {"revoked serial changed", unrevoked, false, {"dropped, its signature does not verify"}, false},
      {"cut short", genuine.substr(0, genuine.size() / 2), false, {"bytes from 0 on are not a CRL"}, false},
      {"not DER", std::string("\x30\x03garbage", 9), false, {"bytes from 0 on are not a CRL"}, false},
      {"genuine, then garbage",
       genuine + "garbage",
       false,
       {"CRL 1 of ORVEX Development CA", "kept; bytes from " + std::to_string(genuine.size()) + " on are not a CRL"},
       true},
      {"forged, then genuine",
       forged + genuine,
       false,
       {"CRL 1 of ORVEX", "dropped", "; CRL 2 of ORVEX", "kept"},
       true},
      {"nothing", "", true, {}, false},
  };
  const std::string bob = clientDir("bob");
  for (const AddRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    auto alice = freshContextOf(clientDir("alice"), "", "", &error);
    ASSERT_TRUE(alice) << error;
    std::string report = "not set";
    EXPECT_EQ(alice->addCrls(row.der, &report), row.allKept) << report;
    for (const std::string& part : row.reportParts) EXPECT_TRUE(hasText(report, part)) << report;
    if (row.reportParts.empty()) {
      EXPECT_EQ(report, "");
    }
    EXPECT_TRUE(printableLine(report)) << report;
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(alice->checksRevocation(), row.holdsDevCrl);

    // Whatever was dropped blocks nobody: bob (revoked by the forgery) gets
    // through, checked only when the genuine CRL was kept.
    ChannelPair good(alice, contextOf(bob));
    ASSERT_TRUE(good.handshake()) << good.callerLog.last.reason;
    EXPECT_EQ(good.caller.revocationChecked(), row.holdsDevCrl);
    ChannelPair withDave(alice, contextOf(r.daveDir));
    EXPECT_EQ(withDave.handshake(), !row.holdsDevCrl) << withDave.callerLog.last.reason;
  }
}

TEST(E2eRevocation, APinnedPeerWhoseCertificateIsRevokedIsRefusedBeforeThePinCheck) {
  revocationPki();
  Pki& pki = Pki::shared();
  const std::string erinDir = clientDir("erin");
  TempDir dir("e2e-pins");
  KnownPeers peers(dir.file("known_peers"));
  {
    ChannelPair first(contextOf(clientDir("alice")), contextOf(erinDir), "erin");
    ASSERT_TRUE(first.handshake()) << first.callerLog.last.reason;
    std::string error;
    ASSERT_TRUE(peers.pin(first.caller.peerName(), first.caller.peerKeyPin(), &error)) << error;
  }
  static const bool revoked = pki.revoke("erin");
  ASSERT_TRUE(revoked);
  const std::string crl = dir.file("crl.pem");
  ASSERT_TRUE(pki.makeCrl(crl));
  std::string error;
  auto alice = freshContextOf(clientDir("alice"), crl, "", &error);
  ASSERT_TRUE(alice) << error;
  ChannelPair again(alice, contextOf(erinDir), "erin");
  EXPECT_FALSE(again.handshake());
  EXPECT_FALSE(again.callerLog.established);
  EXPECT_TRUE(hasText(again.callerLog.last.reason, "has been revoked by ORVEX Development CA"))
      << again.callerLog.last.reason;
  // The channel never offers the revoked key for the pin check: the pinned
  // key, still in the file, never gets to match it.
  EXPECT_TRUE(again.caller.peerKeyPin().empty());
  EXPECT_TRUE(again.caller.peerName().empty());
  EXPECT_EQ(peers.lookup("erin").state, PinState::kPinned);
}

TEST(E2eRevocation, CrlFileLoadFailuresNameTheFile) {
  const RevocationPki& r = revocationPki();
  TempDir scratch("e2e-crl");
  const std::string corrupt = scratch.file("corrupt.pem");
  EXPECT_TRUE(
      writeFile(corrupt, readFile(r.otherCrl) + "-----BEGIN X509 CRL-----\nMIIBAA==\n-----END X509 CRL-----\n"));
  struct Row {
    const char* name;
    std::string crlFile;
    std::string caFile;
    std::string part;
  };
  const Row rows[] = {
      {"missing", scratch.file("missing.pem"), "", "peer CRL file " + scratch.file("missing.pem") + ": No such file"},
      {"certificates only", Pki::shared().caCert(), "", "holds no CRL"},
      {"of a CA that is not a peer CA", r.otherCrl, "", "CRL 1 of Other Test CA (0 revoked, next update"},
      {"forged", r.forgedCrl, "", "its signature does not verify"},
      {"a block that is no CRL", corrupt, r.bothCas, "CRL 2 cannot be read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    EXPECT_FALSE(freshContextOf(clientDir("alice"), row.crlFile, row.caFile, &error));
    EXPECT_TRUE(hasText(error, "peer CRL file " + row.crlFile)) << error;
    EXPECT_TRUE(hasText(error, row.part)) << error;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(E2eRevocation, EveryCrlOfTheFileCounts) {
  // The development CA's CRL second in the file, after another CA's.
  const RevocationPki& r = revocationPki();
  TempDir scratch("e2e-crl");
  const std::string both = scratch.file("both.pem");
  EXPECT_TRUE(writeFile(both, readFile(r.otherCrl) + readFile(r.crl)));
  std::string error;
  auto alice = freshContextOf(clientDir("alice"), both, r.bothCas, &error);
  ASSERT_TRUE(alice) << error;
  ChannelPair withDave(alice, contextOf(r.daveDir));
  EXPECT_FALSE(withDave.handshake());
  EXPECT_TRUE(hasText(withDave.callerLog.last.reason, "revoked")) << withDave.callerLog.last.reason;
  // A peer of the other CA is checked against that CA's CRL.
  auto eve = freshContextOf(clientDir("eve-other", "--ca " + Pki::shared().otherCa()), "", r.bothCas, &error);
  ASSERT_TRUE(eve) << error;
  ChannelPair withEve(alice, eve);
  ASSERT_TRUE(withEve.handshake()) << withEve.callerLog.last.reason;
  EXPECT_TRUE(withEve.caller.revocationChecked());
}

// ScopedEnv: sets a variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = std::make_unique<std::string>(old);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::unique_ptr<std::string> old_;
};

TEST(E2ePublicCa, ACaOfTheDefaultTrustStoreIsFound) {
  // A default trust store of the test's own making: the other CA is
  // "public" here; the development CA is not.
  Pki& pki = Pki::shared();
  const std::string otherCa = pki.otherCa() + "/ca.crt";
  TempDir scratch("e2e-store");
  const std::string emptyDir = scratch.file("certs");
  std::error_code made;
  ASSERT_TRUE(std::filesystem::create_directories(emptyDir, made)) << made.message();
  ScopedEnv file(X509_get_default_cert_file_env(), otherCa);
  ScopedEnv dirEnv(X509_get_default_cert_dir_env(), emptyDir);
  const std::string both = scratch.file("both.pem");
  EXPECT_TRUE(writeFile(both, readFile(pki.caCert()) + readFile(otherCa)));
  struct Row {
    const char* name;
    std::string caFile;
    bool isPublic;
    std::string which;
  };
  const Row rows[] = {
      {"development CA", pki.caCert(), false, ""},
      {"public CA", otherCa, true, "Other Test CA"},
      {"development CA beside a public one", both, true, "Other Test CA"},
      {"no such file", scratch.file("missing.pem"), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string which;
    EXPECT_EQ(holdsPublicCa(row.caFile, &which), row.isPublic);
    EXPECT_EQ(which, row.which);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(E2ePublicCa, ACaOfTheSystemStoreIsFound) {
  // The first certificate of the system's own bundle, beside the
  // development CA, as a deployment that left the peer CA to default to a
  // public server CA would have it.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string bundle = env != nullptr ? env : X509_get_default_cert_file();
  BioPtr in(BIO_new_file(bundle.c_str(), "r"));
  X509Ptr first(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!first) GTEST_SKIP() << "no system trust store at " << bundle << " (install ca-certificates)";
  TempDir scratch("e2e-store");
  const std::string caFile = scratch.file("ca.pem");
  BioPtr out(BIO_new_file(caFile.c_str(), "w"));
  ASSERT_TRUE(out && PEM_write_bio_X509(out.get(), first.get()) == 1);
  out.reset();
  EXPECT_TRUE(writeFile(caFile, readFile(Pki::shared().caCert()) + readFile(caFile)));
  std::string which;
  EXPECT_TRUE(holdsPublicCa(caFile, &which));
  EXPECT_EQ(which, foreignText(nameText(X509_get_subject_name(first.get())), 64));
  EXPECT_FALSE(which.empty());
  EXPECT_FALSE(holdsPublicCa(Pki::shared().caCert(), &which));
}

}  // namespace
}  // namespace orvex::testing
