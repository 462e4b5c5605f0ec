// Text built in memory before it is written: printf-style appends and the
// hexadecimal dumps of packets that both programs trace. A trace is built
// whole in one string, so that it costs one write and the lines of different
// threads never mix.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

// appendf: printf-style append to out.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// textf: a printf-style text of its own.
std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// vappendf: the same with a va_list.
void vappendf(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// asClause: a system's message as the middle of a sentence, its first
// letter lowered ("Unknown host" becomes "unknown host").
std::string asClause(std::string text);

// systemText: the text of errno value err as a clause ("connection
// refused").
std::string systemText(int err);

// DumpStyle: how appendDump prints each byte; each style reads as the printf
// format named, applied to the byte as an int.
enum class DumpStyle {
  kSignedPadded,  // "%02x " of the byte widened as a signed char: 0x80 and
                  // above print as eight digits (ffffff80)
  kPlain,         // "%x "
  kWidth2,        // "%2x": blank-padded to two characters, no separator
  kWidth2Spaced,  // "%2x "
};

// appendDump: appends each of the first n bytes in the given style.
void appendDump(std::string& out, const uint8_t* bytes, std::size_t n, DumpStyle style);

}  // namespace orvex
