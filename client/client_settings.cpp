/*
 * Turns the client's settings into a list of server addresses and puts its secrets in place.
 * readServerAddresses reads the host and port settings and gives the host text to parseServerList,
 * which splits it at commas, trims each item and has parseItem divide it into host and port. The
 * list is built in locals and moved to the caller only once whole, so a failed parse leaves the
 * caller's list as it was. The parse errors name the setting and an item's place, not its value.
 * installSecrets installs the shared key and checks the passphrase, and ~SecretSettings wipes both
 * texts.
 */
#include "client/client_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "client/client.h"
#include "client/keystream/shared_key.h"

namespace orvex {

namespace {

constexpr char kHostLengthError[] = "ORVEX_SERVER_HOST must be 1 to 255 characters";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A text of blanks alone gives an empty string, since begin then meets end; line breaks are not
// blanks here and stay.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The item's place, so that a long list can be mended without the value
// itself ever being printed; nothing when there is only one.
std::string place(std::size_t index, std::size_t count) {
  return count > 1 ? " (item " + std::to_string(index + 1) + ")" : std::string();
}

// The cap of five characters keeps value at 99999 or less, so the sum cannot overflow before the
// range check. Signs and spaces are refused, leading zeros pass ("00080" is 80), and port is
// written only on success.
bool parsePort(const std::string& text, long& port) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool isIpv6(const std::string& text) {
  in6_addr ignored;
  return inet_pton(AF_INET6, text.c_str(), &ignored) == 1;
}

// parseItem: one item, already trimmed and not empty; error without the
// item's place, which the caller adds.
bool parseItem(const std::string& item, long defaultPort, ServerAddress& out, std::string& error) {
  ServerAddress server;
  server.port = defaultPort;
  std::string portText;
  bool hasPort = false;
  if (item.front() == '[') {
    // For "[::1]:7000" close is 4, so the host is "::1", rest is ":7000" and the port text "7000".
    const std::size_t close = item.find(']');
    if (close == std::string::npos) {
      error = "ORVEX_SERVER_HOST has a bracket that is not closed";
      return false;
    }
    server.host = item.substr(1, close - 1);
    const std::string rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = "ORVEX_SERVER_HOST may have only :port after a closing bracket";
        return false;
      }
      hasPort = true;
      portText = rest.substr(1);
    }
    // Empty brackets skip this check and get the host length error below.
    if (!server.host.empty() && !isIpv6(server.host)) {
      error = "ORVEX_SERVER_HOST may put only an IPv6 address in brackets";
      return false;
    }
  } else {
    const std::size_t colon = item.find(':');
    // Exactly one colon parts host from port. With several, as in "::1", the whole item must be an
    // IPv6 address, so such an address can carry a port only in brackets.
    if (colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
      server.host = item.substr(0, colon);
      hasPort = true;
      portText = item.substr(colon + 1);
    } else {
      server.host = item;
      if (colon != std::string::npos && !isIpv6(server.host)) {
        error = "ORVEX_SERVER_HOST has a host with several colons that is not an IPv6 address";
        return false;
      }
    }
    if (server.host.find_first_of("[]") != std::string::npos) {
      error = "ORVEX_SERVER_HOST may use brackets only around a whole IPv6 address";
      return false;
    }
  }
  if (server.host.empty() || server.host.size() >= static_cast<std::size_t>(Client::kHostSize)) {
    error = kHostLengthError;
    return false;
  }
  // "host:" has a port text that is empty, which is refused here and does not fall back to the
  // default port.
  if (hasPort && !parsePort(portText, server.port)) {
    error = "ORVEX_SERVER_HOST has a port that is not a whole number from 1 to 65535";
    return false;
  }
  out = std::move(server);
  return true;
}

}  // namespace

bool parseServerList(const std::string& value, long defaultPort, std::vector<ServerAddress>& out, std::string& error) {
  if (trimmed(value).empty()) {
    error = kHostLengthError;
    return false;
  }
  // Split at the commas outside brackets: a comma inside them is a host
  // that holds one, which no host can.
  std::vector<std::string> items(1);
  // A flag and not a depth: the first ']' ends the bracket. In "[::1,b" the comma is therefore
  // reported before parseItem could report the unclosed bracket.
  bool inBrackets = false;
  for (const char c : value) {
    if (c == '[') inBrackets = true;
    if (c == ']') inBrackets = false;
    if (c == ',' && inBrackets) {
      error = "ORVEX_SERVER_HOST has a host with a comma (item " + std::to_string(items.size()) +
              "): servers are separated by commas, outside any brackets";
      return false;
    }
    if (c == ',') {
      // items already counts the one being filled, so with kMaxServers items one more comma would
      // start a server too many.
      if (items.size() == kMaxServers) {
        error = "ORVEX_SERVER_HOST names more than " + std::to_string(kMaxServers) + " servers";
        return false;
      }
      items.emplace_back();
      continue;
    }
    items.back() += c;
  }
  std::vector<ServerAddress> servers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item = trimmed(items[i]);
    // A comma at the end counts too: "a," makes two items and fails at item 2.
    if (item.empty()) {
      error =
          "ORVEX_SERVER_HOST has an empty item" + place(i, items.size()) + ": servers are separated by single commas";
      return false;
    }
    ServerAddress server;
    if (!parseItem(item, defaultPort, server, error)) {
      error += place(i, items.size());
      return false;
    }
    servers.push_back(std::move(server));
  }
  out = std::move(servers);
  return true;
}

bool readServerAddresses(std::vector<ServerAddress>& out, std::string& error) {
  const Setting host = readSetting("ORVEX_SERVER_HOST");
  if (host.status == SettingStatus::kFileError) {
    error = "ORVEX_SERVER_HOST_FILE cannot be read";
    return false;
  }
  // The host is judged first, as it always was; the port is read either
  // way, since a typo in it must not go unnoticed while every item has
  // its own port.
  long port = Client::kDefaultPort;
  std::string portError;
  const bool portOk = readCountSetting("ORVEX_SERVER_PORT", 65535, port, portError);
  const std::string value = host.status == SettingStatus::kOk ? host.value : Client::kDefaultHost;
  // When both settings are wrong, the host's error is the one reported. A bad port is found only
  // after out has been filled, so callers must go by the result and not by out.
  if (!parseServerList(value, port, out, error)) return false;
  if (!portOk) {
    error = portError;
    return false;
  }
  return true;
}

// The shared key is cleared along with the texts, so this object must outlive every use of the
// installed key.
SecretSettings::~SecretSettings() {
  wipeString(sharedKey.value);
  wipeString(passphrase.value);
  clearSharedKey();
}

// The passphrase is only checked and stays in secrets for the caller. With installKey false the
// key's setting is not judged, and its text stays until the destructor. haveKey can be true
// although the result is false, when the key went in and the passphrase then failed.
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
