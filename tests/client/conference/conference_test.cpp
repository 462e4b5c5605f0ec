// Conference objects of several members wired through a server in memory
// that keeps the roster and routes links and frames as the real one does,
// so a test can keep the frames and feed them to whom it likes: a member
// who left, or one who came later.
#include "client/conference/conference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/conference_wire.h"
#include "tests/client/e2e_test_support.h"

namespace orvex::testing {
namespace {

// One member as the test sees it. c stays alive after the member leaves, so frames can still be
// fed to it; heard and screen only grow.
struct Node {
  int32_t id = 0;
  std::string name;
  std::unique_ptr<Conference> c;
  std::vector<std::string> heard;  // "sender: text"
  std::vector<std::string> screen;
  bool ended = false;
};

// All runs on the test's thread: join, leave and say put packets on wire_, and pump routes them,
// with those they cause, until none is left, so a test can check results as soon as the call
// returns. nodes_ keeps whoever ever joined; roster_ holds just the current members.
class Rig {
 public:
  Rig() {
    for (std::size_t i = 0; i < identity_.size(); ++i) identity_[i] = static_cast<uint8_t>(i * 7 + 1);
  }

  Node& join(const std::string& name) {
    auto n = std::make_unique<Node>();
    // Ids count from 1 in joining order and are not reused, because nodes_ never shrinks.
    n->id = static_cast<int32_t>(nodes_.size() + 1);
    n->name = name;
    n->c = std::make_unique<Conference>(contextOf(clientDir(name)), n->id, 1, identity_);
    EXPECT_TRUE(n->c->start());
    nodes_.push_back(std::move(n));
    Node& newcomer = *nodes_.back();
    // The roster must hold the newcomer before announce copies it. When carol joins alice and bob,
    // four announcements follow: carol hears of each as present, and each hears that carol joined.
    roster_.push_back(newcomer.id);
    for (auto& other : nodes_) {
      if (other.get() == &newcomer) continue;
      announce(newcomer, MembersEvent::kPresent, *other);
      announce(*other, MembersEvent::kJoined, newcomer);
    }
    pump();
    return newcomer;
  }

  // leave: n leaves; its Conference is kept (for the test to feed later
  // frames to) but gets nothing more.
  void leave(Node& n) {
    take(n, n.c->leave());
    pump();
  }

  void say(Node& n, const std::string& line) {
    take(n, n.c->sendLine(line));
    pump();
  }

  // frames: every CONF_FRAME the server fanned out so far, in order.
  const std::vector<Packet>& frames() const { return frames_; }

  // Goes round the roster check, so a test can hand a frame to a member who left. When a test
  // calls it, packets that come of it wait in wire_ for the next pump.
  void feed(Node& n, const Packet& frame) { take(n, n.c->onFrame(getSrc(frame), frame.payload, getLength(frame))); }

 private:
  void announce(Node& to, MembersEvent event, const Node& subject) {
    Members m;
    m.conference = 1;
    m.identity = identity_;
    m.event = event;
    m.subject = subject.id;
    m.members = roster_;
    m.subjectName = subject.name;
    take(to, to.c->onMembers(m, std::chrono::steady_clock::now()));
  }

  // Null for a member who left, though its Node is still in nodes_.
  Node* find(int32_t id) {
    for (auto& n : nodes_) {
      if (n->id == id && std::find(roster_.begin(), roster_.end(), id) != roster_.end()) return n.get();
    }
    return nullptr;
  }

  // Packets are queued, not delivered, so no Conference is called again from inside its own call.
  // Whoever is to be accepted is accepted at once, as if the user had said yes, and the recursion
  // handles what that yields.
  void take(Node& n, ConferenceOutput out) {
    for (const Packet& p : out.packets) wire_.push_back(p);
    for (const ScreenLine& l : out.screen) n.screen.push_back(l.text);
    for (const Received& r : out.received) n.heard.push_back(r.sender + ": " + r.text);
    n.ended = n.ended || out.ended;
    for (const ToAccept& t : out.toAccept) take(n, n.c->accepted(t.member, true));
  }

  void pump() {
    while (!wire_.empty()) {
      // Copied, because pop_front destroys the original and handling the packet may add to wire_.
      const Packet p = wire_.front();
      wire_.pop_front();
      const int32_t src = getSrc(p);
      if (find(src) == nullptr) continue;  // not a member (any more)
      switch (p.type) {
        case CONF_LINK:
          if (Node* to = find(getDest(p))) {
            take(*to, to->c->onLink(src, p.payload, getLength(p), false, std::chrono::steady_clock::now()));
          }
          break;
        case CONF_FRAME:
          // Recorded once however many members receive it, so the number of frames is the number
          // of uploads.
          frames_.push_back(p);
          for (auto& n : nodes_) {
            if (n->id != src && find(n->id) != nullptr) feed(*n, p);
          }
          break;
        case CONF_LEAVE: {
          // src is on the roster here, as the find above has checked; erasing end() would be
          // undefined.
          roster_.erase(std::find(roster_.begin(), roster_.end(), src));
          // find no longer returns the one who left, so its Node is looked up directly; announce
          // needs its id and name.
          const Node* gone = nullptr;
          for (auto& n : nodes_) {
            if (n->id == src) gone = n.get();
          }
          for (auto& n : nodes_) {
            if (find(n->id) != nullptr) announce(*n, MembersEvent::kLeft, *gone);
          }
          break;
        }
        default:
          break;
      }
    }
  }

  ConferenceIdentity identity_{};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<int32_t> roster_;
  std::deque<Packet> wire_;
  std::vector<Packet> frames_;
};

bool heard(const Node& n, const std::string& line) {
  return std::find(n.heard.begin(), n.heard.end(), line) != n.heard.end();
}

TEST(ConferenceTest, MembersWhoJoinInTurnAreAllVerifiedShareOneCodeAndHearEachLineOnce) {
  Rig rig;
  Node& a = rig.join("alice");
  Node& b = rig.join("bob");
  Node& c = rig.join("carol");
  // Two each, because a member does not count itself.
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->c->verifiedCount(), 2u) << n->name;
  EXPECT_EQ(a.c->code(), b.c->code());
  EXPECT_EQ(a.c->code(), c.c->code());
  rig.say(a, "from alice");
  rig.say(c, "from carol");
  EXPECT_EQ(b.heard, (std::vector<std::string>{"alice: from alice", "carol: from carol"}));
  EXPECT_EQ(c.heard, (std::vector<std::string>{"alice: from alice"}));
  EXPECT_EQ(a.heard, (std::vector<std::string>{"carol: from carol"}));
  EXPECT_EQ(rig.frames().size(), 2u);  // one upload per line
  const std::string members = c.c->membersLine();
  EXPECT_NE(members.find("alice (client#1), bob (client#2), carol (client#3); code: " + c.c->code()), std::string::npos)
      << members;
}

TEST(ConferenceTest, ANewcomerReadsNothingSaidBeforeItJoined) {
  Rig rig;
  Node& a = rig.join("alice");
  Node& b = rig.join("bob");
  rig.say(a, "before carol");
  ASSERT_TRUE(heard(b, "alice: before carol"));
  const Packet before = rig.frames().back();
  Node& c = rig.join("carol");
  // carol was not on the roster when this frame was fanned out, so the test hands it over itself.
  rig.feed(c, before);
  EXPECT_TRUE(c.heard.empty());
  rig.say(a, "after carol");
  EXPECT_TRUE(heard(c, "alice: after carol"));
  EXPECT_TRUE(heard(b, "alice: after carol"));  // bob derived the ratcheted key himself
}

TEST(ConferenceTest, AMemberWhoLeftReadsNothingSaidAfterAndTheCodeChanges) {
  Rig rig;
  Node& a = rig.join("alice");
  Node& b = rig.join("bob");
  Node& c = rig.join("carol");
  const std::string codeOfThree = a.c->code();
  rig.leave(c);
  EXPECT_NE(std::find(a.screen.begin(), a.screen.end(), "carol left the conference"), a.screen.end());
  EXPECT_EQ(a.c->verifiedCount(), 1u);
  EXPECT_NE(a.c->code(), codeOfThree);
  EXPECT_EQ(a.c->code(), b.c->code());
  rig.say(a, "after carol left");
  EXPECT_TRUE(heard(b, "alice: after carol left"));
  // A short line makes one frame, so the last frame is alice's line, which pump did not give to
  // carol.
  rig.feed(c, rig.frames().back());
  EXPECT_FALSE(heard(c, "alice: after carol left"));
}

}  // namespace
}  // namespace orvex::testing
