/*
 * Turns a claim into lines of text and back. encodeClaim writes a header line, then node, epoch,
 * cert and name in that order; decodeClaim consumes them in the same order through field and
 * checks each value before it builds a ClaimValue. Any failed check gives nullopt, never a partly
 * filled claim.
 */
#include "server/cluster/claim_value.h"

#include <cstddef>
#include <string>

#include "protocol/cert_names.h"

namespace orvex {

namespace {

constexpr std::string_view kClaimHeader = "orvex-claim 1\n";
// A SHA-256 in hex.
constexpr std::size_t kDigestHex = 64;

constexpr char kHex[] = "0123456789abcdef";

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
  // index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Capitals are refused, so a byte has just one accepted spelling.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f" this is 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (hexDigit(c) < 0) return false;
  }
  return true;
}

// field: the value of "key=value\n" at the start of rest, which moves past it.
std::optional<std::string_view> field(std::string_view& rest, std::string_view key) {
  // The size test comes first so that rest[key.size()] exists. On failure rest stays where it was.
  if (rest.size() <= key.size() || rest.substr(0, key.size()) != key || rest[key.size()] != '=') return std::nullopt;
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // For "epoch=12\n" the key has 5 characters and end is 8, so the value is the 2 characters from
  // offset 6.
  const std::string_view value = rest.substr(key.size() + 1, end - key.size() - 1);
  rest.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::string encodeEpoch(uint64_t epoch) { return std::to_string(epoch); }

std::optional<uint64_t> decodeEpoch(std::string_view text) {
  // Twenty digits could pass the largest value; nineteen never do.
  if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string encodeClaim(const ClaimValue& claim) {
  std::string out(kClaimHeader);
  out += "node=" + claim.node + "\n";
  out += "epoch=" + encodeEpoch(claim.epoch) + "\n";
  out += "cert=" + claim.facts.certDigest + "\n";
  // The name goes out in hex so that a newline in it cannot end the line early; node and
  // certDigest are written as they are and must hold none.
  out += "name=" + hex(claim.facts.name) + "\n";
  return out;
}

std::optional<ClaimValue> decodeClaim(std::string_view text) {
  if (text.substr(0, kClaimHeader.size()) != kClaimHeader) return std::nullopt;
  std::string_view rest = text.substr(kClaimHeader.size());
  // Each step runs only if the one before it succeeded, so a present name means that all four
  // values are present and can be dereferenced below.
  const auto node = field(rest, "node");
  const auto epoch = node ? field(rest, "epoch") : std::nullopt;
  const auto cert = epoch ? field(rest, "cert") : std::nullopt;
  const auto name = cert ? field(rest, "name") : std::nullopt;
  // Lines after these belong to a later version.
  if (!name) return std::nullopt;
  ClaimValue claim;
  const auto e = decodeEpoch(*epoch);
  const auto n = unhex(*name);
  // The digest has only an upper bound on its length, so an empty cert value is accepted.
  if (!isNodeName(*node) || !e || !n || n->size() > kMaxCertNameBytes || cert->size() > kDigestHex ||
      !isLowerHex(*cert)) {
    return std::nullopt;
  }
  // The fields are views into text; copying them lets the claim outlive it.
  claim.node = std::string(*node);
  claim.epoch = *e;
  claim.facts.certDigest = std::string(*cert);
  claim.facts.name = std::move(*n);
  return claim;
}

}  // namespace orvex
