// KnownPeers: the pins of the peers that this client has held authenticated
// calls with, as SSH keeps known hosts: the file known_peers in the working
// directory, one line per peer name with the SHA-256 of its public key
// (keyPin of client/e2e_context.h):
//
//   # comment
//   alice 3b0c...64 hexadecimal digits
//
// A name is stored with every byte outside printable ASCII, the space, '%'
// and '#' written as %XX, so that no name can end a line, start a comment or
// split into two fields. Blank lines and comments are kept as they are when
// the file is rewritten.
//
// The file is read anew for every lookup, so that a line removed by the
// user counts from the next call on. Writes go to a temporary file in the
// same directory, mode 0600, flushed to disk and renamed over the old one:
// a reader sees either the old file or the new one, never half of one.
// Two client processes pinning in the same directory at once may lose one
// of the two new lines (the next call pins it again); nothing else is lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {

constexpr char kKnownPeersFile[] = "known_peers";
// The longest peer name: a commonName holds 64 characters, each up to 4
// bytes in UTF-8.
constexpr std::size_t kMaxPeerNameBytes = 256;

enum class PinState {
  kNotPinned,   // the file holds no line for the name (or there is no file)
  kPinned,      // it holds one; pin says which
  kUnreadable,  // the file cannot be read or has a line that cannot be read
};

struct PinLookup {
  PinState state = PinState::kNotPinned;
  std::string pin;    // with kPinned
  std::string error;  // with kUnreadable: what is wrong, one short text
};

enum class PinCheck {
  kFirstContact,  // not pinned yet
  kMatches,       // pinned with this key
  kChanged,       // pinned with another key
  kUnreadable,    // the file cannot be read; error says why
};

struct PinVerdict {
  PinCheck check = PinCheck::kFirstContact;
  std::string error;
};

class KnownPeers {
 public:
  explicit KnownPeers(std::string path = kKnownPeersFile) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // lookup: the line of name in the file.
  PinLookup lookup(std::string_view name) const;

  // anyPinned: whether the file pins any peer at all: kPinned (pin empty)
  // when it holds at least one line, kNotPinned when it holds none or does
  // not exist, kUnreadable (error set) when it cannot be read. Whether an
  // older mode may be taken rests on this, never on a name the relay gave.
  PinLookup anyPinned() const;

  // check: whether pin is the key pinned for name.
  PinVerdict check(std::string_view name, std::string_view pin) const;

  // pin: adds the line "name pin" to the file. Refused (false, *error set
  // when given) for an empty or over-long name, a pin that is not 64
  // lowercase hexadecimal digits, a name that is pinned already (a key
  // change is for the user to accept, by removing the line), a file that
  // cannot be read, and a write that fails (the old file is then left as it
  // was).
  [[nodiscard]] bool pin(std::string_view name, std::string_view pin, std::string* error) const;

  // encodeName / decodeName: the stored form of a name and back; decodeName
  // gives false for a field that no name encodes to.
  static std::string encodeName(std::string_view name);
  static bool decodeName(std::string_view field, std::string* name);

 private:
  std::string path_;
};

}  // namespace orvex
