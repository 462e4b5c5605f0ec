/*
 * Turns what was typed at the user list into a call, a conference, an exit or a message to show.
 * pickPeer tries the whole line as one id or name, and splits it at blanks only when that finds
 * nothing. Both passes go through pickOne, which reads a number first and then searches the list
 * for a name.
 */
#include "client/console/peer_pick.h"

#include <algorithm>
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

namespace {

PeerPick pickOne(std::string_view text, const ClientInfo* list, int32_t ownId);

// The views point into text, so its characters must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !blank(text[end])) ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

PeerPick pickPeer(std::string_view typed, const ClientInfo* list, int32_t ownId) {
  const std::string_view text = trimmed(typed);
  PeerPick whole = pickOne(text, list, ownId);
  // Trying the whole line first lets a listed name that contains blanks, such as "Ann Lee", be
  // called without being split.
  if (whole.kind != PickKind::kUnknown) return whole;
  const std::vector<std::string_view> parts = words(text);
  if (parts.size() < 2) return whole;
  PeerPick many;
  many.kind = PickKind::kConference;
  for (std::string_view part : parts) {
    PeerPick one = pickOne(part, list, ownId);
    // A 0 among several words must not end the program, so it becomes a message instead.
    if (one.kind == PickKind::kExit) {
      one.kind = PickKind::kUnknown;
      one.line = "0 is no user: type the ids or names of the users to call together";
    }
    // One bad word rejects the whole line, and its own message is returned.
    if (one.kind != PickKind::kCall) return one;
    if (std::find(many.ids.begin(), many.ids.end(), one.id) == many.ids.end()) many.ids.push_back(one.id);
  }
  // Repeated ids were dropped above, so "7 7" leaves one id and becomes an ordinary call to 7.
  if (many.ids.size() == 1) {
    many.kind = PickKind::kCall;
    many.id = many.ids.front();
    many.ids.clear();
  }
  return many;
}

namespace {

PeerPick pickOne(std::string_view text, const ClientInfo* list, int32_t ownId) {
  PeerPick pick;
  if (text.empty()) return pick;
  int32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The number must fill the whole text: "12ab", "-3" and a value too large for int32_t are looked
  // up as names instead.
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
      // The id is not checked against the list.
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
  // The loop left the id of the last match here, which must not stand for an ambiguous name.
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

}  // namespace

}  // namespace orvex
