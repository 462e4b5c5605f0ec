// The two ends of an authenticated call for the e2e fuzz targets: channels
// with certificates of the tests' PKI, what each end sent and showed, the
// packets on their way, and the relay steps that check what an end shows
// against what the other sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/e2e/e2e_channel.h"
#include "client/e2e/e2e_context.h"
#include "fuzz/fuzz_sink.h"
#include "tests/testlib/pki.h"

namespace orvex::fuzz {

inline std::shared_ptr<const E2eContext> loadE2eContext(const std::string& name) {
  orvex::testing::Pki& pki = orvex::testing::Pki::shared();
  const std::string dir = pki.client(name);
  const std::string phrase = pki.clientPassphrase();
  E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = pki.caCert();
  std::string error;
  auto context = E2eContext::load(files, &error);
  if (!context) {
    std::fprintf(stderr, "e2e fuzz: %s: %s\n", name.c_str(), error.c_str());
    std::abort();
  }
  return context;
}

inline bool ended(E2eState s) { return s == E2eState::kFailed || s == E2eState::kClosed; }

// One end with what it sent and what it showed.
struct End {
  End(std::shared_ptr<const E2eContext> c, E2eRole role) : channel(std::move(c), role) {}
  E2eChannel channel;
  std::vector<std::string> sentLines;
  std::size_t shown = 0;        // lines shown so far
  std::deque<E2ePayload> wire;  // packets on their way to the other end
  bool failedBefore = false;
};

// checkPackets: every packet fits one payload.
inline void checkPackets(const E2eStep& step) {
  for (const E2ePayload& p : step.packets) {
    if (p.empty() || p.size() > kPayloadSize) __builtin_trap();
    fold(p.data(), p.size());
  }
}

// take: a step of `to`, whose lines came from `from`. What an end shows is
// always exactly the beginning of what the other sent, line for line, and
// nothing once it has ended.
inline void take(End& to, End& from, E2eStep step) {
  checkPackets(step);
  if (to.failedBefore && (!step.lines.empty() || !step.packets.empty())) __builtin_trap();
  for (const std::string& line : step.lines) {
    if (to.shown >= from.sentLines.size() || from.sentLines[to.shown] != line) __builtin_trap();
    ++to.shown;
  }
  for (E2ePayload& p : step.packets) to.wire.push_back(std::move(p));
  if (ended(step.state)) to.failedBefore = true;
}

inline void deliver(End& to, End& from, const E2ePayload& p) { take(to, from, to.channel.feed(p.data(), p.size())); }

// sendLine: `from` sends line; a line it takes is one the other end must show.
inline void sendLine(End& from, End& to, std::string_view line) {
  E2eStep step = from.channel.sendLine(line);
  if (!step.packets.empty()) from.sentLines.emplace_back(line);
  take(from, to, std::move(step));
}

// deliverAll: what is on its way goes through in order, both ways, until
// neither end has anything more to send.
inline void deliverAll(End& caller, End& callee) {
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

inline bool handshake(End& caller, End& callee) {
  take(caller, callee, caller.channel.start());
  deliverAll(caller, callee);
  return caller.channel.state() == E2eState::kEstablished && callee.channel.state() == E2eState::kEstablished;
}

}  // namespace orvex::fuzz
