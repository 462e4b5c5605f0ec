// The conference registry on its own: numbers, identities, members in join
// order, invitations, and when a conference ends.
#include "server/relay/conference_list.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace orvex {
namespace {

int64_t gNow = 1000;
int64_t fakeClock() { return gNow; }

TEST(ConferenceListTest, NumbersRunFromOneAndEachConferenceHasItsOwnIdentity) {
  ConferenceList confs;
  std::set<ConferenceIdentity> identities;
  for (int32_t id = 1; id <= 5; ++id) {
    const uint32_t number = confs.create({id});
    EXPECT_EQ(number, static_cast<uint32_t>(id));
    ASSERT_NE(confs.find(number), nullptr);
    identities.insert(confs.find(number)->identity);
  }
  EXPECT_EQ(identities.size(), 5u);
  EXPECT_EQ(identities.count(ConferenceIdentity{}), 0u);
  // A number that has ended is not given again.
  ASSERT_TRUE(confs.endIfOver(5));
  EXPECT_EQ(confs.find(5), nullptr);
  EXPECT_EQ(confs.create({5}), 6u);
  EXPECT_EQ(confs.active(), 5);
  EXPECT_EQ(confs.ended(), 1);
}

TEST(ConferenceListTest, CreateRefusesWhatCannotFound) {
  ConferenceList confs;
  ASSERT_EQ(confs.create({1}), 1u);
  ASSERT_TRUE(confs.invite(1, 2, 1));
  struct Row {
    const char* name;
    std::vector<int32_t> founders;
  };
  const Row rows[] = {
      {"nobody", {}},       {"three", {3, 4, 5}},         {"one twice", {3, 3}},    {"id 0", {0}},
      {"id 100", {3, 100}}, {"a member already", {3, 1}}, {"invited already", {2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t version = confs.version();
    EXPECT_EQ(confs.create(row.founders), 0u);
    EXPECT_EQ(confs.version(), version);
    EXPECT_EQ(confs.conferenceOf(3), 0u);
  }
  EXPECT_EQ(confs.active(), 1);
}

TEST(ConferenceListTest, MembersKeepTheirJoinOrder) {
  ConferenceList confs;
  const uint32_t n = confs.create({7, 3});
  uint64_t version = confs.version();
  for (const int32_t id : {9, 1, 5}) {
    ASSERT_TRUE(confs.join(n, id));
    EXPECT_NE(confs.version(), version);
    version = confs.version();
  }
  EXPECT_FALSE(confs.join(n, 9));      // a member already
  EXPECT_FALSE(confs.join(n + 1, 2));  // no such conference
  EXPECT_EQ(confs.find(n)->members, (std::vector<int32_t>{7, 3, 9, 1, 5}));
  EXPECT_EQ(confs.leave(3), n);
  EXPECT_EQ(confs.leave(3), 0u);
  EXPECT_EQ(confs.find(n)->members, (std::vector<int32_t>{7, 9, 1, 5}));
  EXPECT_EQ(confs.conferenceOf(3), 0u);
  EXPECT_EQ(confs.conferenceOf(9), n);
  EXPECT_TRUE(confs.busy(9));
  EXPECT_FALSE(confs.busy(3));
}

// A conference ends with one member and no invitation outstanding, or with
// no member at all, and says how long it lasted.
TEST(ConferenceListTest, EndsWhenOneIsLeftAndNobodyIsInvited) {
  struct Row {
    const char* name;
    std::vector<int32_t> leaving;  // of the founders 1, 2 and the joined 3
    bool invited;                  // 4 has an invitation outstanding
    bool ends;
    std::vector<int32_t> left;
  };
  const Row rows[] = {
      {"two left", {3}, false, false, {}},
      {"one left", {3, 1}, false, true, {2}},
      {"one left, one invited", {3, 1}, true, false, {}},
      {"none left, one invited", {3, 1, 2}, true, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConferenceList confs;
    confs.setTimeSource(&fakeClock);
    gNow = 1000;
    const uint32_t n = confs.create({1, 2});
    ASSERT_TRUE(confs.join(n, 3));
    if (row.invited) {
      ASSERT_TRUE(confs.invite(n, 4, 1));
    }
    gNow = 1042;
    for (const int32_t id : row.leaving) confs.leave(id);
    const auto ended = confs.endIfOver(n);
    ASSERT_EQ(ended.has_value(), row.ends);
    if (!row.ends) continue;
    EXPECT_EQ(ended->seconds, 42);
    EXPECT_EQ(ended->conference.number, n);
    EXPECT_EQ(ended->conference.members, row.left);
    EXPECT_EQ(confs.find(n), nullptr);
    for (const int32_t id : row.left) {
      EXPECT_FALSE(confs.busy(id));
    }
    // An invitation outstanding outlives its conference, identity and all,
    // so that its answer can be told that it ended.
    if (row.invited) {
      const auto inv = confs.takeInvitation(4);
      ASSERT_TRUE(inv);
      EXPECT_EQ(inv->conference, n);
      EXPECT_EQ(inv->identity, ended->conference.identity);
    }
  }
}

TEST(ConferenceListTest, InvitationsOneAtATimeUntilAnswered) {
  ConferenceList confs;
  const uint32_t n = confs.create({1});
  EXPECT_FALSE(confs.invite(n + 1, 2, 1));  // no such conference
  EXPECT_FALSE(confs.invite(n, 1, 1));      // a member
  EXPECT_FALSE(confs.invite(n, 0, 1));
  ASSERT_TRUE(confs.invite(n, 2, 1));
  EXPECT_FALSE(confs.invite(n, 2, 1));  // invited already
  ASSERT_TRUE(confs.invite(n, 3, 1));
  EXPECT_EQ(confs.outstanding(n), 2);
  EXPECT_TRUE(confs.busy(2));
  const ConferenceList::Invitation* inv = confs.invitationOf(2);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->inviter, 1);
  EXPECT_EQ(inv->identity, confs.find(n)->identity);
  EXPECT_FALSE(inv->inviterGone);

  confs.forgetInviter(1);
  EXPECT_TRUE(confs.invitationOf(3)->inviterGone);
  const auto taken = confs.takeInvitation(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->invitee, 2);
  EXPECT_FALSE(confs.takeInvitation(2));
  EXPECT_FALSE(confs.busy(2));
  EXPECT_EQ(confs.outstanding(n), 1);
}

}  // namespace
}  // namespace orvex
