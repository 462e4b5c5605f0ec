/*
 * Collects OpenSSL's queued errors into one string through a captureless callback, whose state
 * travels in a struct behind the void pointer.
 */
#include "protocol/tls_errors.h"

#include <openssl/err.h>

namespace orvex {

namespace {

struct Drain {
  const char* step;
  std::string text;
};

}  // namespace

std::string takeTlsErrors(const char* step) {
  Drain d{step != nullptr ? step : "TLS", {}};
  ERR_print_errors_cb(
      [](const char* str, std::size_t len, void* u) {
        Drain& drain = *static_cast<Drain*>(u);
        drain.text += drain.step;
        drain.text += ": ";
        drain.text.append(str, len);
        // A result of zero or less would stop the walk and leave later errors queued.
        return 1;
      },
      &d);
  return d.text;
}

}  // namespace orvex
