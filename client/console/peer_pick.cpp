#include "client/console/peer_pick.h"

#include <charconv>

#include "protocol/foreign_text.h"

namespace orvex {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

PeerPick pickPeer(std::string_view typed, const ClientInfo* list, int32_t ownId) {
  PeerPick pick;
  const std::string_view text = trimmed(typed);
  if (text.empty()) return pick;
  int32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc() && end == text.data() + text.size() && id >= 0) {
    if (id == 0) {
      pick.kind = PickKind::kExit;
    } else if (id == ownId) {
      pick.kind = PickKind::kSelf;
      pick.line = "client#" + std::to_string(id) +
                  " is this client: type the id or the name of "
                  "another user from the list";
    } else {
      pick.kind = PickKind::kCall;
      pick.id = id;
    }
    return pick;
  }
  int found = 0;
  std::string ids;
  for (const ClientInfo* node = list; node != nullptr; node = node->next.get()) {
    if (node->name.empty() || node->name != text) continue;
    ++found;
    pick.id = node->id;
    ids += (ids.empty() ? "" : ", ") + std::to_string(node->id);
  }
  const std::string shown = foreignText(text);
  if (found == 1) {
    pick.kind = PickKind::kCall;
    return pick;
  }
  pick.id = 0;
  if (found > 1) {
    pick.kind = PickKind::kAmbiguous;
    pick.line = shown + " is listed more than once (ids " + ids + "): type the id to call";
    return pick;
  }
  pick.kind = PickKind::kUnknown;
  pick.line = "No listed user is called " + shown + ": type an id or a name from the list, or 0";
  return pick;
}

}  // namespace orvex
