// The choice at the user list: an id or a name, never a call to someone
// the person did not mean.
#include "client/console/peer_pick.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvex {
namespace {

// Builds the list from the back, so its head is the first user given and the order is kept. Each
// node owns the next one through its unique_ptr, which frees the whole list with the head. No
// users give a null list.
std::unique_ptr<ClientInfo> listOf(const std::vector<std::pair<int32_t, std::string>>& users) {
  std::unique_ptr<ClientInfo> head;
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    auto node = std::make_unique<ClientInfo>();
    node->id = it->first;
    node->name = it->second;
    // The nodes built so far must hang on the new node before head takes it over, as head is their
    // owner until then.
    node->next = std::move(head);
    head = std::move(node);
  }
  return head;
}

TEST(PeerPick, IdsAndNamesFromTheList) {
  const auto list = listOf({{2, "bob"}, {5, "Zo\xc3\xa9"}, {7, "carol"}, {8, "carol"}, {9, ""}});
  struct Row {
    const char* name;
    std::string typed;
    PickKind kind;
    int32_t id;
    std::string part;  // of the line
  };
  const Row rows[] = {
      {"an id", "2\n", PickKind::kCall, 2, ""},
      {"an id not listed goes to the server", "42", PickKind::kCall, 42, ""},
      {"blanks around", "  5 \t\n", PickKind::kCall, 5, ""},
      {"zero", "0\n", PickKind::kExit, 0, ""},
      {"a name", "bob\n", PickKind::kCall, 2, ""},
      {"a UTF-8 name", "Zo\xc3\xa9", PickKind::kCall, 5, ""},
      {"one's own id", "3\n", PickKind::kSelf, 0, "client#3 is this client"},
      {"a name listed twice", "carol", PickKind::kAmbiguous, 0, "ids 7, 8"},
      {"an unknown name", "mallory\n", PickKind::kUnknown, 0, "No listed user is called mallory"},
      {"a name is matched whole", "bo", PickKind::kUnknown, 0, "bo"},
      {"an unnamed user is no name", "", PickKind::kNothing, 0, ""},
      {"a negative number", "-2", PickKind::kUnknown, 0, "-2"},
      {"the same user twice is one call", "2 bob", PickKind::kCall, 2, ""},
      {"a word among several names nobody", "2 mallory", PickKind::kUnknown, 0, "mallory"},
      {"one's own id among several", "2 3", PickKind::kSelf, 0, "client#3 is this client"},
      {"zero among several is no user", "2 0", PickKind::kUnknown, 0, "0 is no user"},
      {"escapes typed are shown as text", "\x1b[2J", PickKind::kUnknown, 0, "\\x1b[2J"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The client's own id is 3, which is not in the list, so pickPeer can know it only from this
    // argument.
    const PeerPick p = pickPeer(row.typed, list.get(), 3);
    EXPECT_EQ(p.kind, row.kind);
    EXPECT_EQ(p.id, row.id);
    // An empty part is found in any string, so rows with an empty part leave the wording
    // unchecked.
    EXPECT_NE(p.line.find(row.part), std::string::npos) << p.line;
    // What was typed may hold control characters, and the line shown must stay one line of plain
    // text.
    EXPECT_EQ(p.line.find('\n'), std::string::npos);
    EXPECT_EQ(p.line.find('\x1b'), std::string::npos);
  }
}

TEST(PeerPick, SeveralIdsOrNamesAreAConferenceInTheOrderTyped) {
  const auto list = listOf({{2, "bob"}, {5, "Zo\xc3\xa9"}, {7, "dave smith"}});
  EXPECT_EQ(pickPeer("2 5", list.get(), 3).ids, (std::vector<int32_t>{2, 5}));
  const PeerPick mixed = pickPeer(" 5\tbob 42\n", list.get(), 3);
  EXPECT_EQ(mixed.kind, PickKind::kConference);
  // bob becomes 2 in the place where it was typed, and 42 is kept though no listed user has it.
  EXPECT_EQ(mixed.ids, (std::vector<int32_t>{5, 2, 42}));
  // A name with a blank in it is still one user.
  const PeerPick spaced = pickPeer("dave smith", list.get(), 3);
  EXPECT_EQ(spaced.kind, PickKind::kCall);
  // Split at the blank, dave and smith would name nobody; the whole line is matched as a name.
  EXPECT_EQ(spaced.id, 7);
}

}  // namespace
}  // namespace orvex
