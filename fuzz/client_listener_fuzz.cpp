// Fuzz target: the client listener's handling of what the server sends
// (Client::listenerStep), decryption of chat data included, on a Client
// without a connection (its writes fail, as to a server that has gone).
//
//   op 0xff: the user places a call to the id in the next byte
//   op 0xfe: the user sends the next byte's count of text bytes
//   op 0x80-0xfd: a record of (op & 0x7f) bytes, not a whole packet
//   op 0x00-0x7f: a whole 1024-byte record whose first
//                 ((op << 8 | next byte) % 1025) bytes follow in the input
//                 (cut to what it still holds), the rest zero
//
// The Client holds an end-to-end context, so a CALL_REQUEST with the
// authenticated offer or a CALL answer that takes it opens a channel, and
// DATA of that call goes through E2eChannel::feed; an invitation opens a
// conference, whose rosters, links and frames go to it.
//
// Whatever the listener answers is checked (only HELLO, CALL_REQUEST,
// CONF_INVITE and TERMINATE are answered, each with its own type) and folded
// into a sink.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/console/user_if.h"
#include "client/e2e/e2e_context.h"
#include "client/keystream/shared_key.h"
#include "fuzz/fuzz_sink.h"
#include "protocol/conference_wire.h"
#include "protocol/packet.h"
#include "tests/testlib/pki.h"

namespace {

using orvex::Client;
using orvex::UserIf;
using orvex::fuzz::fold;

// A key for the fuzz target only; it protects nothing.
constexpr char kFuzzKey[] = "000102030405060708090a0b0c0d0e0f";

// An input takes at most this many records: a call reaches every state of
// the listener in fewer, and libFuzzer lengthens its inputs as a run goes
// on, so that a longer cap would only make the late inputs dearer.
constexpr int kMaxRecords = 16;

std::shared_ptr<const orvex::E2eContext> gContext;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // ORVEX_FUZZ_TRACE=1 keeps the traces, to see what a seed reaches.
  const char* trace = getenv("ORVEX_FUZZ_TRACE");
  if ((trace == nullptr || *trace != '1') && std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  if (!orvex::installSharedKey(kFuzzKey)) __builtin_trap();
  orvex::testing::Pki& pki = orvex::testing::Pki::shared();
  const std::string dir = pki.client("fuzz-listener");
  const std::string phrase = pki.clientPassphrase();
  orvex::E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = pki.caCert();
  std::string error;
  gContext = orvex::E2eContext::load(files, &error);
  if (!gContext) {
    std::fprintf(stderr, "client_listener fuzz: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  UserIf ui;
  Client client(&ui);
  client.setE2eContext(gContext);
  orvex::Packet reply;
  int records = 0;
  std::size_t at = 0;
  while (at < size && records < kMaxRecords) {
    const uint8_t op = data[at++];
    if (op == 0xff) {
      if (at >= size) break;
      static_cast<void>(client.initiateChatSession(data[at++]));
      continue;
    }
    if (op == 0xfe) {
      if (at >= size) break;
      // sendData needs the length rounded up to whole 16-byte blocks.
      unsigned char text[orvex::kPayloadSize + 16] = {};
      const std::size_t n = data[at++];
      const std::size_t have = n < size - at ? n : size - at;
      std::memcpy(text, data + at, have);
      at += have;
      if (client.sendData(text, static_cast<int>(n)) == Client::kSent) fold(text, sizeof text);
      continue;
    }
    uint8_t record[orvex::kPacketSize] = {};
    std::size_t n = orvex::kPacketSize;
    if (op & 0x80) {
      n = op & 0x7f;
      const std::size_t have = n < size - at ? n : size - at;
      std::memcpy(record, data + at, have);
      at += have;
    } else {
      if (at >= size) break;
      const std::size_t want = ((static_cast<std::size_t>(op) << 8) | data[at++]) % 1025;
      const std::size_t have = want < size - at ? want : size - at;
      std::memcpy(record, data + at, have);
      at += have;
    }
    ++records;
    const bool handled = client.listenerStep(record, n, reply);
    if (!handled && reply.type != 0) __builtin_trap();
    if (reply.type != 0) {
      // Only a greeting, a call request, a conference's invitation and a
      // terminate are answered, each with its own type.
      if (reply.type != record[0]) __builtin_trap();
      if (reply.type != orvex::HELLO && reply.type != orvex::CALL_REQUEST && reply.type != orvex::CONF_INVITE &&
          reply.type != orvex::TERMINATE) {
        __builtin_trap();
      }
      fold(&reply, sizeof reply);
    }
  }
  const Client::SessionView v = client.sessionView();
  const int32_t state[] = {v.present ? 1 : 0, v.peerId, v.sendPos, v.recvPos};
  fold(state, sizeof state);
  return 0;
}
