// The administrator's view of who is connected (orvex-server --status):
// every established connection with its client id, the name and serial of
// its certificate, since when it is connected, and whom it is in a call
// with. Read from the registries through this one accessor, under
// registryLock for the registries and the established list's own lock for
// the connections, one after the other (never both at once), and formatted
// after both are released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

class SSLServer;

// StatusEntry: one connection. id and peer are 0 when there is none.
struct StatusEntry {
  int32_t id = 0;           // its registration, or 0 (connected, not registered)
  std::string name;         // the certificate's common name, as the certificate holds it
  std::string serial;       // the certificate's serial (hexadecimal)
  int64_t since = 0;        // end of its TLS handshake, seconds since the epoch
  int32_t peer = 0;         // the other end of its running call, or 0
  int64_t callSince = 0;    // when that call started
};

// statusEntries: the connections of srv now, oldest first.
std::vector<StatusEntry> statusEntries(SSLServer& srv);

// formatStatus: headline, then a table of entries with a header line.
// Names are foreign text: escaped (protocol/foreign_text.h) and cut to 64
// bytes, so a certificate cannot write to the administrator's terminal.
std::string formatStatus(const std::string& headline, const std::vector<StatusEntry>& entries);

}  // namespace orvex
