// What a person typed at the user list, read as the peer to call: an id, or
// a name as the list shows it. A row number is no id, and the list shows
// both, so whatever is typed is checked against the list before a call is
// placed: one's own id, an unknown name and a name listed twice each get a
// line that says so instead of a call to someone else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/client_info.h"

namespace orvex {

enum class PickKind {
  kExit,        // 0, or end of input: back to the menu, which then ends
  kCall,        // call id
  kNothing,     // only blanks typed: ask again
  kSelf,        // this client's own id (or its name): not a call
  kUnknown,     // a name no listed user has
  kAmbiguous,   // a name that several listed users have
  kConference,  // several ids or names: call them all into one conference
};

struct PeerPick {
  PickKind kind = PickKind::kNothing;
  int32_t id = 0;
  std::vector<int32_t> ids;  // kConference: the ones to invite, in the order typed
  // For kSelf, kUnknown and kAmbiguous: the line to show (the typed text
  // through foreignText).
  std::string line;
};

// pickPeer: typed (one line, its newline allowed) against list (the users
// shown, not owned) for the client ownId. A number is taken as an id
// whether listed or not (the server refuses an id that is not registered);
// anything else must be the name of exactly one listed user. A line that is
// no one user's name but several words, each an id or a listed name (`2 5
// bob`), is a conference of them all; the first word that names nobody is
// what the line says.
PeerPick pickPeer(std::string_view typed, const ClientInfo* list, int32_t ownId);

}  // namespace orvex
