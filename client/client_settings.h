// The client's settings that decide where and as whom it connects, read and
// checked before anything connects. Each reader gives false and an error
// that names the setting (never its value); main reports it and ends with
// the settings' exit status.
//
//   ORVEX_SERVER_HOST, ORVEX_SERVER_PORT   the server (127.0.0.1, 5000)
//   ORVEX_SHARED_KEY(_FILE)                the older modes' key (none)
//   ORVEX_CLIENT_PASSPHRASE(_FILE)         the key's pass phrase (empty)
#pragma once

#include <string>

#include "protocol/settings.h"

namespace orvex {

// ServerAddress: the server to connect to.
struct ServerAddress {
  std::string host;
  long port = 0;
};

// readServerAddress: ORVEX_SERVER_HOST (1 to 255 characters) and
// ORVEX_SERVER_PORT (a whole number from 1 to 65535), or their defaults.
[[nodiscard]] bool readServerAddress(ServerAddress& out, std::string& error);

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
