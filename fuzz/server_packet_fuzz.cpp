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
//     otherwise: a record follows: 2 bytes big-endian, (v % 1024) + 1 bytes
//                long, cut to what the input still holds
//
// An input takes at most 32 steps: four connections reach every state in
// fewer, and a longer input would only cost more per execution.
//
// Every record the server writes must be one whole 1024-byte record; the
// bytes written are folded into a sink so that nothing under test can be
// optimised away. A TERMINATE ends the servlet as on the wire.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_sink.h"
#include "protocol/packet.h"
#include "server/packet_handler.h"
#include "server/record_writer.h"
#include "server/ssl_server.h"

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

struct Fixture {
  std::unique_ptr<orvex::SSLServer> srv;
  orvex::X509Ptr certificate;  // stands for a verified peer certificate
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

orvex::ServletContext freshContext() {
  orvex::ServletContext ctx;
  ctx.self = std::make_shared<FakeConnection>();
  // One certificate for every connection, by reference: building a fresh
  // X509 for each would cost an input more than the packets it carries.
  X509_up_ref(fixture().certificate.get());
  ctx.peerCertificate.reset(fixture().certificate.get());
  return ctx;
}

void resetRegistries(orvex::SSLServer& srv) {
  orvex::MutexLock lock(srv.registryLock);
  srv.clientList = std::make_unique<orvex::ClientList>();
  srv.connectionList = std::make_unique<orvex::ConnectionList>();
  srv.askedCallees = orvex::AskedCallees();
}

// fillRegistry: registers throwaway connections, which end at once, until
// only the registry's last id is left.
void fillRegistry(const orvex::ServerContext& srv) {
  orvex::MutexLock lock(srv.registryLock);
  orvex::ClientList& list = *srv.clientList;
  auto gone = std::make_shared<FakeConnection>();
  std::string trace;  // not written: the shortcut is not under test
  while (list.getNewID() < orvex::ClientList::kMaxClients) {
    if (list.add(list.getNewID(), fixture().certificate.get(), gone, trace) == 0) break;
  }
  list.clearClientStream(gone.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Traces go nowhere; the code that builds them still runs.
  // ORVEX_FUZZ_TRACE=1 keeps the traces, to see what a seed reaches.
  const char* trace = getenv("ORVEX_FUZZ_TRACE");
  if ((trace == nullptr || *trace != '1') && std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  // The server object opens Log.txt in its working directory: make it in a
  // directory of its own, close the log (later lines are skipped) and
  // remove both again.
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvex-fuzz-XXXXXX";
  char* made = mkdtemp(dir.data());
  char cwd[4096];
  const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
  if (made != nullptr && chdir(made) != 0) made = nullptr;
  fixture().certificate.reset(X509_new());
  if (!fixture().certificate) __builtin_trap();
  fixture().srv = std::make_unique<orvex::SSLServer>(5000);
  fixture().srv->closeLog();
  if (made != nullptr) {
    unlink("Log.txt");
    if (haveCwd && chdir(cwd) != 0) return 0;
    rmdir(made);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orvex::SSLServer& server = *fixture().srv;
  resetRegistries(server);
  const orvex::ServerContext srv = server.packetContext();

  constexpr int kConnections = 4;
  orvex::ServletContext ctx[kConnections];
  for (auto& c : ctx) c = freshContext();
  {
    // Connections 0 and 1 as a REGISTER each leaves them, ids 1 and 2; the
    // same every input, so straight into the registry, not through the
    // handler (REGISTER records in the input still go through it).
    std::string trace;
    orvex::MutexLock lock(srv.registryLock);
    orvex::ClientList& list = *srv.clientList;
    for (int i = 0; i < 2; ++i) {
      static_cast<void>(list.add(list.getNewID(), ctx[i].peerCertificate.get(), ctx[i].self, trace));
    }
  }

  constexpr int kMaxSteps = 32;
  int steps = 0;
  std::size_t at = 0;
  while (at < size && steps++ < kMaxSteps) {
    const uint8_t op = data[at++];
    orvex::ServletContext& c = ctx[op & 3];
    const int action = op >> 2;
    if (action == 63) {
      orvex::endServlet(srv, c);
      c = freshContext();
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
    const orvex::StepResult r = orvex::handlePacket(srv, c, data + at, n);
    at += n;
    if (r == orvex::StepResult::kEnd) {
      orvex::endServlet(srv, c);
      c = freshContext();
    }
  }
  for (auto& c : ctx) orvex::endServlet(srv, c);
  return 0;
}
