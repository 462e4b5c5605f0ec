// NatsProcess: a real nats-server with JetStream on a loopback port, its
// store and its configuration file in a temporary directory of its own.
//
//   NatsProcess nats;
//   ASSERT_TRUE(nats.start()) << nats.diagnostics();
//   settings.urls = nats.url();         // nats://127.0.0.1:PORT
//
// With NatsSetup::tls it takes only TLS, asks each client for a certificate
// of the CA and, with users, maps it to a user by its subject (verify_and_map)
// whose permissions say what it may publish and subscribe to; url() is then
// tls://. A member of a NATS cluster (NatsCluster) gets its name, fixed ports
// and routes in the setup.
//
// Its output goes to a file in the directory. The destructor stops it
// (SIGTERM, then SIGKILL, by its pid) and removes the directory; if the
// test process dies first, the kernel kills it too (parent-death signal,
// tied to the thread that called start, as with ServerProcess).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/testlib/temp_dir.h"

namespace orvex::testing {

// kLibnatsTlsRaces: this build runs under ThreadSanitizer, which reports
// libnats's TLS in itself: the library reads a TLS connection on its own
// thread while the thread that publishes writes it, one SSL object from
// two threads at once. Nothing of this project can change that, and the
// suppressions file names no library as a whole, so the tests whose nodes
// speak TLS to NATS skip under it; those over plain NATS run as anywhere.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kLibnatsTlsRaces = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kLibnatsTlsRaces = true;
#else
inline constexpr bool kLibnatsTlsRaces = false;
#endif
#else
inline constexpr bool kLibnatsTlsRaces = false;
#endif

// NatsUser: an authorization user. With verify_and_map, name is the subject
// DN of the certificate it connects with, in RFC 2253 form ("CN=node-a").
struct NatsUser {
  std::string name;
  std::vector<std::string> publish;    // subjects it may publish to; nothing else
  std::vector<std::string> subscribe;  // subjects it may subscribe to; nothing else
};

// nodeUser: a user with what a cluster node needs and no more: its own
// subjects (orvex.>), the JetStream API of the two buckets (orvex_ids,
// orvex_nodes) and their subjects, and the inboxes that carry the answers.
NatsUser nodeUser(const std::string& subjectDn);

// NatsTls: the server's own chain and key (for clients and routes alike, so
// it needs serverAuth and clientAuth), and the CA its peers must come from.
struct NatsTls {
  std::string certFile;  // empty: no TLS
  std::string keyFile;
  std::string caFile;
};

struct NatsSetup {
  NatsTls tls;
  // users: with tls, every client must map to one of them; empty: anyone.
  std::vector<NatsUser> users;
  // A NATS cluster's member: its name, the cluster's name, its client and
  // route ports (0: a free client port chosen by start, no cluster) and the
  // route ports of the others.
  std::string serverName;
  std::string clusterName;
  int port = 0;
  int clusterPort = 0;
  std::vector<int> routePorts;
};

// natsConfigText: the nats-server configuration for setup, listening on
// 127.0.0.1:port with its JetStream store in storeDir.
std::string natsConfigText(const NatsSetup& setup, int port, const std::string& storeDir);

class NatsProcess {
 public:
  explicit NatsProcess(NatsSetup setup = {});
  ~NatsProcess();
  NatsProcess(const NatsProcess&) = delete;
  NatsProcess& operator=(const NatsProcess&) = delete;

  // start: true once its own socket listens on the client port (and on the
  // route port, in a cluster). With a chosen port it retries with another
  // when that one was taken meanwhile; with setup.port it fails instead. A
  // start after stop or kill keeps the store, as a restarted server would.
  bool start(int timeoutMs = 20000);
  // stop: ends and reaps the process (idempotent).
  void stop();
  // kill: SIGKILL by its pid, reaped, as a crashed server.
  void kill();
  bool running();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // url: nats:// or, with TLS, tls:// on 127.0.0.1 and the client port.
  std::string url() const;
  std::string outputText() const { return readFile(dir_.file("nats.log")); }
  // diagnostics: the pid, the port, whether it runs, the end of its output.
  std::string diagnostics();

 private:
  bool spawn();
  bool listening();

  NatsSetup setup_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace orvex::testing
