// The server's CRLs, for a client that asks for them (message type CRL), so
// that a client can check a peer's certificate against the same revocations
// that the server enforces.
//
//   Request, client to server: type CRL, src = the client's id, dest = the
//   server id, every other byte 0.
//   Reply to a client registered on that connection: one or more CRL
//   packets, status 1, `more` 1 on all but the last, src = the server id,
//   dest = the requester, `length` = the bytes of this piece (0 to 1008), the
//   piece at the start of the payload and zeros after it. The pieces, in
//   order, are the DER encodings of every CRL that the server loaded from
//   its CRL file (at start or at its last successful reload), one after the
//   other; a server without a CRL file sends one packet of length 0.
//   Otherwise: the refusal (type CRL, status 0, zero payload).
//   A server that knows nothing of the type answers it as an unknown type:
//   a text record, the echo of the request's bytes up to the first zero and
//   "\n\n", so its byte 0 is 9 and its byte 1 is '\n'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace orvex {

// crlRequest: the request of client clientId to the server serverId.
Packet crlRequest(int32_t clientId, int32_t serverId);

// crlPackets: the reply that carries der (the CRLs' DER encodings one after
// the other; empty without a CRL file) from serverId to dest. At least one
// packet.
std::vector<Packet> crlPackets(const std::string& der, int32_t serverId, int32_t dest);

// CrlAssembler: reads a reply, one packet at a time, in the order received.
class CrlAssembler {
 public:
  // kMaxBytes: a reply that would carry more is malformed (a CRL file of a
  // few hundred thousand revocations stays far below it).
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  enum class Result {
    kMore,          // a piece taken; more follow
    kDone,          // the last piece taken: der() holds the whole reply
    kRefused,       // the server refused (this connection holds no registered id)
    kNotSupported,  // an older server's echo of an unknown type
    kMalformed,     // not a reply of this form, or larger than kMaxBytes
  };

  // add: takes the next packet of the reply. After any result but kMore the
  // next add starts a new reply.
  Result add(const Packet& p);

  // der: the whole reply's bytes once add gave kDone; empty after any other
  // final result.
  const std::string& der() const { return der_; }

 private:
  Result finish(Result r);

  std::string der_;
  bool inReply_ = false;  // a piece with `more` 1 has been taken
  bool finished_ = false;
};

}  // namespace orvex
