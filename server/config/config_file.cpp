/*
 * Reads NAME=value settings from a file into the process environment. applyConfigFile loads the
 * whole text, parseConfigText turns it into ordered entries, and inEnvironment then decides which
 * of them may be set. Parsing finishes before the first setenv, so a file with a bad line changes
 * nothing.
 */
#include "server/config/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvex {

namespace {

std::string trimmed(const std::string& s) {
  // Dropping '\r' as well lets files with CRLF line ends parse the same.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool validName(const std::string& name) {
  // Length 6 is the bare prefix "ORVEX_", which names nothing.
  if (name.rfind("ORVEX_", 0) != 0 || name.size() == 6) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// unquoted: value without one pair of matching surrounding quotes; false
// when a quote opens and is not closed at the end.
bool unquoted(std::string& value) {
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return true;
  // The size test catches a lone quote, which would otherwise match itself as both ends.
  if (value.size() < 2 || value.back() != value.front()) return false;
  value = value.substr(1, value.size() - 2);
  return true;
}

bool inEnvironment(const std::string& name) {
  static const std::string kFileSuffix = "_FILE";
  const bool isFileVar = name.size() > kFileSuffix.size() &&
                         name.compare(name.size() - kFileSuffix.size(), kFileSuffix.size(), kFileSuffix) == 0;
  // NAME and NAME_FILE count as one setting: for ORVEX_X_FILE the base is ORVEX_X, and either
  // variable being present is enough. A variable set to an empty string counts as present.
  const std::string base = isFileVar ? name.substr(0, name.size() - kFileSuffix.size()) : name;
  return std::getenv(base.c_str()) != nullptr || std::getenv((base + kFileSuffix).c_str()) != nullptr;
}

}  // namespace

bool parseConfigText(const std::string& text, const std::string& origin, ConfigEntries& out, std::string& error) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    const std::string line = trimmed(raw);
    // Comments are whole lines only; a '#' after a value stays part of it.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The first '=' splits the line, so the value may contain more of them.
    const auto eq = line.find('=');
    const std::string where = origin + ":" + std::to_string(lineNo) + ": ";
    if (eq == std::string::npos) {
      error = where + "not NAME=value";
      return false;
    }
    const std::string name = trimmed(line.substr(0, eq));
    // Trimmed before the quotes come off, so blanks inside quotes are kept.
    std::string value = trimmed(line.substr(eq + 1));
    if (!validName(name)) {
      error = where + "not an ORVEX_ setting name";
      return false;
    }
    if (!unquoted(value)) {
      error = where + "the quote around the value of " + name + " is not closed";
      return false;
    }
    out.emplace_back(name, value);
  }
  return true;
}

bool applyConfigFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "--config " + path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  ConfigEntries entries;
  if (!parseConfigText(text.str(), path, entries, error)) return false;
  // Decided before any entry is set, so that a NAME_FILE line of the file
  // does not hide its NAME line (or the other way round).
  std::vector<bool> taken;
  taken.reserve(entries.size());
  for (const auto& [name, value] : entries) taken.push_back(!inEnvironment(name));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Overwriting matters for a name listed twice: both entries were judged before either was set,
    // so the last value stands.
    if (taken[i]) setenv(entries[i].first.c_str(), entries[i].second.c_str(), 1);
  }
  return true;
}

}  // namespace orvex
