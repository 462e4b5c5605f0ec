// Names taken from certificates, for showing and logging. A certificate may
// hold anything in its subject, so what reaches a screen or a log line goes
// through printableName first.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// commonName: the first commonName of cert's subject as UTF-8, cut to
// maxBytes; empty when cert is null or has none.
std::string commonName(const X509* cert, std::size_t maxBytes);

// printableName: text with every byte outside printable ASCII (0x20 to
// 0x7e) shown as '?', cut to maxChars.
std::string printableName(std::string_view text, std::size_t maxChars);

}  // namespace orvex
