/*
 * Formats each text whole into a local string, then hands it to writeAll in a single call; logf
 * returns before any formatting when log is null.
 */
#include "client/client_output.h"

#include <cstdarg>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

void outf(const char* fmt, ...) {
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  writeAll(stdout, text, true);
}

void logf(std::FILE* log, const char* fmt, ...) {
  if (log == nullptr) return;
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  writeAll(log, text, true);
}

void out(const std::string& text) { writeAll(stdout, text, true); }

void reportTlsErrors(std::FILE* log, const char* step) {
  // Taken before log is looked at, so that a null log still drains the queue.
  const std::string text = takeTlsErrors(step);
  if (log != nullptr) writeAll(log, text, true);
}

}  // namespace orvex
