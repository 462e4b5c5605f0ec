// Helpers that build trace lines in one buffer, so that a trace costs one
// write of the stream and the lines of different threads do not mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvex {

// appendf: printf-style append to out.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// vappendf: the same with a va_list.
void vappendf(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// takeTlsErrors: the OpenSSL error queue as text, in the library's own form;
// the queue is empty afterwards.
std::string takeTlsErrors();

// appendDump: appends each of the first n bytes with fmt (one %x conversion
// taking an int). With asSigned the byte is widened as a signed char first,
// so 0x80 and above print as eight hex digits (ffffff80).
void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, const char* fmt,
                bool asSigned);

// startStdoutWriter: from now on writeAll hands text for stdout to one writer
// thread, which writes whatever has gathered with one write(2); the caller
// does not wait for the file. For a process whose threads all trace to one
// file (the server); without it writeAll writes before it returns.
void startStdoutWriter();

// writeAll: the whole text with one write, after whatever the stream had
// buffered; with startStdoutWriter in force, text for stdout goes to the
// writer thread instead. flush matters only for an empty text.
void writeAll(std::FILE* f, const std::string& text, bool flush = false);

}  // namespace orvex
