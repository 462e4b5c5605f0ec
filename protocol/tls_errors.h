// The drain of OpenSSL's per-thread error queue. A failure is reported with
// the name of the step that failed, then the library's own lines, so that a
// log says what the program was doing as well as what the library saw.
#pragma once

#include <string>

namespace orvex {

// takeTlsErrors: the queued errors as text, each line in the library's own
// form after "step: " (for instance "handshake: ...:error:0A000086:..."); empty
// when nothing is queued. The queue is empty afterwards. The caller tests
// the failed call's result first: the queue alone does not say that a call
// failed.
std::string takeTlsErrors(const char* step);

}  // namespace orvex
