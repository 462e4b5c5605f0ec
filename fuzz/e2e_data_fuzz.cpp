// Fuzz target: the DATA path of an authenticated call (E2eChannel::feed)
// under a relay that the input drives. Two channels with certificates of the
// development PKI complete a handshake; then each op of the input makes one
// end send a line, or delivers, changes, drops, repeats, reorders or invents
// packets on the way to the other end.
//
//   first byte 0xff: the rest goes as raw DATA payloads to a fresh callee
//                    (the handshake parser), which must never be established
//   otherwise ops, the low 3 bits say which, bit 3 the direction (0: the
//   caller sends / the callee receives):
//     0 send a line of (next byte * 13) bytes    1 deliver the next packet
//     2 deliver it with byte (next two bytes) xored with the next byte
//     3 drop it                                    4 deliver it twice
//     5 deliver the one after it first             6 inject the next byte's
//                                                    count of input bytes
//     7 the sender closes (op bit 4: the transport ends instead)
//
// The oracle: what an end shows is always exactly the beginning of what the
// other end sent, line for line; nothing once it has failed; every packet
// fits one payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/e2e_channel.h"
#include "client/e2e_context.h"
#include "fuzz/fuzz_sink.h"
#include "tests/testlib/pki.h"

namespace {

using orvex::E2eChannel;
using orvex::E2eContext;
using orvex::E2ePayload;
using orvex::E2eRole;
using orvex::E2eState;
using orvex::E2eStep;
using orvex::fuzz::fold;

std::shared_ptr<const E2eContext> gCaller;
std::shared_ptr<const E2eContext> gCallee;

std::shared_ptr<const E2eContext> load(const std::string& name) {
  orvex::testing::Pki& pki = orvex::testing::Pki::shared();
  const std::string dir = pki.client(name);
  const std::string phrase = pki.clientPassphrase();
  orvex::E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = pki.caCert();
  std::string error;
  auto context = E2eContext::load(files, &error);
  if (!context) {
    std::fprintf(stderr, "e2e_data fuzz: %s: %s\n", name.c_str(), error.c_str());
    std::abort();
  }
  return context;
}

bool ended(E2eState s) { return s == E2eState::kFailed || s == E2eState::kClosed; }

// One end with what it sent and what it showed.
struct End {
  End(std::shared_ptr<const E2eContext> c, E2eRole role) : channel(std::move(c), role) {}
  E2eChannel channel;
  std::vector<std::string> sentLines;
  std::size_t shown = 0;        // lines shown so far
  std::deque<E2ePayload> wire;  // packets on their way to the other end
  bool failedBefore = false;
};

void check(const E2eStep& step) {
  for (const E2ePayload& p : step.packets) {
    if (p.empty() || p.size() > orvex::kPayloadSize) __builtin_trap();
    fold(p.data(), p.size());
  }
}

// take: a step of `to`, whose lines came from `from`.
void take(End& to, End& from, E2eStep step) {
  check(step);
  if (to.failedBefore && (!step.lines.empty() || !step.packets.empty())) __builtin_trap();
  for (const std::string& line : step.lines) {
    if (to.shown >= from.sentLines.size() || from.sentLines[to.shown] != line) __builtin_trap();
    ++to.shown;
  }
  for (E2ePayload& p : step.packets) to.wire.push_back(std::move(p));
  if (ended(step.state)) to.failedBefore = true;
}

void deliver(End& to, End& from, const E2ePayload& p) { take(to, from, to.channel.feed(p.data(), p.size())); }

// deliverAll: what is on its way goes through in order, both ways, until
// neither end has anything more to send.
void deliverAll(End& caller, End& callee) {
  for (int round = 0; round < 16; ++round) {
    bool moved = false;
    for (End* from : {&caller, &callee}) {
      End& to = from == &caller ? callee : caller;
      while (!from->wire.empty()) {
        E2ePayload p = std::move(from->wire.front());
        from->wire.pop_front();
        deliver(to, *from, p);
        moved = true;
      }
    }
    if (!moved) break;
  }
}

bool handshake(End& caller, End& callee) {
  take(caller, callee, caller.channel.start());
  deliverAll(caller, callee);
  return caller.channel.state() == E2eState::kEstablished && callee.channel.state() == E2eState::kEstablished;
}

void fuzzHandshake(const uint8_t* data, std::size_t size) {
  E2eChannel callee(gCallee, E2eRole::kCallee);
  for (std::size_t at = 0; at < size; at += orvex::kPayloadSize) {
    const std::size_t n = size - at < orvex::kPayloadSize ? size - at : orvex::kPayloadSize;
    const E2eStep step = callee.feed(data + at, n);
    check(step);
    if (step.established || !step.lines.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  gCaller = load("fuzz-alice");
  gCallee = load("fuzz-bob");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xff) {
    fuzzHandshake(data + 1, size - 1);
    return 0;
  }
  End caller(gCaller, E2eRole::kCaller);
  End callee(gCallee, E2eRole::kCallee);
  if (!handshake(caller, callee)) __builtin_trap();
  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  int lineNo = 0;
  while (at < size) {
    const uint8_t op = next();
    End& from = (op & 0x08) == 0 ? caller : callee;
    End& to = (op & 0x08) == 0 ? callee : caller;
    switch (op & 0x07) {
      case 0: {
        const std::size_t n = static_cast<std::size_t>(next()) * 13;
        std::string line(n, static_cast<char>('a' + lineNo % 26));
        ++lineNo;
        E2eStep step = from.channel.sendLine(line);
        if (!step.packets.empty()) from.sentLines.push_back(line);
        take(from, to, std::move(step));
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        if (from.wire.empty()) break;
        E2ePayload p = std::move(from.wire.front());
        from.wire.pop_front();
        if ((op & 0x07) == 2) {
          const std::size_t pos = (static_cast<std::size_t>(next()) << 8 | next()) % p.size();
          p[pos] = static_cast<uint8_t>(p[pos] ^ (next() | 1));
        }
        if ((op & 0x07) == 3) break;
        deliver(to, from, p);
        if ((op & 0x07) == 4) deliver(to, from, p);
        break;
      }
      case 5: {
        if (from.wire.size() < 2) break;
        std::swap(from.wire[0], from.wire[1]);
        break;
      }
      case 6: {
        const std::size_t n = next();
        E2ePayload p;
        for (std::size_t i = 0; i < n && at < size; ++i) p.push_back(next());
        if (!p.empty()) deliver(to, from, p);
        break;
      }
      case 7:
      default:
        if (op & 0x10) {
          take(to, from, to.channel.transportEnded());
        } else {
          take(from, to, from.channel.close());
        }
        break;
    }
  }
  // Whatever is still on its way arrives in order, then the call ends.
  deliverAll(caller, callee);
  take(caller, callee, caller.channel.transportEnded());
  take(callee, caller, callee.channel.transportEnded());
  const std::size_t shown[] = {caller.shown, callee.shown};
  fold(shown, sizeof shown);
  return 0;
}
