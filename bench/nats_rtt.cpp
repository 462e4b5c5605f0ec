// orvex_nats_rtt: NATS's own round trip over a running nats-server, the
// floor under a packet that crosses from one node of a cluster to another.
// Two connections, made as a node makes its own (natsOptions_SetSendAsap,
// so that a publish leaves at once rather than with the library's flusher):
// one answers every request on a subject with the same bytes, the other
// sends a request of --size bytes and waits for its answer, --count times
// one after another after --warmup unmeasured ones. Prints the times as
// "key value" lines (nats_rtt_p50_us, _p99_us, _max_us, _samples); exit
// status 1 when a request failed or came back changed, 2 on bad usage.
//
//   orvex_nats_rtt --url nats://127.0.0.1:PORT [--count N] [--warmup N] [--size BYTES]
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/probe.h"
#include "bench/times.h"
#include "server/cluster/nats_link.h"
#include "server/cluster/node_relay.h"

namespace {

using orvex::NatsConnectionPtr;
using orvex::NatsMsgPtr;
using orvex::NatsOptionsPtr;
using orvex::NatsSubscriptionPtr;

constexpr const char* kSubject = "orvex.bench.rtt";

struct RttConfig {
  std::string url;
  long count = 2000;
  long warmup = 200;
  long size = 1024;
};

// report: says what failed; false, for the callers that pass a failure on.
bool report(const char* what, natsStatus s) {
  std::fprintf(stderr, "%s\n", orvex::natsErrorText(what, s).c_str());
  return false;
}

bool connect(const std::string& url, NatsConnectionPtr& out) {
  natsOptions* rawOptions = nullptr;
  natsStatus s = natsOptions_Create(&rawOptions);
  const NatsOptionsPtr options(rawOptions);
  if (s != NATS_OK) return report("nats rtt: natsOptions_Create", s);
  s = natsOptions_SetURL(options.get(), url.c_str());
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options.get(), true);
  if (s != NATS_OK) return report("nats rtt: options", s);
  natsConnection* raw = nullptr;
  s = natsConnection_Connect(&raw, options.get());
  out.reset(raw);
  if (s != NATS_OK) return report("nats rtt: connect", s);
  return true;
}

// echo: the answering side, on its subscription's own thread.
void echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  const NatsMsgPtr owned(msg);
  if (natsMsg_GetReply(msg) == nullptr) return;
  // A lost answer shows as the requester's time-out.
  static_cast<void>(
      natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
}

bool parse(int argc, char** argv, RttConfig& cfg) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--url") {
      cfg.url = value;
      continue;
    }
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (*end != '\0' || n < 0) return false;
    if (key == "--count")
      cfg.count = n;
    else if (key == "--warmup")
      cfg.warmup = n;
    else if (key == "--size")
      cfg.size = n;
    else
      return false;
  }
  return argc % 2 == 1 && !cfg.url.empty() && cfg.count > 0 && cfg.size > 0;
}

int run(const RttConfig& cfg) {
  NatsConnectionPtr answerer;
  NatsConnectionPtr requester;
  if (!connect(cfg.url, answerer) || !connect(cfg.url, requester)) return 1;
  natsSubscription* rawSub = nullptr;
  natsStatus s = natsConnection_Subscribe(&rawSub, answerer.get(), kSubject, echo, nullptr);
  const NatsSubscriptionPtr sub(rawSub);
  // The server must hold the subscription before the first request.
  if (s == NATS_OK) s = natsConnection_Flush(answerer.get());
  if (s != NATS_OK) {
    report("nats rtt: subscribe", s);
    return 1;
  }

  std::vector<char> body(static_cast<std::size_t>(cfg.size));
  std::vector<uint64_t> ns;
  ns.reserve(static_cast<std::size_t>(cfg.count));
  for (long i = 0; i < cfg.warmup + cfg.count; ++i) {
    // Every request differs, so that a stale answer cannot pass for its own.
    std::snprintf(body.data(), body.size(), "%ld", i);
    natsMsg* rawReply = nullptr;
    const uint64_t t0 = orvex::bench::nowNs();
    s = natsConnection_Request(&rawReply, requester.get(), kSubject, body.data(), static_cast<int>(body.size()), 2000);
    const uint64_t t1 = orvex::bench::nowNs();
    const NatsMsgPtr reply(rawReply);
    if (s != NATS_OK) {
      report("nats rtt: request", s);
      return 1;
    }
    if (natsMsg_GetDataLength(reply.get()) != static_cast<int>(body.size()) ||
        std::memcmp(natsMsg_GetData(reply.get()), body.data(), body.size()) != 0) {
      std::fprintf(stderr, "nats rtt: an answer came back changed\n");
      return 1;
    }
    if (i >= cfg.warmup) ns.push_back(t1 - t0);
  }
  orvex::bench::printTimes("nats_rtt", ns);
  std::printf("nats_rtt_bytes %ld\n", cfg.size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RttConfig cfg;
  if (!parse(argc, argv, cfg)) {
    std::fprintf(stderr, "usage: orvex_nats_rtt --url nats://127.0.0.1:PORT [--count N] [--warmup N] [--size BYTES]\n");
    return 2;
  }
  const int rc = run(cfg);
  std::fflush(stdout);
  // Every handle is gone with run: the library's own threads may end now.
  nats_Close();
  return rc;
}
