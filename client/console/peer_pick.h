// What a person typed at the user list, read as the peer to call: an id, or
// a name as the list shows it. A row number is no id, and the list shows
// both, so whatever is typed is checked against the list before a call is
// placed: one's own id, an unknown name and a name listed twice each get a
// line that says so instead of a call to someone else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/net/client_info.h"

namespace orvex {

enum class PickKind {
  kExit,       // 0, or end of input: back to the menu, which then ends
  kCall,       // call id
  kNothing,    // only blanks typed: ask again
  kSelf,       // this client's own id (or its name): not a call
  kUnknown,    // a name no listed user has
  kAmbiguous,  // a name that several listed users have
};

struct PeerPick {
  PickKind kind = PickKind::kNothing;
  int32_t id = 0;
  // For kSelf, kUnknown and kAmbiguous: the line to show (the typed text
  // through foreignText).
  std::string line;
};

// pickPeer: typed (one line, its newline allowed) against list (the users
// shown, not owned) for the client ownId. A number is taken as an id
// whether listed or not (the server refuses an id that is not registered);
// anything else must be the name of exactly one listed user.
PeerPick pickPeer(std::string_view typed, const ClientInfo* list, int32_t ownId);

}  // namespace orvex
