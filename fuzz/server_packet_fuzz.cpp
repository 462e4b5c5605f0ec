// Fuzz target: the server's packet step (handlePacket) across four fake
// connections, in sequences. Connections 0 and 1 register first (ids 1 and
// 2), 2 and 3 stay unregistered; the input then drives any of them:
//
//   op byte: low 2 bits = connection, high 6 bits = action
//     action 63: that connection's servlet ends (as after five failed
//                reads); a fresh unregistered connection takes its place
//     action 62: the connection's writes fail from now on (the peer is gone)
//     action 61: the registry fills up to its last id (98 taken), as if many
//                clients had registered and gone: a shortcut to its limit
//     action 60: as 63, but the connection was closed because a reload's CRL
//                revoked its certificate (the departure notice says so)
//     otherwise: a record follows: 2 bytes big-endian, (v % 1024) + 1 bytes
//                long, cut to what the input still holds; with action bit 0
//                set the step runs as with packet traces off (only call
//                durations printed) and without CRLs, so both settings are
//                fuzzed and the hex dumps, a sixth of an input, cost half the
//                steps; with action bit 1 set it runs as on a server that
//                takes one registration per certificate, so that the cap is
//                reached by two connections (the even ones share one
//                certificate, the odd ones another)
//
// With traces on, a CRL request is answered with a list of three packets.
// The conference types need FEATURES first (the invitee must have announced
// conferences): the seeds of fuzz/make_corpus.py start with it, make a
// conference, grow one out of a call, and end members' servlets in it.
// An input takes at most 16 steps: four connections reach every state in
// fewer (a corpus grown with 32 covered nothing of the server that one
// grown with 16 did not), and a longer input would only cost more per
// execution.
//
// Every record the server writes must be one whole 1024-byte record; the
// bytes written are folded into a sink so that nothing under test can be
// optimised away. A TERMINATE ends the servlet as on the wire.
#include <stdlib.h>
#include <unistd.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_sink.h"
#include "protocol/cert_names.h"
#include "protocol/packet.h"
#include "protocol/trace_writer.h"
#include "protocol/user_names.h"
#include "server/relay/packet_handler.h"
#include "server/tls/record_writer.h"

namespace {

using orvex::fuzz::fold;

class FakeConnection : public orvex::RecordWriter {
 public:
  int writeRecord(const void* buf, std::size_t n) override {
    // The server writes nothing but whole packets.
    if (n != orvex::kPacketSize) __builtin_trap();
    fold(buf, n);
    return gone ? -1 : static_cast<int>(n);
  }
  bool gone = false;
};

constexpr int kConnections = 4;
constexpr int kMaxSteps = 16;

// Everything an input needs that does not depend on it is made once per
// process: an input then costs its packets, not its set-up.
// Registries: what a server shares among its servlets for the packet step,
// held here as the server holds its own.
struct Registries {
  orvex::Mutex registryLock;
  std::unique_ptr<orvex::ClientList> clientList ORVEX_PT_GUARDED_BY(registryLock);
  std::unique_ptr<orvex::ConnectionList> connectionList ORVEX_PT_GUARDED_BY(registryLock);
  orvex::AskedCallees askedCallees ORVEX_GUARDED_BY(registryLock);
  std::unique_ptr<orvex::ConferenceList> conferenceList ORVEX_PT_GUARDED_BY(registryLock);
  orvex::ServerMetrics metrics;
  int32_t serverId = 0;

  // context: the packet step's view of them, as every servlet of a server
  // gets it. The log is closed: its lines are dropped.
  orvex::ServerContext context() {
    return orvex::ServerContext{registryLock,
                                clientList.get(),
                                connectionList.get(),
                                &askedCallees,
                                conferenceList.get(),
                                [](const std::string&) {},
                                serverId,
                                &metrics,
                                true};
  }
};

struct Fixture {
  Registries srv;
  // Verified peer certificates, shared by reference: even connections hold
  // one whose common name has a byte the log must not show and is longer
  // than a list entry (listed in its long form), odd ones one without a
  // subject, so both ways a name is shown are reached.
  orvex::X509Ptr named;
  orvex::X509Ptr unnamed;
  // The CRLs that a CRL request gets with traces on: three packets' worth.
  std::shared_ptr<const std::string> crls;
  // Their common names, taken once as a connection takes its own once.
  std::string namedName;
  std::string unnamedName;
  // An input opens at most this many connections: the four and one more
  // for each step that ends one. Distinct objects, as the registry tells
  // connections apart by address.
  std::shared_ptr<FakeConnection> pool[kConnections + kMaxSteps];
  std::size_t nextInPool = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

orvex::X509Ptr certificateNamed(const char* name) {
  orvex::X509Ptr cert(X509_new());
  if (!cert) __builtin_trap();
  if (name != nullptr && X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                                                    reinterpret_cast<const unsigned char*>(name), -1, -1, 0) != 1) {
    __builtin_trap();
  }
  return cert;
}

// 75 bytes in 45 characters (a certificate's common name holds at most 64
// characters): longer than a list entry, so it is listed in its long form.
constexpr char kLongName[] =
    "fuzz\x7f-peer-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-end";
static_assert(sizeof kLongName - 1 > orvex::kMaxNameBytes, "a name longer than a list entry");
// The names of the registry's fillers: as long as a list entry takes, so
// that the names of a full registry take two packets.
const std::string kFillerName(orvex::kMaxNameBytes, 'f');

// Whether the traces are written (ORVEX_FUZZ_TRACE=1) or only built.
bool gKeepTraces = false;

orvex::ServletContext freshContext(int slot) {
  Fixture& f = fixture();
  if (f.nextInPool == sizeof f.pool / sizeof f.pool[0]) __builtin_trap();
  std::shared_ptr<FakeConnection>& conn = f.pool[f.nextInPool++];
  conn->gone = false;
  orvex::ServletContext ctx;
  ctx.self = conn;
  const bool named = slot % 2 == 0;
  X509* cert = (named ? f.named : f.unnamed).get();
  X509_up_ref(cert);
  ctx.peerCertificate.reset(cert);
  ctx.peerName = named ? f.namedName : f.unnamedName;
  return ctx;
}

void resetRegistries(Registries& srv) {
  orvex::MutexLock lock(srv.registryLock);
  srv.clientList = std::make_unique<orvex::ClientList>();
  srv.connectionList = std::make_unique<orvex::ConnectionList>();
  srv.askedCallees = orvex::AskedCallees();
  srv.conferenceList = std::make_unique<orvex::ConferenceList>();
  fixture().nextInPool = 0;
}

// fillRegistry: registers throwaway connections, which end at once, until
// only the registry's last id is left.
void fillRegistry(const orvex::ServerContext& srv) {
  orvex::MutexLock lock(srv.registryLock);
  orvex::ClientList& list = *srv.clientList;
  static const auto gone = std::make_shared<FakeConnection>();
  // No certificate or trace: nothing reads the certificate of an entry
  // without a connection, and the shortcut is not under test. The names
  // fill the user list's names packets.
  while (list.getNewID() < list.maxClients()) {
    if (list.add(list.getNewID(), nullptr, kFillerName, gone, nullptr) == 0) break;
  }
  list.clearClientStream(gone.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Traces go nowhere; the code that builds them still runs.
  // ORVEX_FUZZ_TRACE=1 keeps the traces, to see what a seed reaches.
  const char* trace = getenv("ORVEX_FUZZ_TRACE");
  gKeepTraces = trace != nullptr && *trace == '1';
  if (!gKeepTraces && std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  fixture().named = certificateNamed(kLongName);
  fixture().unnamed = certificateNamed(nullptr);
  fixture().namedName = orvex::commonName(fixture().named.get(), orvex::kMaxCertNameBytes);
  fixture().unnamedName = orvex::commonName(fixture().unnamed.get(), orvex::kMaxCertNameBytes);
  if (fixture().namedName != kLongName) __builtin_trap();
  std::string crls(2 * orvex::kPayloadSize + 100, '\0');
  for (std::size_t i = 0; i < crls.size(); ++i) crls[i] = static_cast<char>(i * 29 + 3);
  fixture().crls = std::make_shared<const std::string>(std::move(crls));
  for (auto& conn : fixture().pool) conn = std::make_shared<FakeConnection>();
  fixture().srv.serverId = static_cast<int32_t>(getpid());
  resetRegistries(fixture().srv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Registries& server = fixture().srv;
  orvex::ServerContext srv = server.context();
  srv.crls = [] { return fixture().crls; };
  orvex::ServerContext untraced = srv;
  untraced.tracePackets = false;
  untraced.crls = nullptr;
  orvex::ServerContext capped[2] = {srv, untraced};
  for (orvex::ServerContext& c : capped) c.maxPerCertificate = 1;

  orvex::ServletContext ctx[kConnections];
  for (int i = 0; i < kConnections; ++i) ctx[i] = freshContext(i);
  // The traces are built into the batch, as a servlet gathers them, and
  // thrown away after each step instead of being written.
  static std::string traces;
  {
    // Connections 0 and 1 as a REGISTER each leaves them, ids 1 and 2; the
    // same every input, so straight into the registry, not through the
    // handler (REGISTER records in the input still go through it).
    orvex::MutexLock lock(srv.registryLock);
    orvex::ClientList& list = *srv.clientList;
    for (int i = 0; i < 2; ++i) {
      static_cast<void>(
          list.add(list.getNewID(), ctx[i].peerCertificate.get(), *ctx[i].peerName, ctx[i].self, nullptr));
    }
  }

  int steps = 0;
  std::size_t at = 0;
  while (at < size && steps++ < kMaxSteps) {
    const uint8_t op = data[at++];
    const int slot = op & 3;
    orvex::ServletContext& c = ctx[slot];
    c.traceBatch = &traces;
    const int action = op >> 2;
    if (action == 63 || action == 60) {
      if (action == 60) c.departure = orvex::DepartureReason::kCertificateRevoked;
      orvex::endServlet(srv, c);
      c = freshContext(slot);
      continue;
    }
    if (action == 61) {
      fillRegistry(srv);
      continue;
    }
    if (action == 62) {
      static_cast<FakeConnection&>(*c.self).gone = true;
      continue;
    }
    if (size - at < 2) break;
    const std::size_t want = ((static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % 1024) + 1;
    at += 2;
    const std::size_t n = want < size - at ? want : size - at;
    if (n == 0) break;
    const orvex::ServerContext& step = (action & 2) != 0 ? capped[action & 1] : (action & 1) == 0 ? srv : untraced;
    const orvex::StepResult r = orvex::handlePacket(step, c, data + at, n);
    if (gKeepTraces) orvex::writeAll(stdout, traces, true);
    traces.clear();
    at += n;
    if (r == orvex::StepResult::kEnd) {
      orvex::endServlet(srv, c);
      c = freshContext(slot);
    }
  }
  // No endServlet for the connections still open: the registries are made
  // anew, and the four scans of 100 slots each of them costs were a fifth of
  // an input. A servlet's end, in whatever state, is op 63.
  //
  // Made anew here, not at the start of the next input: an input then frees
  // all it allocated, and libFuzzer, which runs an input again when it left
  // more allocations than it freed, runs each once.
  resetRegistries(server);
  return 0;
}
