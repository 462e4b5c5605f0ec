// Settings reach both programs through the environment. A setting NAME may
// also be given as NAME_FILE, the path of a file whose first line is the
// value; the file wins when both are set, so that a secret need never sit in
// the environment of a process listing.
#pragma once

#include <string>

namespace orvex {

enum class SettingStatus {
  kUnset,      // neither NAME nor NAME_FILE is set
  kOk,         // value holds the setting
  kFileError,  // NAME_FILE is set but cannot be read
};

struct Setting {
  SettingStatus status = SettingStatus::kUnset;
  std::string value;
};

// readSetting: the setting NAME as described above. The value is never
// printed here; a kFileError names only the variable, never the content.
Setting readSetting(const char* name);

// wipeString: overwrites a secret's bytes before the string goes away.
void wipeString(std::string& s);

}  // namespace orvex
