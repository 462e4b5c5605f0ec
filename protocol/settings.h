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

// readFirstLine: the first line of the file at path, without its line end
// (LF or CR LF); false when the file cannot be read.
bool readFirstLine(const std::string& path, std::string& line);

// readSetting: the setting NAME as described above. The value is never
// printed here; a kFileError names only the variable, never the content.
Setting readSetting(const char* name);

// readCountSetting: the setting NAME as a whole decimal number from 1 to
// max, digits only: no sign, space, suffix or fraction. Unset or empty
// leaves target as it is. Anything else is refused rather than
// replaced by the default, because a typo must not loosen a limit
// unnoticed: false, target untouched, and error names the setting ("NAME
// must be a whole number from 1 to MAX", or "NAME_FILE cannot be read").
[[nodiscard]] bool readCountSetting(const char* name, long max, long& target, std::string& error);

// wipeString: overwrites a secret's bytes before the string goes away.
void wipeString(std::string& s);

}  // namespace orvex
