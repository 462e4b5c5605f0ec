/*
 * Builds newline-separated assignments for sd_notify, and writes log lines to standard error, with
 * a priority prefix when that stream is the journal's. The notify functions keep no state;
 * journalLine checks the stream at its first call and keeps the result.
 */
#include "server/ops/notify.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "protocol/text_format.h"
#include "protocol/tls_errors.h"
#include "protocol/trace_writer.h"

namespace orvex {

namespace {

// statusText: a STATUS= value on one line.
std::string statusText(const std::string& status) {
  // sd_notify separates assignments by newlines, so one inside the text would cut the status short
  // and start another assignment.
  std::string s = status;
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// stderrIsJournal: $JOURNAL_STREAM names standard error's device and inode.
bool stderrIsJournal() {
  // The variable is inherited and stays set when standard error is redirected, so it is compared
  // with the stream actually open.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

void notifyReady(const std::string& status) {
  const std::string msg = "READY=1\nSTATUS=" + statusText(status);
  sd_notify(0, msg.c_str());
}

void notifyStatus(const std::string& status) {
  const std::string msg = "STATUS=" + statusText(status);
  sd_notify(0, msg.c_str());
}

void notifyReloading() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string msg;
  // 12 s and 345678901 ns give 12345678; the casts come first so that the product is computed as
  // unsigned long long.
  appendf(
      msg, "RELOADING=1\nSTATUS=Reloading the TLS configuration\nMONOTONIC_USEC=%llu",
      static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL);
  sd_notify(0, msg.c_str());
}

void journalLine(Priority priority, const std::string& line) {
  static const bool journal = stderrIsJournal();
  std::string text;
  if (journal) appendf(text, "<%d>", static_cast<int>(priority));
  text += line;
  if (text.empty() || text.back() != '\n') text += '\n';
  writeAll(stderr, text);
}

}  // namespace orvex
