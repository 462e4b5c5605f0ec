// Fuzz target: the DATA path of an authenticated call (E2eChannel::feed)
// under a relay that the input drives, faults included. Two channels with
// certificates of the tests' PKI complete a handshake for each input (the
// faults end a channel for good, so no input can start from another's);
// then each op of the input makes one end send a line, or delivers,
// changes, drops, repeats, reorders or invents packets on the way to the
// other end. The record path of an established channel without faults, at
// many more inputs a second, is the e2e_data target.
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
#include <memory>
#include <string>
#include <utility>

#include "fuzz/e2e_pair.h"

namespace {

using orvex::E2eChannel;
using orvex::E2eContext;
using orvex::E2ePayload;
using orvex::E2eRole;
using orvex::E2eStep;
using orvex::fuzz::checkPackets;
using orvex::fuzz::deliver;
using orvex::fuzz::deliverAll;
using orvex::fuzz::End;
using orvex::fuzz::fold;
using orvex::fuzz::take;

std::shared_ptr<const E2eContext> gCaller;
std::shared_ptr<const E2eContext> gCallee;

void fuzzHandshake(const uint8_t* data, std::size_t size) {
  E2eChannel callee(gCallee, E2eRole::kCallee);
  for (std::size_t at = 0; at < size; at += orvex::kPayloadSize) {
    const std::size_t n = size - at < orvex::kPayloadSize ? size - at : orvex::kPayloadSize;
    const E2eStep step = callee.feed(data + at, n);
    checkPackets(step);
    if (step.established || !step.lines.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  gCaller = orvex::fuzz::loadE2eContext("fuzz-alice");
  gCallee = orvex::fuzz::loadE2eContext("fuzz-bob");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xff) {
    fuzzHandshake(data + 1, size - 1);
    return 0;
  }
  End caller(gCaller, E2eRole::kCaller);
  End callee(gCallee, E2eRole::kCallee);
  if (!orvex::fuzz::handshake(caller, callee)) __builtin_trap();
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
        orvex::fuzz::sendLine(from, to, line);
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
