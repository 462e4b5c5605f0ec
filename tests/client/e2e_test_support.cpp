/*
 * Supplies the end-to-end tests with identities and with two channels joined in memory. A client
 * directory comes from the shared PKI's script, from the openssl command line, or from a
 * certificate built here with the OpenSSL library; contextOf and freshContextOf then load its
 * client.crt and clientkey.pem into an E2eContext. ChannelPair starts a caller and a callee on
 * such contexts and passes packets between them in turns until one side has no answer. Each step
 * goes through record, which files it in that end's EndLog and hands back the packets to deliver.
 * The context cache and the making of certificates are guarded by static mutexes.
 */
#include "tests/client/e2e_test_support.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "protocol/tls_ptr.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

// A failure is recorded without stopping the test, so the caller still gets the empty path.
std::string clientDir(const std::string& name, const std::string& options) {
  const std::string dir = Pki::shared().client(name, options);
  EXPECT_FALSE(dir.empty()) << "make-pki.sh client " << name << " " << options;
  return dir;
}

std::shared_ptr<const E2eContext> contextOf(const std::string& dir, const std::string& caFile, const char* passphrase) {
  // Loading decrypts the key; each identity is loaded once per test process.
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const E2eContext>> loaded;
  // The default CA is filled in before the key is built, so leaving caFile out and naming the
  // PKI's CA share one cache entry.
  const std::string ca = caFile.empty() ? Pki::shared().caCert() : caFile;
  // Null selects the PKI's pass phrase, while an empty string is passed on as an empty pass
  // phrase.
  const std::string phrase = passphrase != nullptr ? passphrase : Pki::shared().clientPassphrase();
  // The pass phrase is part of the key: without it, a test that gives a wrong one would be handed
  // the context loaded earlier with the right one.
  const std::string key = dir + "|" + ca + "|" + phrase;
  // Held during the load as well, so two threads asking for the same identity do not both decrypt
  // its key.
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  // files holds only a pointer into phrase, which must therefore outlive the load call.
  files.passphrase = phrase.c_str();
  files.peerCaFile = ca;
  std::string error;
  auto context = E2eContext::load(files, &error);
  EXPECT_TRUE(context) << dir << ": " << error;
  // A failed load is not remembered; the next call with the same arguments tries again.
  if (context) loaded[key] = context;
  return context;
}

std::shared_ptr<const E2eContext> freshContextOf(const std::string& dir, const std::string& crlFile,
                                                 const std::string& caFile, std::string* error,
                                                 const char* passphrase) {
  const std::string phrase = passphrase != nullptr ? passphrase : Pki::shared().clientPassphrase();
  E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = caFile.empty() ? Pki::shared().caCert() : caFile;
  files.peerCrlFile = crlFile;
  return E2eContext::load(files, error);
}

namespace {

// X509_add_ext stores a copy of the extension, so issueAnyName still owns the one it made and has
// to free it on each turn of its loop.
struct X509ExtensionDeleter {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionDeleter>;

// writePem: what write puts into a new file at path; false when it fails.
template <typename Write>
bool writePem(const std::string& path, Write write) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  // The file is closed when out goes out of scope, after write has returned.
  return out && write(out.get()) == 1;
}

// issueAnyName: the certificate and key of anyNameClientDir into dir.
bool issueAnyName(const std::string& dir, const std::string& cn) {
  // Builds the certificate step by step, with ok carrying the first failure forward so that later
  // steps are skipped. Both files are written only if everything before them succeeded.
  const Pki& pki = Pki::shared();
  BioPtr caIn(BIO_new_file(pki.caCert().c_str(), "r"));
  BioPtr caKeyIn(BIO_new_file((pki.caDir() + "/private/ca.key").c_str(), "r"));
  if (!caIn || !caKeyIn) return false;
  X509Ptr ca(PEM_read_bio_X509(caIn.get(), nullptr, nullptr, nullptr));
  // No pass phrase callback is given, so the CA key must be stored unencrypted; for an encrypted
  // one OpenSSL would prompt on the terminal.
  EvpPkeyPtr caKey(PEM_read_bio_PrivateKey(caKeyIn.get(), nullptr, nullptr, nullptr));
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!ca || !caKey || !key || !cert) return false;
  // The serial number is a fixed base plus a hash of cn reduced to 36 bits, so it lies between
  // 0x5000000000000000 and 0x5000000FFFFFFFFF: positive and eight bytes long. The validity starts
  // 3600 seconds in the past, so a clock slightly behind still accepts the certificate, and ends
  // 30 days from now.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                                    0x5000000000000000ULL + std::hash<std::string>{}(cn) % 0x1000000000ULL) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  // A plain UTF8String, not a multibyte conversion: only that path takes
  // more than the 64 characters that the name table allows.
  ok = ok && X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                        -1, 0) == 1;
  X509V3_CTX v3;
  // Gives the extension parser the issuer and the subject certificate, for values that are derived
  // from them.
  X509V3_set_ctx(&v3, ca.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                    {NID_key_usage, "critical,digitalSignature"},
                                                    {NID_ext_key_usage, "clientAuth"}};
  for (const auto& [nid, value] : extensions) {
    X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    ok = ok && ext && X509_add_ext(cert.get(), ext.get(), -1) == 1;
  }
  // Signed last, since the signature covers every field and extension set above. X509_sign returns
  // the signature's size, hence the comparison with zero rather than with one.
  ok = ok && X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
  // The key is written before the certificate, because anyNameClientDir takes a non-empty
  // client.crt as the sign that the directory is complete.
  ok = ok && writePem(dir + "/clientkey.pem", [&](BIO* out) {
         return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
       });
  ok = ok && writePem(dir + "/client.crt", [&](BIO* out) { return PEM_write_bio_X509(out, cert.get()); });
  // Errors left in this thread's OpenSSL queue could be mistaken for those of a later TLS call.
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string anyNameClientDir(const std::string& name, const std::string& cn) {
  const std::string dir = Pki::shared().dir() + "/clients/" + name;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  // Only name decides whether a certificate is made: asking again with the same name and another
  // cn returns the first certificate. Use a new name for each common name.
  if (readFile(dir + "/client.crt").empty()) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    EXPECT_FALSE(error) << dir << ": " << error.message();
    EXPECT_TRUE(issueAnyName(dir, cn)) << "making " << name;
  }
  return dir;
}

// name goes unquoted into shell text, a path and the certificate subject, so it must be a plain
// word without quotes or slashes.
std::string noEkuClientDir(const std::string& name) {
  const Pki& pki = Pki::shared();
  const std::string dir = pki.dir() + "/clients/" + name;
  const std::string ext = dir + "/ext.cnf";
  // Made with the openssl command line and the PKI's CA key, since the PKI
  // script marks every client certificate for clientAuth.
  const std::string cmd =
      "set -e; mkdir -p '" + dir + "'; cd '" + dir +
      "'; "
      "printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > ext.cnf; "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out clientkey.pem; "
      "openssl req -new -key clientkey.pem -subj '/CN=" +
      name +
      "' -out req.csr; "
      "openssl x509 -req -in req.csr -CA '" +
      pki.caCert() + "' -CAkey '" + pki.caDir() +
      "/private/ca.key' -CAcreateserial -days 30 -extfile ext.cnf -out client.crt";
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (readFile(dir + "/client.crt").empty()) {
    // The parentheses make the redirection cover every command, and set -e turns the first failing
    // step into a non-zero status, which the check sees.
    const std::string quiet = "( " + cmd + " ) >/dev/null 2>&1";
    EXPECT_EQ(std::system(quiet.c_str()), 0) << "making " << name;
  }
  return dir;
}

// Takes step by value so that its lines can be moved out. Packets are copied, since sent,
// lastPackets and the caller each need them.
std::vector<E2ePayload> record(EndLog& log, E2eStep step) {
  for (std::string& line : step.lines) log.lines.push_back(std::move(line));
  step.lines.clear();
  for (const E2ePayload& p : step.packets) log.sent.push_back(p);
  log.lastPackets = step.packets;
  // Set once and never cleared here, so the log still shows that the channel was established after
  // later steps that do not say so.
  if (step.established) log.established = true;
  std::vector<E2ePayload> packets = std::move(step.packets);
  step.packets.clear();
  // What remains in last is the step's other fields; its lines and packets have been emptied by
  // now and are found in the log's own lists.
  log.last = std::move(step);
  return packets;
}

ChannelPair::ChannelPair(std::shared_ptr<const E2eContext> callerContext,
                         std::shared_ptr<const E2eContext> calleeContext, std::string expectedName,
                         std::string callerName)
    : caller(std::move(callerContext), E2eRole::kCaller, std::move(expectedName)),
      callee(std::move(calleeContext), E2eRole::kCallee, std::move(callerName)) {}

// Works in rounds: one end is fed the whole batch in order, its answers form the next batch, and
// the direction flips. If two packets draw 0 and 3 answers, handshakePackets grows by 3 and
// largestFlight becomes at least 3, since it is taken per packet fed and not per round. A call
// made after the handshake adds to the same counts.
void ChannelPair::carry(std::vector<E2ePayload> packets, bool toCallee) {
  while (!packets.empty()) {
    E2eChannel& to = toCallee ? callee : caller;
    EndLog& log = toCallee ? calleeLog : callerLog;
    std::vector<E2ePayload> answers;
    for (const E2ePayload& p : packets) {
      std::vector<E2ePayload> out = record(log, to.feed(p.data(), p.size()));
      largestFlight = std::max(largestFlight, out.size());
      answers.insert(answers.end(), out.begin(), out.end());
    }
    handshakePackets += static_cast<int>(answers.size());
    packets = std::move(answers);
    toCallee = !toCallee;
  }
}

bool ChannelPair::handshake() {
  // The hello is held back until the callee has been started too, so that the callee is not fed
  // before its start().
  std::vector<E2ePayload> hello = record(callerLog, caller.start());
  // The callee's start writes nothing: it waits for the ClientHello.
  EXPECT_TRUE(record(calleeLog, callee.start()).empty());
  // carry counts only answers, so the opening packets are counted here.
  handshakePackets = static_cast<int>(hello.size());
  carry(std::move(hello), true);
  return caller.state() == E2eState::kEstablished && callee.state() == E2eState::kEstablished;
}

}  // namespace orvex::testing
