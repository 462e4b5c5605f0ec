/*
 * Converts certificate names between their full form, their listed form and the packet payloads
 * that carry them. Both writers pass a name through listedForm first, so the readers hand back
 * listed forms, and listedNameMatches checks such a form against a certificate's whole name.
 * namePackets and readNamePacket share one entry layout, as putCallerName, readCallerName and
 * clearCallerName share the block at kCallerNameOffset; a change to one side of a layout must be
 * made to the other. No state is kept between calls.
 */
#include "protocol/user_names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "protocol/foreign_text.h"

namespace orvex {

namespace {

// Entries start behind the zero id (4 bytes) and the 8-byte marker, so at offset 12.
constexpr std::size_t kEntriesAt = 4 + sizeof kNamesMarker;
constexpr std::size_t kEntryHead = 5;
constexpr char kEllipsisHash[] = "\xe2\x80\xa6#";  // U+2026 and '#'
// The minus one drops the closing zero byte: three bytes of UTF-8 and '#' make 4.
constexpr std::size_t kEllipsisHashBytes = sizeof kEllipsisHash - 1;

// nameDigestHex: the first kLongNameDigestHex hex digits of SHA-256(name);
// empty when the digest cannot be made.
std::string nameDigestHex(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte gives two digits, so 24 digits use the first 12 bytes.
  for (unsigned int i = 0; i < len && hex.size() < kLongNameDigestHex; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

void markNamesRequest(Packet& request) { std::memcpy(request.payload, kNamesMarker, sizeof kNamesMarker); }

bool asksForNames(const Packet& request) {
  return std::memcmp(request.payload, kNamesMarker, sizeof kNamesMarker) == 0;
}

std::vector<Packet> namePackets(const std::vector<std::pair<int32_t, std::string>>& names, int32_t serverId,
                                int32_t requester) {
  std::vector<Packet> out;
  auto start = [&] {
    Packet p = makePacket(USER_LIST, serverId, requester, 1);
    std::memcpy(p.payload + 4, kNamesMarker, sizeof kNamesMarker);
    out.push_back(p);
  };
  start();
  std::size_t at = kEntriesAt;
  for (const auto& [id, fullName] : names) {
    if (id == 0) continue;
    const std::string name = listedForm(fullName);
    const std::size_t len = std::min(name.size(), kMaxNameBytes);
    // A 64-byte name needs 69 bytes; an entry that would cross the payload's end opens a new
    // packet. The unused tail stays zero from makePacket and reads as the closing zero id.
    if (at + kEntryHead + len > kPayloadSize) {
      start();
      at = kEntriesAt;
    }
    // Taken only after start(), whose push_back can move the packets.
    uint8_t* e = out.back().payload + at;
    storeBe32(e, id);
    e[4] = static_cast<uint8_t>(len);
    std::memcpy(e + kEntryHead, name.data(), len);
    at += kEntryHead + len;
  }
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].more = 1;
  return out;
}

bool readNamePacket(const Packet& p, std::map<int32_t, std::string>& names) {
  if (p.type != USER_LIST || loadBe32(p.payload) != 0 ||
      std::memcmp(p.payload + 4, kNamesMarker, sizeof kNamesMarker) != 0) {
    return false;
  }
  std::size_t at = kEntriesAt;
  while (at + kEntryHead <= kPayloadSize) {
    const int32_t id = loadBe32(p.payload + at);
    if (id == 0) break;
    // The entry's own length moves on to the next entry, so a longer one
    // from some other server cannot shift the rest; such a name is not
    // taken at all, since cut it could pass for another.
    const std::size_t len = p.payload[at + 4];
    // A length that runs past the payload ends the reading; entries already taken stay in names
    // and the result is still true.
    if (at + kEntryHead + len > kPayloadSize) break;
    if (len <= kMaxNameBytes) {
      names[id].assign(reinterpret_cast<const char*>(p.payload + at + kEntryHead), len);
    }
    at += kEntryHead + len;
  }
  return true;
}

std::string listedForm(const std::string& fullName) {
  if (fullName.size() <= kMaxNameBytes) return fullName;
  std::string listed(utf8Prefix(fullName, kLongNamePrefix));
  // At most 36 + 4 + 24 = 64 bytes, exactly kMaxNameBytes, so the constants must change together.
  // If the digest fails the text ends in '#', which isLongNameForm rejects.
  listed += kEllipsisHash;
  listed += nameDigestHex(fullName);
  return listed;
}

bool isLongNameForm(const std::string& listed) {
  const std::size_t tail = kEllipsisHashBytes + kLongNameDigestHex;
  // The tail is 28 bytes, so 28 to 64 bytes pass. The first test must come first, or the
  // subtraction would wrap.
  if (listed.size() < tail || listed.size() - tail > kLongNamePrefix) return false;
  if (listed.compare(listed.size() - tail, kEllipsisHashBytes, kEllipsisHash) != 0) return false;
  return std::all_of(listed.end() - static_cast<std::ptrdiff_t>(kLongNameDigestHex), listed.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool listedNameMatches(const std::string& listed, const std::string& certName) {
  // A long name is never listed as itself, and the long-name form stands
  // only for a long name: a short certificate name written like that form
  // matches nothing.
  if (isLongNameForm(listed)) return certName.size() > kMaxNameBytes && listedForm(certName) == listed;
  return certName.size() <= kMaxNameBytes && listed == certName;
}

void putCallerName(Packet& p, const std::string& fullName) {
  const std::string listed = listedForm(fullName);
  uint8_t* at = p.payload + kCallerNameOffset;
  std::memcpy(at, kNamesMarker, sizeof kNamesMarker);
  // The length is at most 64, so it fits one byte.
  at[sizeof kNamesMarker] = static_cast<uint8_t>(listed.size());
  std::memcpy(at + sizeof kNamesMarker + 1, listed.data(), listed.size());
}

bool readCallerName(const Packet& p, std::string& listed) {
  const uint8_t* at = p.payload + kCallerNameOffset;
  if (std::memcmp(at, kNamesMarker, sizeof kNamesMarker) != 0) return false;
  const std::size_t len = at[sizeof kNamesMarker];
  // On false, listed keeps its old value.
  if (len > kMaxNameBytes) return false;
  listed.assign(reinterpret_cast<const char*>(at + sizeof kNamesMarker + 1), len);
  return true;
}

void clearCallerName(Packet& p) {
  // Covers the longest block, 8 + 1 + 64 = 73 bytes, whatever the length byte says.
  std::memset(p.payload + kCallerNameOffset, 0, sizeof kNamesMarker + 1 + kMaxNameBytes);
}

}  // namespace orvex
