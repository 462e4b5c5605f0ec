// Hostile input against the real server: records of 1 to 1024 bytes of
// random content, and oversized records, from a registered and from an
// unregistered client. Every record must get the answer the protocol gives
// for it, as one whole 1024-byte record, and the server must stay up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/crl_packets.h"
#include "protocol/packet.h"
#include "tests/integration/reliability_support.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/tls_test_client.h"

namespace orvex::testing {
namespace {

// Expected: the answer the protocol gives to one packet as the server reads
// it (zero-filled to 1024 bytes), from a connection whose registered id is
// self (0: none); ids are all the ids registered so far (every one counts as
// active). Random destinations name no client, so every addressed type is
// refused; random sources are never the sender's own id.
struct Expected {
  enum class Kind { kExact, kRegister } kind = Kind::kExact;
  uint8_t bytes[kPacketSize] = {};
};

Expected expectedAnswer(const uint8_t* in, int32_t self, int32_t serverId, const std::vector<int32_t>& ids) {
  Expected e;
  Packet p;
  std::memcpy(&p, in, sizeof p);
  const uint8_t type = p.type;
  auto refusal = [&] {
    Packet r = p;
    std::memset(r.payload, 0, sizeof r.payload);
    r.status = 0;
    r.more = 0;
    std::memcpy(&r.dest, &p.src, sizeof r.dest);
    setSrc(r, serverId);
    std::memcpy(e.bytes, &r, sizeof r);
  };
  switch (type) {
    case REGISTER:
      e.kind = Expected::Kind::kRegister;
      break;
    case USER_LIST:
      if (self != 0 && getSrc(p) == self) {
        Packet r = p;
        std::memset(r.payload, 0, sizeof r.payload);
        int n = 0;
        for (int32_t id : ids) {
          if (id != self) storeBe32(r.payload + 4 * n++, id);
        }
        r.status = 1;
        r.more = 0;
        std::memcpy(&r.dest, &p.src, sizeof r.dest);
        setSrc(r, serverId);
        std::memcpy(e.bytes, &r, sizeof r);
      } else {
        refusal();
      }
      break;
    case HELLO:
      p.status = 1;
      std::memcpy(e.bytes, &p, sizeof p);
      break;
    case CALL:
    case CALL_REQUEST:
    case DATA:
    case END_CALL:
      refusal();
      break;
    case CRL:
      // The server runs without a CRL file: one empty piece.
      if (self != 0 && getSrc(p) == self) {
        const std::vector<Packet> none = crlPackets("", serverId, self);
        std::memcpy(e.bytes, &none.front(), sizeof none.front());
      } else {
        refusal();
      }
      break;
    default: {  // 6 and 16-255: the text before the first zero, echoed
      // With "\n\n", cut to 1023 bytes as snprintf would cut it.
      char echo[kPacketSize] = {};
      const int len = static_cast<int>(strnlen(reinterpret_cast<const char*>(in), kPacketSize));
      std::snprintf(echo, sizeof echo, "%.*s\n\n", len, reinterpret_cast<const char*>(in));
      std::memcpy(e.bytes, echo, sizeof echo);
      break;
    }
  }
  return e;
}

bool matches(const Expected& e, const std::vector<uint8_t>& got, int32_t serverId) {
  if (got.size() != kPacketSize) return false;
  if (e.kind == Expected::Kind::kExact) return std::memcmp(e.bytes, got.data(), kPacketSize) == 0;
  Packet r;
  std::memcpy(&r, got.data(), sizeof r);
  const char* text = reinterpret_cast<const char*>(r.payload);
  if (r.type != REGISTER || getSrc(r) != serverId) return false;
  return (r.status == 1 && std::strcmp(text, "New User Registered") == 0) ||
         (r.status == 0 && std::strcmp(text, "New User Registration Failed") == 0);
}

struct Tally {
  int records = 0;    // records sent
  int pieces = 0;     // packets the server read from them
  int answered = 0;   // answered as the protocol says
  int wrongSize = 0;  // answers that were not exactly 1024 bytes
};

// fuzzFrom: sends count random records (1 to 1024 bytes; every eighth is
// oversized, up to 4096 bytes, which the server reads as several packets) and
// checks each answer in order.
void fuzzFrom(TlsTestClient& c, int32_t self, int32_t serverId, std::vector<int32_t>& ids, int count, std::mt19937& rng,
              Tally& t) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < count; ++i) {
    const bool oversized = i % 8 == 7;
    const std::size_t n = oversized ? 1025 + rng() % 3072 : 1 + rng() % 1024;
    std::vector<uint8_t> rec(n);
    for (auto& b : rec) b = static_cast<uint8_t>(byte(rng));
    for (std::size_t at = 0; at < n; at += kPacketSize) {
      // No TERMINATE (it ends the connection; the server tests cover it), and
      // half of a registered client's packets carry its own id.
      if (rec[at] == TERMINATE) rec[at] = CRL;
      // Nor the conference types, whose answers depend on what went before
      // (the packet step's tests and its fuzz target cover them): type 6,
      // an echo, in their place.
      if (rec[at] >= FEATURES && rec[at] <= CONF_LEAVE) rec[at] = 6;
      if (self != 0 && (rng() & 1) && at + 8 <= n) storeBe32(&rec[at + 4], self);
      // A CALL with its own id as callee would ask the sender itself.
      if (self != 0 && at + 12 <= n && loadBe32(&rec[at + 8]) == self) rec[at + 8] ^= 0x40;
    }
    ASSERT_TRUE(c.sendRaw(rec.data(), rec.size()));
    ++t.records;
    for (std::size_t at = 0; at < n; at += kPacketSize) {
      uint8_t piece[kPacketSize] = {};
      std::memcpy(piece, &rec[at], std::min(kPacketSize, n - at));
      ++t.pieces;
      const Expected e = expectedAnswer(piece, self, serverId, ids);
      const TlsTestClient::Record got = c.readRecord(10000);
      ASSERT_EQ(got.status, TlsTestClient::Status::kOk) << "record " << i << " of " << n << " bytes";
      if (got.bytes.size() != kPacketSize) ++t.wrongSize;
      if (matches(e, got.bytes, serverId)) {
        ++t.answered;
        if (e.kind == Expected::Kind::kRegister && got.bytes[1] == 1) {
          ids.push_back(loadBe32(&got.bytes[8]));  // a new id, in increasing order
        }
      } else {
        ADD_FAILURE() << "record " << i << " (" << n << " bytes, piece at " << at << ", type "
                      << static_cast<int>(piece[0]) << ") got an unexpected answer";
        return;
      }
    }
  }
}

TEST(ReliabilityInputTest, RandomShortAndOversizedRecords) {
  const int count = scaled(400, 300, 5000);
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.diagnostics();
  std::mt19937 rng(20240611);
  TlsTestClient unregistered(TlsTestClient::forClient("carol"));
  ASSERT_TRUE(unregistered.connect(srv.port())) << unregistered.error() << "\n" << srv.diagnostics();
  int32_t self = 0, serverId = 0;
  TlsTestClient reg(TlsTestClient::forClient("alice"));
  ASSERT_TRUE(reg.connect(srv.port())) << reg.error() << "\n" << srv.diagnostics();
  self = reg.registerClient(&serverId);
  ASSERT_NE(self, 0);
  std::vector<int32_t> ids{self};
  Tally fromUnregistered, fromRegistered;
  fuzzFrom(unregistered, 0, serverId, ids, count, rng, fromUnregistered);
  fuzzFrom(reg, self, serverId, ids, count, rng, fromRegistered);
  // Still serving, and still the same process.
  EXPECT_TRUE(srv.running());
  EXPECT_TRUE(reg.greet()) << reg.error();
  TlsTestClient fresh(TlsTestClient::forClient("dave"));
  ASSERT_TRUE(fresh.connect(srv.port())) << fresh.error() << "\n" << srv.diagnostics();
  EXPECT_TRUE(fresh.greet()) << fresh.error();
  EXPECT_EQ(fromUnregistered.wrongSize + fromRegistered.wrongSize, 0);
  srv.stop();
  expectNoSecrets(srv);
  auto line = [](const char* who, const Tally& t) {
    return std::string(who) + ": " + std::to_string(t.records) + " records (" + std::to_string(t.pieces) +
           " packets read) answered per protocol " + std::to_string(t.answered) + "/" + std::to_string(t.pieces) +
           ", answers not 1024 bytes " + std::to_string(t.wrongSize);
  };
  recordFigure("garbage_records",
               line("unregistered", fromUnregistered) + "; " + line("registered", fromRegistered) + "; server up");
}

}  // namespace
}  // namespace orvex::testing
