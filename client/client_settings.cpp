#include "client/client_settings.h"

#include "client/client.h"
#include "client/keystream/shared_key.h"

namespace orvex {

bool readServerAddress(ServerAddress& out, std::string& error) {
  const Setting host = readSetting("ORVEX_SERVER_HOST");
  if (host.status == SettingStatus::kFileError) {
    error = "ORVEX_SERVER_HOST_FILE cannot be read";
    return false;
  }
  out.host = host.status == SettingStatus::kOk ? host.value : Client::kDefaultHost;
  if (out.host.empty() || out.host.size() >= static_cast<std::size_t>(Client::kHostSize)) {
    error = "ORVEX_SERVER_HOST must be 1 to 255 characters";
    return false;
  }
  out.port = Client::kDefaultPort;
  return readCountSetting("ORVEX_SERVER_PORT", 65535, out.port, error);
}

SecretSettings::~SecretSettings() {
  wipeString(sharedKey.value);
  wipeString(passphrase.value);
  clearSharedKey();
}

bool installSecrets(SecretSettings& secrets, bool installKey, bool* haveKey, std::string& error) {
  *haveKey = false;
  const Setting& key = secrets.sharedKey;
  if (installKey && key.status == SettingStatus::kFileError) {
    error = "ORVEX_SHARED_KEY_FILE cannot be read";
    return false;
  }
  if (installKey && key.status == SettingStatus::kOk) {
    const bool installed = installSharedKey(key.value.c_str());
    // Installed or not, the text is not needed any more.
    wipeString(secrets.sharedKey.value);
    if (!installed) {
      error = "ORVEX_SHARED_KEY is not 32 hexadecimal digits";
      return false;
    }
    *haveKey = true;
  }
  const Setting& pass = secrets.passphrase;
  if (pass.status == SettingStatus::kFileError) {
    error = "ORVEX_CLIENT_PASSPHRASE_FILE cannot be read";
    return false;
  }
  if (pass.value.size() >= static_cast<std::size_t>(Client::kTextSize)) {
    error = "ORVEX_CLIENT_PASSPHRASE is longer than 99 characters";
    return false;
  }
  return true;
}

}  // namespace orvex
