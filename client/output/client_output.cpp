#include "client/output/client_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>

#include "client/output/screen.h"
#include "protocol/foreign_text.h"
#include "protocol/settings.h"
#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/tls_ptr.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// packets until configureOutput has run: what is printed before it (the
// usage, --version) goes to the screen.
std::atomic<TraceMode> gMode{TraceMode::kPackets};
// The log of the off mode; null with packets. Replaced only by useTraceMode,
// before the threads that print exist.
std::atomic<std::FILE*> gLog{nullptr};

// trace: a trace text: the screen with packets, the log with off.
void trace(const std::string& text) {
  std::FILE* log = gLog.load();
  if (gMode.load() != TraceMode::kOff || log == nullptr) {
    writeAll(stdout, text, true);
    return;
  }
  writeAll(log, text, true);
}

// toLog: text for a log stream; standard output is where traces go.
void toLog(std::FILE* log, const std::string& text) {
  if (log == nullptr) return;
  if (log == stdout) {
    trace(text);
  } else {
    writeAll(log, text, true);
  }
}

// openLog: the log file as useTraceMode describes it.
std::FILE* openLog(const std::string& path, std::string& error) {
  // Non-blocking only so that a FIFO in its place fails instead of hanging.
  UniqueFd owned(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  const int fd = owned.get();
  if (!owned.valid()) {
    error = "cannot open the log file " + path + ": " + systemText(errno) +
            " (ORVEX_TRACE=off writes it in the working directory)";
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error =
        "cannot use the log file " + path + ": not a regular file (ORVEX_TRACE=off writes it in the working directory)";
    return nullptr;
  }
  // The log tells who called whom and when: it is for this user alone.
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    error = "cannot open the log file " + path + ": " + systemText(errno);
    return nullptr;
  }
  // Hand-off: the stream closes the descriptor.
  static_cast<void>(owned.release());
  return f;
}

// sameFile: descriptors a and b write to the same file or terminal.
bool sameFile(int a, int b) {
  struct stat sa;
  struct stat sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

}  // namespace

bool configureOutput(std::string& error) {
  const Setting s = readSetting("ORVEX_TRACE");
  if (s.status == SettingStatus::kFileError) {
    error = "ORVEX_TRACE_FILE cannot be read";
    return false;
  }
  const std::string value = s.status == SettingStatus::kOk ? s.value : std::string();
  if (value == "packets") return useTraceMode(TraceMode::kPackets, "", error);
  if (value.empty() || value == "off") return useTraceMode(TraceMode::kOff, kClientLogFile, error);
  error = "ORVEX_TRACE must be packets or off";
  return false;
}

bool useTraceMode(TraceMode mode, const std::string& logPath, std::string& error) {
  std::FILE* log = nullptr;
  if (mode == TraceMode::kOff) {
    log = openLog(logPath, error);
    if (log == nullptr) return false;
    // Runs append to one log: each begins with a line of its own.
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local;
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
    }
    std::string opening;
    appendf(opening, "client: process %d started %s\n", static_cast<int>(getpid()), when);
    writeAll(log, opening, true);
  }
  std::FILE* previous = gLog.exchange(log);
  gMode = mode;
  if (previous != nullptr) std::fclose(previous);
  return true;
}

TraceMode traceMode() { return gMode.load(); }

void outf(const char* fmt, ...) {
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  trace(text);
}

void out(const std::string& text) { trace(text); }

std::string traceText(const char* heading) {
  // Two lines of heading and three characters a byte, with room to spare.
  constexpr std::size_t kRoom = 512;
  std::string text;
  text.reserve(kRoom);
  text = heading;
  return text;
}

void logf(std::FILE* log, const char* fmt, ...) {
  if (log == nullptr) return;
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  toLog(log, text);
}

void traceSystemError(const char* what) {
  const int err = errno;
  std::string text = what != nullptr && *what != '\0' ? std::string(what) + ": " : std::string();
  text += std::strerror(err);
  text += '\n';
  std::FILE* log = gLog.load();
  if (gMode.load() == TraceMode::kOff && log != nullptr) {
    writeAll(log, text, true);
  } else {
    writeAll(stderr, text, true);
  }
  errno = err;
}

void reportTlsErrors(std::FILE* log, const char* step) {
  const std::string text = takeTlsErrors(step);
  toLog(log, text);
}

void say(const std::string& text) { writeAll(stdout, text, true); }

void sayf(const char* fmt, ...) {
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  vappendf(text, fmt, ap);
  va_end(ap);
  say(text);
}

void notice(const std::string& line) {
  say(line + "\n");
  std::FILE* log = gLog.load();
  if (gMode.load() == TraceMode::kOff && log != nullptr) writeAll(log, line + "\n", true);
}

void showReceived(const std::string& sender, const std::string& text) {
  std::string_view said(text);
  const bool lineEnd = !said.empty() && said.back() == '\n';
  if (lineEnd) said.remove_suffix(1);
  std::string shown = foreignText(said);
  if (gMode.load() != TraceMode::kOff) {
    // As these lines always were, the text's own line end kept; every other
    // byte that could act on the terminal escaped.
    if (lineEnd) shown += '\n';
    say(shown + "\n");
    trace("\nReceived data:\t" + shown + "\n");
    return;
  }
  say(sender + ": " + shown + "\n");
}

void reportOnStderr(const std::string& line) {
  writeAll(stderr, line + "\n", true);
  // The log of a quiet run says why it ended, too.
  std::FILE* log = gLog.load();
  if (gMode.load() == TraceMode::kOff && log != nullptr) writeAll(log, line + "\n", true);
}

void reportOnScreenAndStderr(const std::string& line) {
  reportOnStderr(line);
  if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) say(line + "\n");
}

}  // namespace orvex

namespace orvex {

namespace {

class TerminalScreen final : public Screen {
 public:
  void say(const std::string& text) override { orvex::say(text); }
  void notice(const std::string& line) override { orvex::notice(line); }
  void received(const std::string& sender, const std::string& text) override { showReceived(sender, text); }
};

}  // namespace

Screen& terminalScreen() {
  static TerminalScreen screen;
  return screen;
}

}  // namespace orvex
