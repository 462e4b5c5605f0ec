#include "client/client_output.h"

#include <openssl/err.h>

#include <cstdarg>

#include "protocol/trace.h"

namespace orvex {

namespace {

std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

std::string vformat(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

int appendError(const char* str, std::size_t len, void* u) {
  static_cast<std::string*>(u)->append(str, len);
  return 1;
}

}  // namespace

void outf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  writeAll(stdout, text, true);
}

void logf(std::FILE* log, const char* fmt, ...) {
  if (log == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  writeAll(log, text, true);
}

void out(const std::string& text) { writeAll(stdout, text, true); }

void reportTlsErrors(std::FILE* log) {
  std::string text;
  ERR_print_errors_cb(appendError, &text);
  ERR_clear_error();
  if (log != nullptr) writeAll(log, text, true);
}

}  // namespace orvex
