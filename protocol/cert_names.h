// Names taken from certificates, for showing and logging. A certificate may
// hold anything in its subject, so what reaches a screen or a log line goes
// through foreignText first (protocol/foreign_text.h).
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/foreign_text.h"

namespace orvex {

// commonName: the first commonName of cert's subject as UTF-8, cut to
// maxBytes; empty when cert is null or has none.
std::string commonName(const X509* cert, std::size_t maxBytes);

// kMaxCertNameBytes: the most of a common name that is ever taken. Far more
// than any name a CA issues; a certificate is at most a few kilobytes.
inline constexpr std::size_t kMaxCertNameBytes = 1024;

// certificateDigest: the SHA-256 of cert's DER encoding, lower-case hex;
// empty when cert is null or cannot be encoded.
std::string certificateDigest(const X509* cert);

}  // namespace orvex
