// conferenceCode: what the members read to each other to know that they
// hold one set of certificates for one conference.
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/conference/sender_keys.h"
#include "client/e2e/e2e_channel.h"

namespace orvex {

namespace {

constexpr char kCodeLabel[] = "orvex conference code";

void appendBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string conferenceCode(const ConferenceIdentity& identity, std::vector<std::string> certificateDers) {
  // Sorted, so that the order in which members came is not part of the code.
  std::sort(certificateDers.begin(), certificateDers.end());
  std::string input(kCodeLabel, sizeof kCodeLabel - 1);
  input.append(reinterpret_cast<const char*>(identity.data()), identity.size());
  for (const std::string& der : certificateDers) {
    // A length before each, so that no two sets hash the same bytes.
    appendBe32(input, static_cast<uint32_t>(der.size()));
    input += der;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1 ||
      digestLen < E2eChannel::kCodeBytes) {
    return {};
  }
  return formatCallCode(base32Code(digest, E2eChannel::kCodeBytes));
}

}  // namespace orvex
