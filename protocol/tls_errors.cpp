#include "protocol/tls_errors.h"

#include <openssl/err.h>

#include <string_view>

#include "protocol/foreign_text.h"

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
        // A line may carry text the peer chose (an alert's or a name's):
        // it goes out gated, one line each.
        std::string_view line(str, len);
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        appendForeign(drain.text, line);
        drain.text += '\n';
        return 1;
      },
      &d);
  return d.text;
}

}  // namespace orvex
