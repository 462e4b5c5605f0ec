// One-call output for the client's traces. The main thread and the listener
// thread both print; each line (or block of lines) is formatted into one
// buffer and written with one call and a flush, so the threads' output never
// mixes inside a line and a reader on a terminal sees each line at once.
#pragma once

#include <cstdio>
#include <string>

namespace orvex {

// outf: a formatted text on standard output.
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// logf: a formatted text on log, when log is set.
void logf(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// out: text on standard output as it is (never used as a format).
void out(const std::string& text);

// reportTlsErrors: names the failed step and drains the OpenSSL error queue
// onto log (when set) in one write (protocol/tls_errors.h); the queue is
// empty afterwards either way.
void reportTlsErrors(std::FILE* log, const char* step);

}  // namespace orvex
