// The server's messages to its service manager (sd_notify, a no-op when it
// was not started by one) and to the journal.
#pragma once

#include <string>

namespace orvex {

// notifyReady: READY=1 with a STATUS= line: the server listens.
void notifyReady(const std::string& status);
// notifyStatus: a STATUS= line only.
void notifyStatus(const std::string& status);
// notifyReloading: RELOADING=1 with MONOTONIC_USEC=, before a reload; the
// reload ends with notifyReady.
void notifyReloading();

// Journal priorities (sd-daemon(3)).
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// journalLine: one line on standard error in one write; when standard error
// is the journal's stream ($JOURNAL_STREAM), it carries a "<N>" priority.
void journalLine(Priority priority, const std::string& line);

}  // namespace orvex
