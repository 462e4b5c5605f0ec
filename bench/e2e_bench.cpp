// orvex_e2e_bench: what an authenticated call costs against the keystream
// mode, in one process with no network: the time of a whole in-memory
// handshake of two E2eChannels (both contexts loaded beforehand, as a client
// loads its own once), and the CPU per chat line of each mode, sent by one
// end and shown by the other, side by side. Prints "key value" lines.
//
//   orvex_e2e_bench [--pki DIR --caller NAME --callee NAME] [--reps N]
//
// DIR is a development PKI of scripts/make-pki.sh with clients NAME; without
// it the bench makes one in a temporary directory and removes it. The shared
// key of the keystream mode is a random one made here, never printed.
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/probe.h"
#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_context.h"
#include "client/keystream/encryptor.h"
#include "client/keystream/shared_key.h"
#include "protocol/packet.h"
#include "protocol/settings.h"

namespace {

using orvex::E2eChannel;
using orvex::E2eContext;
using orvex::E2ePayload;
using orvex::E2eRole;
using orvex::E2eState;
using orvex::bench::nowNs;

volatile std::size_t gSink;

uint64_t cpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// firstLine: the first line of a secret's file (empty when unreadable).
std::string firstLine(const std::string& path) {
  std::string line;
  return orvex::readFirstLine(path, line) ? line : std::string();
}

std::shared_ptr<const E2eContext> load(const std::string& pki, const std::string& name) {
  std::string phrase = firstLine(pki + "/secrets/client_passphrase");
  orvex::E2eIdentityFiles files;
  files.certFile = pki + "/clients/" + name + "/client.crt";
  files.keyFile = pki + "/clients/" + name + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = pki + "/ca/ca.crt";
  std::string error;
  auto context = E2eContext::load(files, &error);
  std::memset(phrase.data(), 0, phrase.size());
  if (!context) std::fprintf(stderr, "e2e bench: %s: %s\n", name.c_str(), error.c_str());
  return context;
}

// carry: every packet to the other end, and the answers back, until none.
void carry(E2eChannel& a, E2eChannel& b, std::vector<E2ePayload> packets, bool toB) {
  while (!packets.empty()) {
    E2eChannel& to = toB ? b : a;
    std::vector<E2ePayload> answers;
    for (const E2ePayload& p : packets) {
      orvex::E2eStep s = to.feed(p.data(), p.size());
      answers.insert(answers.end(), s.packets.begin(), s.packets.end());
    }
    packets = std::move(answers);
    toB = !toB;
  }
}

bool handshake(E2eChannel& caller, E2eChannel& callee) {
  callee.start();
  carry(caller, callee, caller.start().packets, true);
  return caller.state() == E2eState::kEstablished && callee.state() == E2eState::kEstablished;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// e2eLineUs: CPU per line of n bytes, sendLine on one end and feed on the other.
double e2eLineUs(E2eChannel& from, E2eChannel& to, std::size_t n, int count) {
  const std::string line(n, 'm');
  std::size_t shown = 0;
  const uint64_t t0 = cpuNs();
  for (int i = 0; i < count; ++i) {
    for (const E2ePayload& p : from.sendLine(line).packets) {
      shown += to.feed(p.data(), p.size()).lines.size();
    }
  }
  const uint64_t t = cpuNs() - t0;
  gSink = shown;
  if (shown != static_cast<std::size_t>(count)) std::fprintf(stderr, "e2e bench: lines lost\n");
  return static_cast<double>(t) / 1e3 / count;
}

// keystreamLineUs: the same for the keystream mode as the Session runs it:
// the sender encrypts the rounded length in place and copies the bytes into
// the payload; the receiver decrypts the payload and takes the text.
double keystreamLineUs(orvex::encryptor& from, orvex::encryptor& to, std::size_t n, int count) {
  const std::string line(n, 'm');
  unsigned char buf[orvex::kPayloadSize + 16];
  orvex::Packet packet = orvex::zeroPacket();
  std::size_t shown = 0;
  const int rounded = static_cast<int>((n + 15) / 16 * 16);
  const uint64_t t0 = cpuNs();
  for (int i = 0; i < count; ++i) {
    std::memcpy(buf, line.data(), n);
    from.crypt(buf, rounded, 1);
    std::memcpy(packet.payload, buf, n);
    to.crypt(packet.payload, rounded, 0);
    const std::string text(reinterpret_cast<const char*>(packet.payload),
                           strnlen(reinterpret_cast<const char*>(packet.payload), n));
    shown += text.size() == n ? 1 : 0;
  }
  const uint64_t t = cpuNs() - t0;
  gSink = shown;
  return static_cast<double>(t) / 1e3 / count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pki, callerName = "bench-alice", calleeName = "bench-bob";
  int reps = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--pki") pki = argv[i + 1];
    if (opt == "--caller") callerName = argv[i + 1];
    if (opt == "--callee") calleeName = argv[i + 1];
    if (opt == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string madeDir;
  if (pki.empty()) {
    char tmpl[] = "/tmp/orvex-e2e-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    madeDir = tmpl;
    pki = madeDir + "/pki";
    const std::string script = std::string("bash '") + ORVEX_SOURCE_DIR + "/scripts/make-pki.sh' ";
    const std::string cmd = "{ " + script + "init '" + pki + "' && " + script + "client '" + pki + "' " + callerName +
                            " && " + script + "client '" + pki + "' " + calleeName + "; } >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "e2e bench: make-pki.sh failed\n");
      return 1;
    }
  }
  auto callerContext = load(pki, callerName);
  auto calleeContext = load(pki, calleeName);
  if (!madeDir.empty()) {
    const std::string rm = "rm -rf '" + madeDir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "e2e bench: %s left behind\n", madeDir.c_str());
  }
  if (!callerContext || !calleeContext) return 1;

  // The set-up: both channels made, then the handshake carried to its end.
  std::vector<double> wallMs, cpuMs;
  for (int i = 0; i < reps; ++i) {
    const uint64_t w0 = nowNs();
    const uint64_t c0 = cpuNs();
    E2eChannel caller(callerContext, E2eRole::kCaller, calleeName);
    E2eChannel callee(calleeContext, E2eRole::kCallee);
    if (!handshake(caller, callee)) {
      std::fprintf(stderr, "e2e bench: handshake failed\n");
      return 1;
    }
    cpuMs.push_back(static_cast<double>(cpuNs() - c0) / 1e6);
    wallMs.push_back(static_cast<double>(nowNs() - w0) / 1e6);
  }

  E2eChannel caller(callerContext, E2eRole::kCaller);
  E2eChannel callee(calleeContext, E2eRole::kCallee);
  if (!handshake(caller, callee)) return 1;

  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) return 1;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
  std::memset(key, 0, sizeof key);
  if (!orvex::installSharedKey(hex)) return 1;
  std::memset(hex, 0, sizeof hex);
  auto sender = std::make_unique<orvex::encryptor>();
  auto receiver = std::make_unique<orvex::encryptor>();
  orvex::clearSharedKey();

  const int count = 20000;
  struct Size {
    const char* name;
    std::size_t bytes;
  };
  const Size sizes[] = {{"line60", 60}, {"line984", E2eChannel::kRecordText - 2}};
  std::printf("e2e_handshake_ms %.3f\n", percentile(wallMs, 0.5));
  std::printf("e2e_handshake_p99_ms %.3f\n", percentile(wallMs, 0.99));
  std::printf("e2e_handshake_cpu_ms %.3f\n", percentile(cpuMs, 0.5));
  for (const Size& s : sizes) {
    // Warm both paths once, then the median of five runs of each.
    e2eLineUs(caller, callee, s.bytes, 1000);
    keystreamLineUs(*sender, *receiver, s.bytes, 1000);
    std::vector<double> e2e, ks;
    for (int r = 0; r < 5; ++r) {
      e2e.push_back(e2eLineUs(caller, callee, s.bytes, count));
      ks.push_back(keystreamLineUs(*sender, *receiver, s.bytes, count));
    }
    const double e = percentile(e2e, 0.5);
    const double k = percentile(ks, 0.5);
    std::printf("e2e_%s_us %.3f\n", s.name, e);
    std::printf("keystream_%s_us %.3f\n", s.name, k);
    std::printf("e2e_added_%s_us %.3f\n", s.name, e - k);
  }
  std::printf("reps %d\n", reps);
  return 0;
}
