// The client program: reads its settings, builds the console interface and
// the one Client, and runs the console on the main thread (client/console.h).
// Settings that cannot be used end the program before anything connects,
// with one line on standard error that names the setting (never its value)
// and exit status 2.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "client/client.h"
#include "client/client_output.h"
#include "client/console.h"
#include "client/line_input.h"
#include "client/shared_key.h"
#include "client/user_if.h"
#include "protocol/settings.h"

namespace {

constexpr int kSettingsError = 2;

int settingsError(const char* what) {
  std::fprintf(stderr, "client: %s\n", what);
  return kSettingsError;
}

// SecretSettings: the client's two secret settings, read once into the
// object that owns them. Every way out of main passes through its
// destructor, which wipes both texts and the installed shared key.
struct SecretSettings {
  orvex::Setting sharedKey = orvex::readSetting("ORVEX_SHARED_KEY");
  orvex::Setting passphrase = orvex::readSetting("ORVEX_CLIENT_PASSPHRASE");

  SecretSettings() = default;
  SecretSettings(const SecretSettings&) = delete;
  SecretSettings& operator=(const SecretSettings&) = delete;
  ~SecretSettings() {
    orvex::wipeString(sharedKey.value);
    orvex::wipeString(passphrase.value);
    orvex::clearSharedKey();
  }
};

}  // namespace

int main() {
  // A write to a connection that the server has closed must fail with an
  // error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // Destroyed last: the Client and its listener are gone before the key is.
  SecretSettings secrets;
  const orvex::Setting& key = secrets.sharedKey;
  if (key.status == orvex::SettingStatus::kFileError) {
    return settingsError("ORVEX_SHARED_KEY_FILE cannot be read");
  }
  if (key.status == orvex::SettingStatus::kUnset) {
    return settingsError("ORVEX_SHARED_KEY is not set (32 hexadecimal digits expected)");
  }
  const bool keyInstalled = orvex::installSharedKey(key.value.c_str());
  // Installed or not, the text is not needed any more.
  orvex::wipeString(secrets.sharedKey.value);
  if (!keyInstalled) {
    return settingsError("ORVEX_SHARED_KEY is not 32 hexadecimal digits");
  }

  const orvex::Setting& pass = secrets.passphrase;
  if (pass.status == orvex::SettingStatus::kFileError) {
    return settingsError("ORVEX_CLIENT_PASSPHRASE_FILE cannot be read");
  }
  if (pass.value.size() >= orvex::Client::kTextSize) {
    return settingsError("ORVEX_CLIENT_PASSPHRASE is longer than 99 characters");
  }

  const orvex::Setting hostSetting = orvex::readSetting("ORVEX_SERVER_HOST");
  if (hostSetting.status == orvex::SettingStatus::kFileError) {
    return settingsError("ORVEX_SERVER_HOST_FILE cannot be read");
  }
  const std::string host = hostSetting.status == orvex::SettingStatus::kOk
                               ? hostSetting.value
                               : orvex::Client::kDefaultHost;
  if (host.empty() || host.size() >= static_cast<std::size_t>(orvex::Client::kHostSize)) {
    return settingsError("ORVEX_SERVER_HOST must be 1 to 15 characters");
  }

  long port = orvex::Client::kDefaultPort;
  const orvex::Setting portSetting = orvex::readSetting("ORVEX_SERVER_PORT");
  if (portSetting.status == orvex::SettingStatus::kFileError) {
    return settingsError("ORVEX_SERVER_PORT_FILE cannot be read");
  }
  if (portSetting.status == orvex::SettingStatus::kOk) {
    char* end = nullptr;
    errno = 0;
    port = std::strtol(portSetting.value.c_str(), &end, 10);
    if (portSetting.value.empty() || errno != 0 || end == nullptr || *end != '\0') {
      return settingsError("ORVEX_SERVER_PORT is not a decimal number");
    }
  }

  orvex::UserIf ui;
  // Built without throwing, so that a failure shows as the program's own line.
  std::unique_ptr<orvex::Client> client(new (std::nothrow) orvex::Client(&ui));
  if (!client) {
    orvex::outf("Client %d: Count not creat client\n", static_cast<int>(getpid()));
    return 1;
  }
  if (!client->setServer(host.c_str(), port)) {
    return settingsError("ORVEX_SERVER_HOST must be 1 to 15 characters");
  }

  orvex::LineInput input(STDIN_FILENO);
  return orvex::runConsole(client, ui, input, secrets.passphrase.value);
}
