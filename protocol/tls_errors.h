// The readers of OpenSSL's per-thread error queue: every place that turns
// the queue into words goes through these. A failure is reported with the
// name of the step that failed, then the library's own lines, so that a log
// says what the program was doing as well as what the library saw; a
// sentence for a person takes the reason alone.
//
// The caller tests the failed call's result first: the queue alone does not
// say that a call failed (a success may leave an old error behind).
#pragma once

#include <string>

namespace orvex {

// takeTlsErrors: the queued errors as text, each line in the library's own
// form after "step: " (for instance "handshake: ...:error:0A000086:..."),
// passed through the gate for foreign text; empty when nothing is queued.
// The queue is empty afterwards.
std::string takeTlsErrors(const char* step);

// queuedReason: the reason of the oldest queued error that has one ("bad
// decrypt"; a system error as its errno text, "no such file or directory"),
// else of the newest; "unknown error" when none has one. The queue is left
// as it is, so that the step's own report still shows the library's lines.
std::string queuedReason();

// takeTlsReason: the same reason for a failure that is reported in one
// sentence and nowhere else, or "unknown" when none is queued. The queue is
// empty afterwards.
std::string takeTlsReason();

// queuedCertificateAlert: the reason of a TLS alert on the queue in which
// the peer refused this end's certificate ("tlsv1 alert unknown ca"), the
// newest such alert first; empty when there is none. The queue is left as
// it is.
std::string queuedCertificateAlert();

// queuedDecryptFailure: the queue says a private key could not be
// decrypted, which with a readable key file means a wrong (or missing) pass
// phrase. The queue is left as it is.
bool queuedDecryptFailure();

}  // namespace orvex
