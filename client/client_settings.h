// The client's settings that decide where and as whom it connects, read and
// checked before anything connects. Each reader gives false and an error
// that names the setting (never its value); main reports it and ends with
// the settings' exit status.
//
//   ORVEX_SERVER_HOST, ORVEX_SERVER_PORT   the servers, tried in order, and
//                                          the port of those without one
//                                          (127.0.0.1, 5000)
//   ORVEX_SHARED_KEY(_FILE)                the older modes' key (none)
//   ORVEX_CLIENT_PASSPHRASE(_FILE)         the key's pass phrase (empty)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/net/server_address.h"
#include "protocol/settings.h"

namespace orvex {

// kMaxServers: the most servers ORVEX_SERVER_HOST may name; a cluster's
// nodes, not a scan of a network.
inline constexpr std::size_t kMaxServers = 16;

// parseServerList: the value of ORVEX_SERVER_HOST as the servers it names,
// in its order. Items are separated by commas, blanks around an item are
// ignored, and each is one of
//
//   host          a name or an IPv4 address, on defaultPort
//   host:port     with its own port (1 to 65535, digits only)
//   [v6]          an IPv6 address, on defaultPort; written bare (::1) it
//                 takes defaultPort too, as it has no room for a port
//   [v6]:port
//
// Each host has 1 to 255 characters; at most kMaxServers items. An empty
// item, a comma inside brackets, brackets around anything but a whole
// IPv6 address or a bad port is an error that names ORVEX_SERVER_HOST and
// the item's place, never the value: false, out untouched.
[[nodiscard]] bool parseServerList(const std::string& value, long defaultPort, std::vector<ServerAddress>& out,
                                   std::string& error);

// readServerAddresses: ORVEX_SERVER_HOST through parseServerList, with
// ORVEX_SERVER_PORT (a whole number from 1 to 65535) as the default port,
// or their defaults (one server, 127.0.0.1:5000).
[[nodiscard]] bool readServerAddresses(std::vector<ServerAddress>& out, std::string& error);

// SecretSettings: the client's two secret settings, read once into the
// object that owns them. Its destructor wipes both texts and the installed
// shared key, so every way out of main that passes through it leaves none.
struct SecretSettings {
  Setting sharedKey = readSetting("ORVEX_SHARED_KEY");
  Setting passphrase = readSetting("ORVEX_CLIENT_PASSPHRASE");

  SecretSettings() = default;
  SecretSettings(const SecretSettings&) = delete;
  SecretSettings& operator=(const SecretSettings&) = delete;
  ~SecretSettings();
};

// installSecrets: the shared key installed when it is set (its text wiped
// at once; *haveKey tells), and the pass phrase checked (at most 99
// characters). installKey false (the probe) leaves the key alone.
[[nodiscard]] bool installSecrets(SecretSettings& secrets, bool installKey, bool* haveKey, std::string& error);

}  // namespace orvex
