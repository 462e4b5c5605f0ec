// The packet step driven without sockets and without a server object: its
// own registries, a log kept in memory, and fake connections that record
// what the server writes to them. Shared by the tests of the packet step.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "server/relay/packet_handler.h"
#include "tests/testlib/fake_record_writer.h"
#include "tests/testlib/pki.h"

namespace orvex::testing {

using Bytes = FakeRecordWriter::Bytes;

// The server id the step writes into its replies.
constexpr int32_t kServerId = 4242;

// certificateOf: the certificate of PKI client name (made with options), as
// a handshake would deliver it: a new object each time, as each connection
// has its own.
inline X509Ptr certificateOf(const std::string& name, const std::string& options = "") {
  const std::string path = Pki::shared().client(name, options) + "/client.crt";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// Peer: one fake client connection and its servlet context.
struct Peer {
  std::shared_ptr<FakeRecordWriter> conn = std::make_shared<FakeRecordWriter>();
  ServletContext ctx;
  int32_t id = 0;
  explicit Peer(X509Ptr cert = certificateOf("fake-peer")) {
    ctx.self = conn;
    ctx.peerCertificate = std::move(cert);
  }
};

inline Packet asPacket(const Bytes& b) {
  Packet p = zeroPacket();
  std::memcpy(&p, b.data(), std::min(b.size(), sizeof p));
  return p;
}

inline Bytes bytesOf(const Packet& p) { return Bytes(asBytes(p), asBytes(p) + kPacketSize); }

class PacketStepTest : public ::testing::Test {
 protected:
  // feed: one record from peer; returns what the peer itself got back.
  std::vector<Bytes> feed(Peer& peer, const void* bytes, std::size_t n, StepResult* result = nullptr) {
    ::testing::internal::CaptureStdout();
    const StepResult r = handlePacket(srv, peer.ctx, static_cast<const uint8_t*>(bytes), n);
    lastTrace = ::testing::internal::GetCapturedStdout();
    if (result != nullptr) *result = r;
    return peer.conn->take();
  }
  std::vector<Bytes> feed(Peer& peer, const Packet& p, StepResult* result = nullptr) {
    return feed(peer, &p, sizeof p, result);
  }
  void registerPeer(Peer& peer) {
    const auto out = feed(peer, makePacket(REGISTER, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    peer.id = getDest(asPacket(out[0]));
    ASSERT_NE(peer.id, 0);
  }
  void expectRefusal(const Bytes& b, uint8_t type, int32_t dest) {
    ASSERT_EQ(b.size(), kPacketSize);
    const Packet p = asPacket(b);
    EXPECT_EQ(p.type, type);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.more, 0);
    EXPECT_EQ(getDest(p), dest);
    EXPECT_EQ(getSrc(p), kServerId);
    const Packet zero = zeroPacket();
    EXPECT_EQ(std::memcmp(p.payload, zero.payload, sizeof p.payload), 0);
  }

  Mutex registryLock;
  ClientList clients;
  ConnectionList calls;
  AskedCallees asked;
  ConferenceList conferences;
  std::string log;  // every block the step handed to the log, in order
  ServerMetrics metrics;
  // Every fake peer has the same certificate unless a test says otherwise:
  // the cap per certificate is the registry's size but where it is tested.
  ServerContext srv{registryLock,
                    &clients,
                    &calls,
                    &asked,
                    &conferences,
                    [this](const std::string& text) { log += text; },
                    kServerId,
                    &metrics,
                    /*tracePackets=*/true,
                    clients.maxClients()};
  std::string lastTrace;
};

}  // namespace orvex::testing
