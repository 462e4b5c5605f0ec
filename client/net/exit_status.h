// The client program's exit statuses, from sysexits(3), so that a script can
// tell what kind of failure ended it.
#pragma once

namespace orvex {

inline constexpr int kExitOk = 0;
// kExitNoClient: the Client could not be created (out of memory).
inline constexpr int kExitNoClient = 1;
inline constexpr int kExitUsage = 64;        // EX_USAGE: unknown option or argument
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the server unreachable, refusing or lost; a failed probe
inline constexpr int kExitNoPermission = 77;  // EX_NOPERM: the server rejected this client's certificate
inline constexpr int kExitConfig = 78;        // EX_CONFIG: a setting, the certificate or the key cannot be used

}  // namespace orvex
