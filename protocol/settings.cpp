#include "protocol/settings.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvex {

bool readFirstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, line);
  // A file written on another system may end its line with CR LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

Setting readSetting(const char* name) {
  Setting out;
  const std::string fileVar = std::string(name) + "_FILE";
  if (const char* path = std::getenv(fileVar.c_str()); path != nullptr && *path != '\0') {
    out.status = readFirstLine(path, out.value) ? SettingStatus::kOk : SettingStatus::kFileError;
    return out;
  }
  if (const char* v = std::getenv(name); v != nullptr) {
    out.value = v;
    out.status = SettingStatus::kOk;
  }
  return out;
}

bool readCountSetting(const char* name, long max, long& target, std::string& error) {
  const Setting s = readSetting(name);
  // Empty counts as unset, as for every other setting (an env file's
  // "NAME=" line, say).
  if (s.status == SettingStatus::kUnset || (s.status == SettingStatus::kOk && s.value.empty())) return true;
  if (s.status == SettingStatus::kFileError) {
    error = std::string(name) + "_FILE cannot be read";
    return false;
  }
  // Unsigned, so that from_chars takes no minus sign; it takes no plus sign
  // or leading space either, and says when the digits overflow.
  unsigned long v = 0;
  const char* first = s.value.data();
  const char* last = first + s.value.size();
  const auto [end, ec] = std::from_chars(first, last, v);
  if (s.value.empty() || ec != std::errc() || end != last || v < 1 || v > static_cast<unsigned long>(max)) {
    error = std::string(name) + " must be a whole number from 1 to " + std::to_string(max);
    return false;
  }
  target = static_cast<long>(v);
  return true;
}

void wipeString(std::string& s) {
  // OPENSSL_cleanse, because a plain memset before clear could be optimised away.
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

}  // namespace orvex
