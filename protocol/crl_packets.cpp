/*
 * Cuts the server's CRL bytes into packets and joins them again on the client. The assembler is
 * fed one packet at a time until it gives something other than kMore; the bytes are then read
 * before the next add, which clears them.
 */
#include "protocol/crl_packets.h"

#include <algorithm>
#include <cstring>

namespace orvex {

Packet crlRequest(int32_t clientId, int32_t serverId) { return makePacket(CRL, clientId, serverId); }

std::vector<Packet> crlPackets(const std::string& der, int32_t serverId, int32_t dest) {
  std::vector<Packet> out;
  std::size_t at = 0;
  // The body runs once even for an empty der, giving one packet of length 0. 2500 bytes give
  // pieces of 1008, 1008 and 484.
  do {
    const std::size_t n = std::min(der.size() - at, kPayloadSize);
    Packet p = makePacket(CRL, serverId, dest, 1);
    setLength(p, static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(p.payload, der.data() + at, n);
    at += n;
    p.more = at < der.size() ? 1 : 0;
    out.push_back(p);
  } while (at < der.size());
  return out;
}

CrlAssembler::Result CrlAssembler::finish(Result r) {
  // Pieces of a reply that did not end well are never taken for a CRL.
  if (r != Result::kDone) der_.clear();
  inReply_ = false;
  finished_ = true;
  return r;
}

CrlAssembler::Result CrlAssembler::add(const Packet& p) {
  if (finished_ || !inReply_) {
    der_.clear();
    finished_ = false;
  }
  if (p.type != CRL) return finish(Result::kMalformed);
  // The echo of an older server: the request's type byte, then "\n\n".
  if (p.status == '\n' && p.more == '\n') {
    // An echo or a refusal makes sense only as the first packet; after a piece has been taken,
    // either one spoils the reply.
    return finish(inReply_ ? Result::kMalformed : Result::kNotSupported);
  }
  if (p.status == 0) return finish(inReply_ ? Result::kMalformed : Result::kRefused);
  if (p.status != 1 || p.more > 1) return finish(Result::kMalformed);
  const std::size_t n = getLength(p);
  if (n > kPayloadSize || der_.size() + n > kMaxBytes) return finish(Result::kMalformed);
  der_.append(reinterpret_cast<const char*>(p.payload), n);
  if (p.more == 1) {
    inReply_ = true;
    return Result::kMore;
  }
  return finish(Result::kDone);
}

}  // namespace orvex
