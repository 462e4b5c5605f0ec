/*
 * Looks a setting up in the file named by NAME_FILE, then in NAME itself, and wipes values no
 * longer needed.
 */
#include "protocol/settings.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvex {

Setting readSetting(const char* name) {
  Setting out;
  const std::string fileVar = std::string(name) + "_FILE";
  // An empty NAME_FILE counts as unset, but an unreadable file is an error and never falls back to
  // NAME.
  if (const char* path = std::getenv(fileVar.c_str()); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    if (!in) {
      out.status = SettingStatus::kFileError;
      return out;
    }
    // An empty file still gives kOk with an empty value.
    std::getline(in, out.value);
    // A file written on another system may end its line with CR LF.
    if (!out.value.empty() && out.value.back() == '\r') out.value.pop_back();
    out.status = SettingStatus::kOk;
    return out;
  }
  if (const char* v = std::getenv(name); v != nullptr) {
    out.value = v;
    out.status = SettingStatus::kOk;
  }
  return out;
}

void wipeString(std::string& s) {
  // OPENSSL_cleanse, because a plain memset before clear could be optimised away.
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

}  // namespace orvex
