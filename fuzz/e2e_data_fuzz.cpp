// Fuzz target: the record path of an established authenticated call
// (E2eChannel::sendLine and feed), both ways, with lines of one to three
// records and one longer than a channel takes. The relay keeps order and loses nothing,
// so the oracle is strict: every line an end takes, the other shows, whole
// and in order, and both ends stay established.
//
// The handshake is done once per process: one pair of channels serves every
// input, and an input starts with nothing on its way (each ends with all its
// packets delivered), so what differs between inputs is only the records'
// sequence numbers. Faults on the way (changed, dropped, repeated,
// reordered, invented packets, a close) end a channel for good and need a
// handshake per input: they are the e2e_faults target.
//
//   ops, the low 3 bits say which, bit 3 the direction (0: the caller sends
//   / the callee receives):
//     0 send a line of (next byte * 8) bytes of one letter: one to three
//       records, as a record holds 986 message bytes
//     1 deliver the next packet on the way         7 likewise
//     2 deliver every packet on the way in this direction
//     3 send a line of the next byte's count of input bytes as they are (one
//       with a newline is refused, and the channel goes on)
//     4 send a line one byte longer than the longest taken (refused; the
//       longest itself, 67 records each way, is the unit tests' case: here
//       it would cost an input a hundred times more)
//     5 deliver everything on the way, both ways, until both ends are quiet
//     6 send an empty line
//   at most kMaxSteps ops an input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/e2e_pair.h"

namespace {

using orvex::E2eChannel;
using orvex::E2eRole;
using orvex::E2eState;
using orvex::fuzz::deliver;
using orvex::fuzz::deliverAll;
using orvex::fuzz::End;
using orvex::fuzz::fold;
using orvex::fuzz::sendLine;

struct Pair {
  Pair()
      : caller(orvex::fuzz::loadE2eContext("fuzz-alice"), E2eRole::kCaller),
        callee(orvex::fuzz::loadE2eContext("fuzz-bob"), E2eRole::kCallee) {}
  End caller;
  End callee;
};

std::unique_ptr<Pair> gPair;

// An input takes at most this many ops: a few lines each way, crossing (as
// each seed does in six), reach every state of the record path, and a longer input would only send
// more records of the same kind. Every record costs an input a seal and an
// open: with 32 ops and lines of up to four records each, an input cost
// three times as much, and the corpus it grew covered nothing more of the
// channel (only this harness's own queue of packets grew further).
constexpr int kMaxSteps = 6;

bool established(const End& e) { return e.channel.state() == E2eState::kEstablished; }

void deliverNext(End& from, End& to) {
  if (from.wire.empty()) return;
  const orvex::E2ePayload p = std::move(from.wire.front());
  from.wire.pop_front();
  deliver(to, from, p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  gPair = std::make_unique<Pair>();
  if (!orvex::fuzz::handshake(gPair->caller, gPair->callee)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  End& caller = gPair->caller;
  End& callee = gPair->callee;
  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  int lineNo = 0;
  int steps = 0;
  // Made once: an input allocates only what the channel does and the copy
  // of each line it takes.
  static std::string line;
  static const std::string tooLong(E2eChannel::kMaxLineBytes + 1, 'x');
  while (at < size && steps++ < kMaxSteps) {
    const uint8_t op = next();
    End& from = (op & 0x08) == 0 ? caller : callee;
    End& to = (op & 0x08) == 0 ? callee : caller;
    switch (op & 0x07) {
      case 0: {
        const std::size_t n = static_cast<std::size_t>(next()) * 8;
        line.assign(n, static_cast<char>('a' + lineNo++ % 26));
        sendLine(from, to, line);
        break;
      }
      case 2:
        while (!from.wire.empty()) deliverNext(from, to);
        break;
      case 3: {
        const std::size_t n = next();
        const std::size_t count = n < size - at ? n : size - at;
        line.assign(reinterpret_cast<const char*>(data + at), count);
        at += count;
        sendLine(from, to, line);
        break;
      }
      case 4:
        sendLine(from, to, tooLong);
        break;
      case 5:
        deliverAll(caller, callee);
        break;
      case 6:
        sendLine(from, to, std::string());
        break;
      default:
        deliverNext(from, to);
        break;
    }
  }
  // Whatever is still on its way arrives in order: then every line taken
  // has been shown, and the pair is as ready for the next input as it was
  // for this one.
  deliverAll(caller, callee);
  if (!established(caller) || !established(callee)) __builtin_trap();
  if (!caller.wire.empty() || !callee.wire.empty()) __builtin_trap();
  if (caller.shown != callee.sentLines.size() || callee.shown != caller.sentLines.size()) {
    __builtin_trap();
  }
  const std::size_t shown[] = {caller.shown, callee.shown};
  fold(shown, sizeof shown);
  // Cleared here, not at the start of the next input: an input then frees
  // all it allocated, and libFuzzer, which runs an input again when it
  // left more allocations than it freed, runs each once.
  for (End* e : {&caller, &callee}) {
    e->sentLines.clear();
    e->shown = 0;
  }
  return 0;
}
