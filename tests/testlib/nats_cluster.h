// NatsCluster: three nats-server processes routed into one NATS cluster,
// JetStream on each, every server with the same TLS and users (NatsSetup).
//
//   NatsCluster nats(setup);
//   ASSERT_TRUE(nats.start()) << nats.diagnostics();
//   settings.urls = nats.urls();        // all three, comma-separated
//   nats.kill(1);                       // SIGKILL, as a crash
//   ASSERT_TRUE(nats.restart(1));       // same ports, same store
//
// start returns once a key-value bucket with three replicas can be made and
// removed again, which needs the routes up and JetStream's meta leader
// elected. With TLS the fixture connects for that with probe's certificate,
// as a user of its own that it adds to the servers' users.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/testlib/nats_process.h"

namespace orvex::testing {

// NatsProbe: the fixture's own TLS client identity (its certificate's subject
// DN, as NatsUser names it); empty for a plain cluster.
struct NatsProbe {
  std::string certFile;
  std::string keyFile;
  std::string subjectDn;
};

class NatsCluster {
 public:
  static constexpr int kSize = 3;

  explicit NatsCluster(NatsSetup common = {}, NatsProbe probe = {});
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // start: true once all three listen and JetStream takes a replicated
  // bucket, within timeoutMs; retries with other ports when one was taken.
  bool start(int timeoutMs = 60000);
  // urls: every server's URL, comma-separated.
  std::string urls() const;
  std::string url(int i) const { return servers_[static_cast<std::size_t>(i)]->url(); }
  // kill: server i by SIGKILL on its pid.
  void kill(int i) { servers_[static_cast<std::size_t>(i)]->kill(); }
  // restart: server i again on its ports with its store; true once it
  // listens, JetStream takes a bucket with three replicas again and every
  // stream's replicas are current (the server back among the others, so
  // that another may go).
  bool restart(int i, int timeoutMs = 20000);
  // indexOf: the server whose URL this is, or -1.
  int indexOf(const std::string& url) const;
  // diagnostics: each server's.
  std::string diagnostics();

 private:
  bool startOnce(int timeoutMs);
  bool jetStreamReady(int timeoutMs);

  NatsSetup common_;
  NatsProbe probe_;
  std::vector<std::unique_ptr<NatsProcess>> servers_;
};

}  // namespace orvex::testing
