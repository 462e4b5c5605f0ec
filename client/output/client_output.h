// Where the client's text goes. Everything the client prints passes through
// here, so that ORVEX_TRACE decides in this one place what a person sees:
//
//   off (the default)      the screen keeps what a person needs (the menu,
//                          the user list, the outcome and the course of a
//                          call, the conversation, and the notices: how a
//                          call is protected, who the peer is, warnings);
//                          every trace goes to kClientLogFile
//   packets                every text on standard output as it always was;
//                          the system's error texts on standard error
//
// Call sites only say what kind of text they have: a trace (outf, out, logf,
// traceSystemError, reportTlsErrors), a text for the person (say, sayf), a
// notice about the safety of a call (notice), a received chat line
// (showReceived) or a failure that ends the program (reportOnStderr,
// reportOnScreenAndStderr). Which text is the program's own is known by the
// function it was given to, never by what it begins with: a trace line that
// looks like a warning stays a trace.
//
// Foreign text: anything that came from the server, a peer or a
// certificate is put into these texts only through foreignText
// (protocol/foreign_text.h); showReceived does it itself for the chat line
// and the sender's name.
//
// Threads: the main thread and the listener both print. Each text is built
// whole and written with one write, so the threads' output never mixes
// inside a line. The mode is set once, before any other thread starts.
#pragma once

#include <cstdio>
#include <string>

namespace orvex {

enum class TraceMode { kPackets, kOff };

// kClientLogFile: the log of ORVEX_TRACE=off, in the working directory.
inline constexpr char kClientLogFile[] = "client.log";

// configureOutput: reads ORVEX_TRACE (off, the default, or packets; empty
// counts as unset) and sets the mode; with off it opens kClientLogFile as
// useTraceMode does. false, with error naming the cause and the setting,
// when the value is unknown or the log cannot be opened.
[[nodiscard]] bool configureOutput(std::string& error);

// useTraceMode: mode, with its log at logPath for kOff: appended, created
// with mode 0600 (an existing file is set to 0600), never followed through
// a symbolic link, and a regular file only. A log opened before is closed.
// false, with error, when the log cannot be opened (the mode is unchanged).
[[nodiscard]] bool useTraceMode(TraceMode mode, const std::string& logPath, std::string& error);
TraceMode traceMode();

// --- Traces: standard output with packets; the log with off.

// outf / out: a formatted text / a text as it is (never used as a format).
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const std::string& text);

// traceText: a trace text that begins with heading and has room for the
// dump of a packet's first 100 bytes after it, so that the text is one
// allocation instead of growing twice.
std::string traceText(const char* heading);

// logf: a formatted text on log, when log is set; standard output counts as
// a trace.
void logf(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// traceSystemError: "what: " and the text of errno, as perror writes it:
// standard error with packets, the log with off.
void traceSystemError(const char* what);

// reportTlsErrors: names the failed step and drains the OpenSSL error queue
// onto log (when set) in one write (protocol/tls_errors.h); the queue is
// empty afterwards either way.
void reportTlsErrors(std::FILE* log, const char* step);

// --- For the person at the screen, in every mode.

// say / sayf: a text on standard output.
void say(const std::string& text);
void sayf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// notice: one of the program's own lines about a call's protection (its
// mode, the verified peer, a warning), given without its newline: on the
// screen in every mode, and in the log too with off.
void notice(const std::string& line);

// showReceived: one chat line received (text, as it came) from the peer
// shown as sender (a name already made safe: Session::displayName). With
// off: "sender: text", one line. With packets: the text, then the trace
// "Received data:" with it. Either way the text passes through
// foreignText, so it cannot act on the terminal or pass for more than one
// line; one line end that ends it is dropped first.
void showReceived(const std::string& sender, const std::string& text);

// reportOnStderr: line (given without its newline) on standard error, and
// in the log with off.
void reportOnStderr(const std::string& line);

// reportOnScreenAndStderr: line on standard error, and on standard output
// too unless that is the same terminal or file, where it would show twice.
void reportOnScreenAndStderr(const std::string& line);

}  // namespace orvex
