// Conferences between real client processes with the quiet screens people
// use, through the real server: grown out of a call with /invite, or called
// together from the user list; the same code on every screen; members who
// leave; a relay in front of one member that tampers with the frames or
// announces a member who never proves itself; peers and servers of the
// previous version. Screens are read as a terminal draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/e2e/known_peers.h"
#include "protocol/conference_wire.h"
#include "protocol/packet.h"
#include "tests/client/client_fixture.h"
#include "tests/integration/client_e2e.h"
#include "tests/integration/client_relay.h"
#include "tests/integration/conference_screens.h"
#include "tests/integration/quiet_client.h"
#include "tests/testlib/pki.h"
#include "tests/testlib/server_process.h"
#include "tests/testlib/temp_dir.h"
#include "tests/testlib/terminal_screen.h"

namespace orvex::testing {
namespace {

using Records = PayloadZeroingRelay::Records;
using Way = PayloadZeroingRelay::Direction;

// call: callee waits at its list, caller calls it from its own; both are
// in the authenticated call afterwards.
void call(Person& caller, Person& callee) {
  ASSERT_NO_FATAL_FAILURE(showList(callee));
  ASSERT_NO_FATAL_FAILURE(showList(caller));
  ASSERT_TRUE(caller.type(std::to_string(callee.id)));
  ASSERT_TRUE(caller.waitFor("In a call with client#" + std::to_string(callee.id)));
  ASSERT_TRUE(callee.waitFor("In a call with client#" + std::to_string(caller.id)));
}

// threeBehindRelay: alice and bob in a call at the server, carol at the
// relay's port, invited by alice; once carol's screen shows the code of
// three, and alice's or bob's (settle) too.
void threeBehindRelay(Person& alice, Person& bob, Person& carol, int port, int carolPort, Person* settle) {
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", port));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", port));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", carolPort));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob));
  ASSERT_NO_FATAL_FAILURE(showList(carol));
  ASSERT_TRUE(alice.type("/invite carol"));
  ASSERT_FALSE(settledCode(carol, 3).empty()) << carol.shown();
  if (settle != nullptr) {
    ASSERT_FALSE(settledCode(*settle, 3).empty()) << settle->shown();
  }
}

std::string joined(const std::string& name) { return name + " joined the conference (verified by "; }

TEST(ClientConferenceTest, ThreeMembersHearEachOtherShareOneCodeAndGoOnWhenOneLeaves) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  Person alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", srv.port()));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob));
  ASSERT_NO_FATAL_FAILURE(showList(carol));
  ASSERT_TRUE(alice.type("/invite carol"));
  ASSERT_TRUE(carol.waitFor("Invitation to a conference from alice (client#" + std::to_string(alice.id) + ")"));
  for (Person* u : {&alice, &bob}) ASSERT_TRUE(u->waitFor(joined("carol"))) << u->shown();
  ASSERT_TRUE(carol.waitFor(joined("alice")));
  ASSERT_TRUE(carol.waitFor(joined("bob")));
  ASSERT_TRUE(carol.waitFor("In a conference with "));
  const std::string code = settledCode(alice, 3);
  ASSERT_FALSE(code.empty()) << alice.shown();
  EXPECT_EQ(settledCode(bob, 3), code) << bob.shown();
  EXPECT_EQ(settledCode(carol, 3), code) << carol.shown();

  // Each line once at the two others, with its sender's verified name.
  linesReachEveryoneOnce({&alice, &bob, &carol});
  ASSERT_TRUE(carol.type("/members"));
  ASSERT_TRUE(carol.waitFor("Members: "));
  ASSERT_TRUE(carol.waitFor("; code: " + code));
  const std::string members = carol.shown();
  for (Person* v : {&alice, &bob, &carol}) {
    EXPECT_NE(members.find(v->name + " (client#" + std::to_string(v->id) + ")"), std::string::npos) << members;
  }
  EXPECT_EQ(members.find("(not verified)"), std::string::npos) << members;

  // bob leaves: the others see it, the code changes, the lines go on.
  ASSERT_TRUE(bob.type("/hangup"));
  ASSERT_TRUE(bob.waitFor("Call ended"));
  for (Person* u : {&alice, &carol}) ASSERT_TRUE(u->waitFor("bob left the conference")) << u->shown();
  const std::string after = settledCode(alice, 2);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, code);
  EXPECT_EQ(settledCode(carol, 2), after);
  ASSERT_TRUE(carol.type("still here"));
  EXPECT_TRUE(alice.waitFor("carol: still here")) << alice.shown();
  EXPECT_EQ(bob.count("still here"), 0u);

  // The last but one leaves: the conference ends for the last.
  ASSERT_TRUE(alice.type("/hangup"));
  EXPECT_TRUE(carol.waitFor("Call ended")) << carol.shown();
  const std::string log = srv.logText();
  EXPECT_NE(log.find("onference"), std::string::npos) << log;
}

TEST(ClientConferenceTest, SeveralUsersTypedAtTheListAreCalledIntoOneConference) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  Person alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", srv.port()));
  ASSERT_NO_FATAL_FAILURE(showList(bob));
  ASSERT_NO_FATAL_FAILURE(showList(carol));
  ASSERT_NO_FATAL_FAILURE(showList(alice));
  // An id and a name, as the list shows them.
  ASSERT_TRUE(alice.type(std::to_string(bob.id) + " carol"));
  for (Person* u : {&bob, &carol}) {
    ASSERT_TRUE(u->waitFor("Invitation to a conference from alice")) << u->shown();
  }
  const std::string code = settledCode(alice, 3);
  ASSERT_FALSE(code.empty()) << alice.shown();
  EXPECT_EQ(settledCode(bob, 3), code) << bob.shown();
  EXPECT_EQ(settledCode(carol, 3), code) << carol.shown();
  ASSERT_TRUE(bob.type("bob here"));
  EXPECT_TRUE(alice.waitFor("bob: bob here"));
  EXPECT_TRUE(carol.waitFor("bob: bob here"));
}

// An invitation that does not succeed tells the inviter why, and the call
// goes on unchanged.
TEST(ClientConferenceTest, AnInvitationThatFailsSaysWhyAndTheCallGoesOn) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  Person alice, bob, carol, dave;
  ASSERT_NO_FATAL_FAILURE(start(alice, "alice", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(bob, "bob", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(carol, "carol", srv.port()));
  ASSERT_NO_FATAL_FAILURE(start(dave, "dave", srv.port()));
  ASSERT_NO_FATAL_FAILURE(call(alice, bob));
  ASSERT_NO_FATAL_FAILURE(call(carol, dave));
  ASSERT_TRUE(alice.type("/invite " + std::to_string(carol.id)));
  EXPECT_TRUE(alice.waitFor("(client#" + std::to_string(carol.id) + ") did not join: busy")) << alice.shown();
  ASSERT_TRUE(alice.type("still a call"));
  EXPECT_TRUE(bob.waitFor("alice: still a call")) << bob.shown();
}

// A relay in front of carol, switched on once the conference runs.
enum class Fault { kNone, kFlip, kReplay, kDrop, kSwap, kPhantom };

struct Tamper {
  std::atomic<Fault> fault{Fault::kNone};
  std::mutex lock;
  std::vector<uint8_t> kept;
  int touched = 0;
  int32_t phantom = 77;
  PayloadZeroingRelay* relay = nullptr;

  Records edit(std::vector<uint8_t> r, Way way) {
    const Fault f = fault.load();
    if (f == Fault::kNone || way != Way::kToClient || r.size() != kPacketSize) return {std::move(r)};
    if (f == Fault::kPhantom) {
      // A member announced by the relay alone, with a fitting roster.
      if (r[0] != CONF_MEMBERS) return {std::move(r)};
      Packet p;
      std::copy(r.begin(), r.end(), asBytes(p));
      std::optional<Members> m = readMembers(p);
      if (!m) return {std::move(r)};
      // Every roster lists the phantom; the first is followed by its join.
      m->members.push_back(phantom);
      const Packet listed = membersPacket(getSrc(p), getDest(p), *m);
      Records out = {std::vector<uint8_t>(asBytes(listed), asBytes(listed) + kPacketSize)};
      std::lock_guard<std::mutex> hold(lock);
      if (touched++ > 0) return out;
      m->event = MembersEvent::kJoined;
      m->subject = phantom;
      m->subjectName = "mallory";
      const Packet forged = membersPacket(getSrc(p), getDest(p), *m);
      out.emplace_back(asBytes(forged), asBytes(forged) + kPacketSize);
      return out;
    }
    if (r[0] != CONF_FRAME) return {std::move(r)};
    std::lock_guard<std::mutex> hold(lock);
    ++touched;
    switch (f) {
      case Fault::kFlip:
        return faultRecords(RecordFault::kFlip, touched, std::move(r), kept);
      case Fault::kReplay:
        return faultRecords(RecordFault::kReplayAfter, touched, std::move(r), kept);
      case Fault::kDrop:
        return faultRecords(RecordFault::kDrop, touched, std::move(r), kept);
      case Fault::kSwap:
        return faultRecords(RecordFault::kSwap, touched, std::move(r), kept);
      default:
        return {std::move(r)};
    }
  }
};

TEST(ClientConferenceTest, ATamperingRelayInFrontOfOneMemberIsCaughtAndNoAlteredLineShown) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  struct Row {
    const char* name;
    Fault fault;
    const char* warning;
    std::size_t firstShown;  // times "alice: one" is shown at carol
  };
  const Row rows[] = {
      {"bit flipped", Fault::kFlip, "failed its check: not shown", 0},
      {"replayed", Fault::kReplay, "came again or out of order: not shown", 1},
      {"dropped", Fault::kDrop, "1 line from alice never came", 0},
      {"reordered", Fault::kSwap, "came again or out of order: not shown", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tamper tamper;
    PayloadZeroingRelay relay("carol", srv.port(), 0);
    relay.setEdit([&tamper](std::vector<uint8_t> r, Way way) { return tamper.edit(std::move(r), way); });
    ASSERT_TRUE(relay.start());
    Person alice, bob, carol;
    ASSERT_NO_FATAL_FAILURE(threeBehindRelay(alice, bob, carol, srv.port(), relay.port(), &alice));
    tamper.fault = row.fault;
    ASSERT_TRUE(alice.type("one"));
    ASSERT_TRUE(alice.type("two"));
    ASSERT_TRUE(alice.type("three"));
    ASSERT_TRUE(bob.waitFor("alice: three"));
    EXPECT_TRUE(carol.waitFor(row.warning)) << carol.shown();
    EXPECT_TRUE(carol.waitFor("alice: three")) << carol.shown();
    EXPECT_EQ(carol.count("alice: one"), row.firstShown) << carol.shown();
    // Only alice's words, never changed: no line of hers but these.
    std::istringstream shown(carol.shown());
    for (std::string line; std::getline(shown, line);) {
      if (line.rfind("alice: ", 0) != 0) continue;
      const std::string rest = line.substr(7);
      EXPECT_TRUE(rest == "one" || rest == "two" || rest == "three") << rest;
    }
  }
}

// bob's frame kept by the relay in front of carol, and given to her again
// once bob has left: under the key of a member who has gone, never shown.
TEST(ClientConferenceTest, AFrameUnderTheKeyOfAMemberWhoLeftIsRefused) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  std::mutex lock;
  std::vector<uint8_t> kept;
  PayloadZeroingRelay relay("carol", srv.port(), 0);
  relay.setEdit([&](std::vector<uint8_t> r, Way way) -> Records {
    if (way == Way::kToClient && r.size() == kPacketSize && r[0] == CONF_FRAME) {
      std::lock_guard<std::mutex> hold(lock);
      if (kept.empty()) kept = r;
    }
    return {std::move(r)};
  });
  ASSERT_TRUE(relay.start());
  Person alice, bob, carol;
  ASSERT_NO_FATAL_FAILURE(threeBehindRelay(alice, bob, carol, srv.port(), relay.port(), &bob));
  ASSERT_TRUE(bob.type("bob's last words"));
  ASSERT_TRUE(carol.waitFor("bob: bob's last words"));
  ASSERT_TRUE(bob.type("/hangup"));
  ASSERT_TRUE(carol.waitFor("bob left the conference"));
  std::vector<uint8_t> again;
  {
    std::lock_guard<std::mutex> hold(lock);
    again = kept;
  }
  ASSERT_EQ(again.size(), kPacketSize);
  ASSERT_TRUE(relay.send(Way::kToClient, again));
  EXPECT_TRUE(carol.waitFor("WARNING: a conference line under a key that bob no longer uses")) << carol.shown();
  EXPECT_EQ(carol.count("bob: bob's last words"), 1u);
}

TEST(ClientConferenceTest, AMemberOnlyTheRelayAnnouncesIsNeverVerifiedNorKeyed) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  Tamper tamper;
  PayloadZeroingRelay relay("carol", srv.port(), 0);
  relay.setEdit([&tamper](std::vector<uint8_t> r, Way way) { return tamper.edit(std::move(r), way); });
  ASSERT_TRUE(relay.start());
  Person alice, bob, carol;
  tamper.fault = Fault::kPhantom;
  ASSERT_NO_FATAL_FAILURE(threeBehindRelay(alice, bob, carol, srv.port(), relay.port(), nullptr));
  // The phantom's channel never completes: carol says so once its time is
  // up, and never counts it.
  EXPECT_TRUE(carol.waitFor("client#77 (mallory) was not set up within")) << carol.shown();
  ASSERT_TRUE(carol.type("/members"));
  ASSERT_TRUE(carol.waitFor("Members: "));
  EXPECT_TRUE(carol.waitFor("mallory (client#77) (not verified)")) << carol.shown();
  EXPECT_EQ(carol.count("mallory joined"), 0u);
  for (const auto& c : codes(carol)) EXPECT_LE(c.second, 3);
}

// The previous version on either side: a client that never said it can
// join (a relay clears its word), and a server that echoes the types it
// does not know (a relay answers in its place).
TEST(ClientConferenceTest, PeersAndServersOfThePreviousVersionAreToldApart) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  {
    SCOPED_TRACE("an older client invited");
    PayloadZeroingRelay relay("carol", srv.port(), 0);
    relay.setEdit([](std::vector<uint8_t> r, Way way) -> Records {
      if (way == Way::kToServer && r.size() == kPacketSize && r[0] == FEATURES) {
        std::fill(r.begin() + kHeaderSize, r.end(), 0);
      }
      return {std::move(r)};
    });
    ASSERT_TRUE(relay.start());
    Person alice, bob, carol;
    ASSERT_NO_FATAL_FAILURE(start(alice, "alice", srv.port()));
    ASSERT_NO_FATAL_FAILURE(start(bob, "bob", srv.port()));
    ASSERT_NO_FATAL_FAILURE(start(carol, "carol", relay.port()));
    ASSERT_NO_FATAL_FAILURE(call(alice, bob));
    ASSERT_TRUE(alice.type("/invite " + std::to_string(carol.id)));
    EXPECT_TRUE(alice.waitFor("(client#" + std::to_string(carol.id) + ") cannot join conferences")) << alice.shown();
    ASSERT_TRUE(alice.type("the call goes on"));
    EXPECT_TRUE(bob.waitFor("alice: the call goes on"));
  }
  {
    SCOPED_TRACE("an older server");
    PayloadZeroingRelay relay("alice", srv.port(), 0);
    PayloadZeroingRelay* r = &relay;
    relay.setEdit([r](std::vector<uint8_t> rec, Way way) -> Records {
      if (way == Way::kToServer && rec.size() == kPacketSize && rec[0] == FEATURES) {
        // The echo of an unknown type: its bytes up to the first zero, then
        // two newlines.
        std::vector<uint8_t> echo(kPacketSize, 0);
        echo[0] = FEATURES;
        echo[1] = '\n';
        echo[2] = '\n';
        r->send(Way::kToClient, echo);
        return {};
      }
      return {std::move(rec)};
    });
    ASSERT_TRUE(relay.start());
    Person alice, bob;
    ASSERT_NO_FATAL_FAILURE(start(alice, "alice", relay.port()));
    ASSERT_NO_FATAL_FAILURE(start(bob, "bob", srv.port()));
    ASSERT_NO_FATAL_FAILURE(call(alice, bob));
    ASSERT_TRUE(alice.type("/invite bob"));
    EXPECT_TRUE(alice.waitFor("this server cannot hold conferences")) << alice.shown();
    ASSERT_TRUE(alice.type("still in the call"));
    EXPECT_TRUE(bob.waitFor("alice: still in the call"));
  }
}

// Sixteen members, each saying a few lines: every line reaches every other
// member once, in its sender's order.
TEST(ClientConferenceTest, SixteenMembersEachLineOnceInItsSendersOrder) {
  ServerProcess srv;
  ASSERT_TRUE(srv.start());
  constexpr int kMembers = 16;
  constexpr int kLines = 5;
  std::vector<Person> people(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%02d", i + 1);
    ASSERT_NO_FATAL_FAILURE(start(people[i], name, srv.port()));
  }
  for (int i = 1; i < kMembers; ++i) ASSERT_NO_FATAL_FAILURE(showList(people[i]));
  ASSERT_NO_FATAL_FAILURE(showList(people[0]));
  std::string ids;
  for (int i = 1; i < kMembers; ++i) ids += std::to_string(people[i].id) + " ";
  ASSERT_TRUE(people[0].type(ids));
  for (Person& u : people) ASSERT_FALSE(settledCode(u, kMembers).empty()) << u.name << "\n" << u.shown();
  std::set<std::string> allCodes;
  for (Person& u : people) allCodes.insert(codes(u).back().first);
  EXPECT_EQ(allCodes.size(), 1u);
  for (int n = 1; n <= kLines; ++n) {
    for (Person& u : people) ASSERT_TRUE(u.type("line " + std::to_string(n) + " of " + u.name));
  }
  for (Person& u : people) {
    for (Person& v : people) {
      if (&u == &v) continue;
      const std::string last = v.name + ": line " + std::to_string(kLines) + " of " + v.name;
      ASSERT_TRUE(u.waitFor(last)) << u.name << " lacks " << last;
      const std::string out = u.p->output();
      std::size_t at = 0;
      for (int n = 1; n <= kLines; ++n) {
        const std::string line = v.name + ": line " + std::to_string(n) + " of " + v.name + "\r\n";
        EXPECT_EQ(u.count(line), 1u) << u.name << " / " << line;
        const std::size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << u.name << ": " << line << " out of order";
        if (found != std::string::npos) at = found;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::testing
