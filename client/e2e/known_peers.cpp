/*
 * Reads, checks and rewrites the text file of pinned peer keys. A lookup goes through load, which
 * parses the whole file into name and pin entries, and find, which turns the first matching entry
 * or the error into a PinLookup; check then makes a verdict of it. Adding a pin also loads the
 * file, appends one encoded line to its original text and hands the result to replaceFile. No
 * contents are kept between calls, and one bad line makes the whole file count as unreadable.
 */
#include "client/e2e/known_peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/cert_names.h"
#include "protocol/tls_ptr.h"

namespace orvex {

namespace {

constexpr std::size_t kPinChars = 64;
constexpr std::size_t kShownNameChars = 64;
// Far more than any real list of peers; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr char kHeader[] =
    "# known_peers: one line per peer: its name and the SHA-256 of its public key.\n"
    "# A call from a pinned name with another key is refused; to accept the new key,\n"
    "# remove the name's line.\n";

struct Entry {
  std::string name;
  std::string pin;
};

// text is kept beside entries because pin() appends to the original bytes, which keeps the user's
// comments and blank lines.
struct Contents {
  std::string text;  // the file as it is
  std::vector<Entry> entries;
  std::string error;  // set when the file cannot be read
};

// Capital digits are refused because check() compares pins as plain strings, and keyPin writes
// lowercase.
bool isPin(std::string_view s) {
  if (s.size() != kPinChars) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readWhole(const std::string& path, std::string* text, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return true;  // no pins yet
    *error = path + " cannot be opened (" + std::strerror(errno) + ")";
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = path + " cannot be read (" + std::strerror(errno) + ")";
      return false;
    }
    text->append(buf, static_cast<std::size_t>(n));
    // Tested after each block, so at most 4096 bytes are held beyond the limit; a file of exactly
    // 1048576 bytes still passes.
    if (text->size() > kMaxFileBytes) {
      *error = path + " is larger than a list of peers can be";
      return false;
    }
  }
}

// parse: the entries of text; false with *error at the first line that
// cannot be read or a name that has two lines.
bool parse(const std::string& path, const std::string& text, std::vector<Entry>* entries, std::string* error) {
  std::size_t lineNo = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline ends with the text; at then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    Entry e;
    // The pin test takes all that follows the first space, so a third field, a trailing space or a
    // carriage return makes the line unreadable.
    if (space == std::string_view::npos || !KnownPeers::decodeName(line.substr(0, space), &e.name) || e.name.empty() ||
        !isPin(line.substr(space + 1))) {
      *error = path + " line " + std::to_string(lineNo) + " cannot be read";
      return false;
    }
    e.pin = std::string(line.substr(space + 1));
    // Names are compared decoded, so lines for bob and %62ob count as two for the same name.
    // Refusing them leaves no doubt about which pin holds.
    for (const Entry& seen : *entries) {
      if (seen.name == e.name) {
        *error = path + " has two lines for " + foreignText(e.name, kShownNameChars);
        return false;
      }
    }
    entries->push_back(std::move(e));
  }
  return true;
}

Contents load(const std::string& path) {
  Contents c;
  if (readWhole(path, &c.text, &c.error)) parse(path, c.text, &c.entries, &c.error);
  return c;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// replaceFile: path holds text afterwards, or is left as it was.
bool replaceFile(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file sits beside path because rename can replace a file in one step only within
  // one file system.
  std::string temp = path + ".XXXXXX";
  // mkstemp makes the file with mode 0600 under any umask.
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) {
    *error = "a new " + path + " cannot be made (" + std::strerror(errno) + ")";
    return false;
  }
  // The data is flushed before the rename; otherwise a crash could leave the name on a file whose
  // contents never reached the disk.
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    *error = path + " cannot be written (" + std::strerror(errno) + ")";
    ::unlink(temp.c_str());
    return false;
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + " cannot be replaced (" + std::strerror(errno) + ")";
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, since path already holds the new text.
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

}  // namespace

std::string KnownPeers::encodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // The bounds leave out the space (0x20) and bytes from 0x7f up, so the UTF-8 bytes C3 A9
    // become %C3%A9. '%' is escaped too, or a name that holds %20 would decode to another name.
    if (b > 0x20 && b < 0x7f && b != '%' && b != '#') {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool KnownPeers::decodeName(std::string_view field, std::string* name) {
  name->clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto b = static_cast<unsigned char>(field[i]);
    if (b == '%') {
      // Both digits must lie inside the field: in a%20 the '%' is at 1 and 1 + 2 < 4 passes, while
      // in a%2 3 >= 3 fails.
      if (i + 2 >= field.size()) return false;
      const int hi = hexValue(field[i + 1]);
      const int lo = hexValue(field[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *name += static_cast<char>(hi << 4 | lo);
      i += 2;
      continue;
    }
    if (b <= 0x20 || b >= 0x7f || b == '#') return false;
    *name += field[i];
  }
  return true;
}

namespace {

// find: the first entry of the file that match accepts (any entry when
// match is null), as a lookup's result.
template <class Match>
PinLookup find(const std::string& path, Match match) {
  PinLookup result;
  Contents c = load(path);
  // The error comes first because parse leaves the entries before a bad line in c, and those must
  // not answer a lookup.
  if (!c.error.empty()) {
    result.state = PinState::kUnreadable;
    result.error = std::move(c.error);
    return result;
  }
  for (Entry& e : c.entries) {
    if (!match(e)) continue;
    result.state = PinState::kPinned;
    result.pin = std::move(e.pin);
    return result;
  }
  return result;
}

}  // namespace

PinLookup KnownPeers::lookup(std::string_view name) const {
  return find(path_, [name](const Entry& e) { return e.name == name; });
}

PinLookup KnownPeers::anyPinned() const {
  PinLookup any = find(path_, [](const Entry&) { return true; });
  // The pin belongs to whichever entry came first, so it is cleared before a caller can take it
  // for a certain peer's.
  any.pin.clear();
  return any;
}

PinVerdict KnownPeers::check(std::string_view name, std::string_view pin) const {
  PinVerdict verdict;
  PinLookup found = lookup(name);
  switch (found.state) {
    case PinState::kNotPinned:
      verdict.check = PinCheck::kFirstContact;
      break;
    case PinState::kPinned:
      verdict.check = found.pin == pin ? PinCheck::kMatches : PinCheck::kChanged;
      break;
    case PinState::kUnreadable:
    default:
      verdict.check = PinCheck::kUnreadable;
      verdict.error = std::move(found.error);
      break;
  }
  return verdict;
}

// why holds the first reason to refuse, and each later step runs only while it is empty, so a bad
// name or pin never touches the file.
bool KnownPeers::pin(std::string_view name, std::string_view pin, std::string* error) const {
  std::string why;
  if (name.empty() || name.size() > kMaxPeerNameBytes) {
    why = "the name cannot be pinned (empty or too long)";
  } else if (!isPin(pin)) {
    why = "the key's pin is not a SHA-256 in hexadecimal";
  }
  Contents c;
  if (why.empty()) {
    c = load(path_);
    why = c.error;
  }
  if (why.empty()) {
    for (const Entry& e : c.entries) {
      if (e.name == name) why = foreignText(name, kShownNameChars) + " is pinned already";
    }
  }
  if (why.empty()) {
    std::string text = c.text.empty() ? std::string(kHeader) : c.text;
    // An editor may leave the last line without a newline; the new entry would then join it and
    // make it unreadable.
    if (text.back() != '\n') text += '\n';
    text += encodeName(name);
    text += ' ';
    text.append(pin.data(), pin.size());
    text += '\n';
    if (replaceFile(path_, text, &why)) return true;
  }
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace orvex
