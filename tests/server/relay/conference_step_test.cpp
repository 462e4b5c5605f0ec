// The conference types of the packet step, driven through fake connections
// (tests/server/relay/packet_step_fixture.h): conferences made from nothing
// and from a call, invitations and their answers, what the members are told
// and in which order, the relays, leaving, departures and the limit.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/conference_wire.h"
#include "protocol/departure.h"
#include "protocol/packet.h"
#include "server/relay/packet_handler.h"
#include "tests/server/relay/packet_step_fixture.h"

namespace orvex::testing {
namespace {

// The conferences take their time from here, in seconds, so a duration in the log is exactly what
// a test has added to it.
int64_t gNow = 5000;
int64_t fakeClock() { return gNow; }

// A packet of another type fails the expectation and gives an empty Members, so the caller's
// comparisons go on and fail without dereferencing an empty optional.
Members membersIn(const Bytes& b) {
  const std::optional<Members> m = readMembers(asPacket(b));
  EXPECT_TRUE(m) << "not a CONF_MEMBERS packet, type " << static_cast<int>(b.empty() ? -1 : b[0]);
  return m.value_or(Members{});
}

class ConferenceStepTest : public PacketStepTest {
 protected:
  // The conference registry is shared state guarded by registryLock, so the tests take the lock
  // whenever they touch it directly, here and in the checks below.
  ConferenceStepTest() {
    MutexLock hold(registryLock);
    conferences.setTimeSource(&fakeClock);
    gNow = 5000;
  }

  // member: registered, with conferences announced.
  void member(Peer& p) {
    registerPeer(p);
    // The announcement must come after the registration, since FEATURES from an unregistered
    // sender is refused. The reply echoes the flag with source and destination exchanged.
    const auto out = feed(p, featuresRequest(p.id, kServerId, kFeatureConferences));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], bytesOf(featuresReply(kServerId, p.id, kFeatureConferences)));
  }

  // call: a recorded call between a and b, asked and answered.
  void call(Peer& a, Peer& b) {
    // Two steps make a recorded call: CALL reaches b as a question, and b's CALL_REQUEST with
    // status 1 accepts it and reaches a. Both packets are taken here, so the tests start with
    // neither of them in a queue.
    ASSERT_TRUE(feed(a, makePacket(CALL, a.id, b.id)).empty());
    ASSERT_EQ(b.conn->take().size(), 1u);
    ASSERT_TRUE(feed(b, makePacket(CALL_REQUEST, b.id, a.id, 1)).empty());
    ASSERT_EQ(a.conn->take().size(), 1u);
  }

  // invite: inviter asks for invitee in number (0: a new conference); the
  // invitation invitee got, which must be one.
  Packet invite(Peer& inviter, Peer& invitee, uint32_t number) {
    // What the inviter gets back is not looked at here; a test that cares about it feeds the
    // request itself. If the invitee did not get exactly one packet, the expectation fails, and an
    // empty queue gives a zero packet so that the caller can go on.
    feed(inviter, inviteRequest(inviter.id, invitee.id, number));
    const auto got = invitee.conn->take();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? zeroPacket() : asPacket(got[0]);
  }

  // conferenceOf: a solo conference made by founder, its first invitation
  // sent to invitee; the number.
  uint32_t conferenceOf(Peer& founder, Peer& invitee) {
    // The founder never chooses the number: it asks with 0, and the server's choice is read from
    // the invitation. The founder's own queue is emptied afterwards, so later checks see only what
    // follows.
    const uint32_t number = readInvite(invite(founder, invitee, 0)).conference;
    founder.conn->take();
    return number;
  }

  // accept: invitee takes the invitation inv; what it got back.
  std::vector<Bytes> accept(Peer& invitee, const Packet& inv) {
    return feed(invitee, inviteAnswer(inv, true, InviteFailure::kNone));
  }

  void expectMembers(const Bytes& b, MembersEvent event, int32_t addressee, int32_t subject,
                     const std::vector<int32_t>& members, const std::string& name) {
    // The packet must come from the server and not from the member it speaks of, which is named by
    // subject. The member list is compared in order, because join order is part of what is
    // promised.
    const Members m = membersIn(b);
    EXPECT_EQ(static_cast<int>(m.event), static_cast<int>(event));
    EXPECT_EQ(getSrc(asPacket(b)), kServerId);
    EXPECT_EQ(getDest(asPacket(b)), addressee);
    EXPECT_EQ(m.subject, subject);
    EXPECT_EQ(m.members, members);
    EXPECT_EQ(m.subjectName, name);
    {
      MutexLock hold(registryLock);
      // After a kEnded event the conference is already gone from the registry, so the identity can
      // be compared only while it is still found.
      const ConferenceList::Conference* c = conferences.find(m.conference);
      if (c != nullptr) {
        EXPECT_EQ(m.identity, c->identity);
      }
    }
  }
};

TEST_F(ConferenceStepTest, FeaturesAreAnsweredForARegisteredSenderOnly) {
  Peer a, stranger;
  member(a);
  // The stranger tries no id, the id of a registered client and an id nobody holds. All three are
  // refused, so registration is judged by the connection and not by the source the packet claims.
  for (const int32_t src : {0, a.id, 42}) {
    SCOPED_TRACE(src);
    const auto out = feed(stranger, featuresRequest(src, kServerId, kFeatureConferences));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], FEATURES, src);
    // A refusal must not read as a reply either, or the client would take it for an answer about
    // its features.
    EXPECT_EQ(readFeaturesReply(asPacket(out[0])), std::nullopt);
  }
  // A client's CONF_MEMBERS is not its to send.
  Members m;
  m.subject = a.id;
  m.members = {a.id};
  const auto out = feed(a, membersPacket(a.id, kServerId, m));
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CONF_MEMBERS, a.id);
}

TEST_F(ConferenceStepTest, AConferenceOfTheInviterAlone) {
  Peer alice(certificateOf("alice")), bob(certificateOf("bob"));
  member(alice);
  member(bob);
  log.clear();
  const auto out = feed(alice, inviteRequest(alice.id, bob.id, 0));
  ASSERT_EQ(out.size(), 1u);
  expectMembers(out[0], MembersEvent::kCreated, alice.id, alice.id, {alice.id}, "alice");
  // The identity is read from the founder's packet and then expected in the invitation, so both
  // sides start from the same value.
  const Members created = membersIn(out[0]);
  EXPECT_EQ(created.conference, 1u);
  const auto got = bob.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytesOf(invitation(alice.id, bob.id, 1, created.identity, "alice")));
  EXPECT_EQ(log, "Conference 1 started by client 1 (alice)\n");
  EXPECT_NE(lastTrace.find("Conference 1 started by client 1 (alice)\n"), std::string::npos) << lastTrace;
}

// A conference grown out of a call has both ends as founders, each told of
// the other; the call's record and its DATA stay as they were.
TEST_F(ConferenceStepTest, AConferenceOutOfACall) {
  Peer alice(certificateOf("alice")), bob(certificateOf("bob")), carol(certificateOf("carol"));
  for (Peer* p : {&alice, &bob, &carol}) member(*p);
  // The recorded call is what brings bob in: alice asks for a new conference while connected to
  // him, so both become founders although the request names only carol.
  call(alice, bob);
  log.clear();
  const auto out = feed(alice, inviteRequest(alice.id, carol.id, 0));
  ASSERT_EQ(out.size(), 2u);
  // Each founder first hears of the creation with itself as the subject and then of the other as
  // present. Bob's two packets mirror alice's, but the member list has the same order in both.
  expectMembers(out[0], MembersEvent::kCreated, alice.id, alice.id, {alice.id, bob.id}, "alice");
  expectMembers(out[1], MembersEvent::kPresent, alice.id, bob.id, {alice.id, bob.id}, "bob");
  const auto toBob = bob.conn->take();
  ASSERT_EQ(toBob.size(), 2u);
  expectMembers(toBob[0], MembersEvent::kCreated, bob.id, bob.id, {alice.id, bob.id}, "bob");
  expectMembers(toBob[1], MembersEvent::kPresent, bob.id, alice.id, {alice.id, bob.id}, "alice");
  EXPECT_EQ(membersIn(toBob[0]).identity, membersIn(out[0]).identity);
  ASSERT_EQ(carol.conn->take().size(), 1u);
  EXPECT_EQ(log, "Conference 1 started by client 1 (alice) with client 2 (bob), from their call\n");

  // Growing into a conference does not end the call, so DATA between its two ends is still relayed
  // byte for byte.
  const Packet data = makePacket(DATA, alice.id, bob.id);
  EXPECT_TRUE(feed(alice, data).empty());
  const auto relayed = bob.conn->take();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0], bytesOf(data));
}

// An invitation that cannot be made is told to the inviter with its
// reason; a conference made for it alone ends at once.
TEST_F(ConferenceStepTest, InvitationFailuresAndTheirReasons) {
  Peer alice, gone, noCert, silent, without, busyA, busyB, dave, erin;
  // The certificate has to go before the registration in the next step, so that this client is
  // registered without one.
  noCert.ctx.peerCertificate.reset();
  for (Peer* p : {&alice, &gone, &noCert, &dave, &erin}) member(*p);
  for (Peer* p : {&silent, &without, &busyA, &busyB}) registerPeer(*p);
  ASSERT_EQ(feed(without, featuresRequest(without.id, kServerId, 0)).size(), 1u);
  // Both announce conferences, which leaves the recorded call between them as the one reason to
  // refuse the invitation.
  for (Peer* p : {&busyA, &busyB}) {
    ASSERT_EQ(feed(*p, featuresRequest(p->id, kServerId, kFeatureConferences)).size(), 1u);
  }
  // This client had registered and announced conferences, so its id was valid once; the invitation
  // fails because the connection behind it has ended.
  endServlet(srv, gone.ctx);
  call(busyA, busyB);
  conferenceOf(dave, erin);  // dave a member, erin invited
  struct Row {
    const char* name;
    int32_t invitee;
    InviteFailure why;
  };
  const Row rows[] = {
      {"never registered", 50, InviteFailure::kUnavailable},
      {"its servlet ended", gone.id, InviteFailure::kUnavailable},
      {"no certificate", noCert.id, InviteFailure::kUnavailable},
      {"never sent FEATURES", silent.id, InviteFailure::kNoConferences},
      {"announced no conferences", without.id, InviteFailure::kNoConferences},
      {"in a recorded call", busyB.id, InviteFailure::kBusy},
      {"a member of another conference", dave.id, InviteFailure::kBusy},
      {"invited to another conference", erin.id, InviteFailure::kBusy},
      {"the inviter itself", alice.id, InviteFailure::kBusy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    const auto out = feed(alice, inviteRequest(alice.id, row.invitee, 0));
    // The inviter stays in the conference alone: more invitations may be on
    // their way; it ends when the inviter leaves.
    ASSERT_EQ(out.size(), 2u);
    // Numbers are not given twice, so each row gets a new one: dave's conference is number 1, the
    // first row makes number 2, and so on. That is why the number is read from the reply.
    const uint32_t number = membersIn(out[0]).conference;
    EXPECT_EQ(membersIn(out[0]).event, MembersEvent::kCreated);
    EXPECT_EQ(out[1], bytesOf(inviteFailed(row.invitee, alice.id, number, row.why)));
    // Alice must leave before the next row, because a member who asks for a new conference is
    // refused. With no one else in it and nobody invited, her leaving also ends the conference,
    // and the clock has not moved, hence 0 seconds.
    EXPECT_TRUE(feed(alice, leavePacket(alice.id, number)).empty());
    EXPECT_EQ(log, "Conference " + std::to_string(number) + " started by client 1 (fake-peer)\nConference " +
                       std::to_string(number) + ": client 1 left\nConference " + std::to_string(number) +
                       " ended after 0 seconds\n");
    // A failed invitation is the inviter's business alone: the clients it named are not told that
    // someone tried.
    for (Peer* p : {&noCert, &silent, &without, &busyB, &dave, &erin}) EXPECT_TRUE(p->conn->take().empty());
  }
}

TEST_F(ConferenceStepTest, InvitationsThatNameNoConferenceOfTheSendersAreRefused) {
  Peer alice, bob, carol, dave, stranger;
  for (Peer* p : {&alice, &bob, &carol, &dave}) member(*p);
  const uint32_t mine = conferenceOf(alice, bob);
  struct Row {
    const char* name;
    Peer* from;
    int32_t src;
    uint32_t number;
    uint8_t status;
  };
  const Row rows[] = {
      {"not registered", &stranger, 0, 0, 0},
      {"another client's id", &stranger, carol.id, 0, 0},
      {"a new one while in one", &alice, alice.id, 0, 0},
      {"another conference", &alice, alice.id, mine + 1, 0},
      {"a conference while in none", &carol, carol.id, mine, 0},
      {"an answer to no invitation", &carol, carol.id, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Packet p = inviteRequest(row.src, dave.id, row.number);
    // The status tells a request from an answer. With 1 the packet counts as an answer, and carol
    // has no invitation to answer.
    p.status = row.status;
    const auto out = feed(*row.from, p);
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CONF_INVITE, row.src);
    for (Peer* other : {&alice, &bob, &dave}) EXPECT_TRUE(other->conn->take().empty());
  }
  MutexLock hold(registryLock);
  // The refused requests must leave nothing behind: there is still just alice's conference, and
  // dave, named in each row, is not marked as invited.
  EXPECT_EQ(conferences.active(), 1);
  EXPECT_FALSE(conferences.busy(dave.id));
}

// Each join is told to the members before it, and the one who joins is
// told of each of them in the order they joined.
TEST_F(ConferenceStepTest, JoinsAreAnnouncedInJoinOrder) {
  Peer alice(certificateOf("alice")), bob(certificateOf("bob")), carol(certificateOf("carol"));
  for (Peer* p : {&alice, &bob, &carol}) member(*p);
  const Packet toBob = invite(alice, bob, 0);
  alice.conn->take();
  const uint32_t n = readInvite(toBob).conference;
  log.clear();
  // One acceptance makes two different packets: bob is told that alice is present, and alice is
  // told that bob has joined. Both lists already include bob.
  auto out = accept(bob, toBob);
  ASSERT_EQ(out.size(), 1u);
  expectMembers(out[0], MembersEvent::kPresent, bob.id, alice.id, {alice.id, bob.id}, "alice");
  auto toAlice = alice.conn->take();
  ASSERT_EQ(toAlice.size(), 1u);
  expectMembers(toAlice[0], MembersEvent::kJoined, alice.id, bob.id, {alice.id, bob.id}, "bob");
  EXPECT_EQ(log, "Conference 1: client 2 (bob) joined\n");

  // Any member may invite; the invitation names it.
  const Packet toCarol = invite(bob, carol, n);
  // Nothing comes back to an inviter whose invitation was delivered; it hears again when the
  // answer comes.
  EXPECT_TRUE(bob.conn->take().empty());
  EXPECT_EQ(readInvite(toCarol).inviterName, "bob");
  EXPECT_EQ(readInvite(toCarol).identity, membersIn(out[0]).identity);
  out = accept(carol, toCarol);
  // The newcomer gets one kPresent for each member before it, in join order, alice and then bob,
  // and each packet carries the full list with carol at its end.
  ASSERT_EQ(out.size(), 2u);
  const std::vector<int32_t> all{alice.id, bob.id, carol.id};
  expectMembers(out[0], MembersEvent::kPresent, carol.id, alice.id, all, "alice");
  expectMembers(out[1], MembersEvent::kPresent, carol.id, bob.id, all, "bob");
  for (Peer* p : {&alice, &bob}) {
    const auto got = p->conn->take();
    ASSERT_EQ(got.size(), 1u);
    expectMembers(got[0], MembersEvent::kJoined, p->id, carol.id, all, "carol");
  }
}

// A declined invitation reaches its inviter as busy or refused; a
// conference left with its founder alone ends, with its duration.
TEST_F(ConferenceStepTest, DeclinesReachTheInviter) {
  Peer alice, bob, carol;
  for (Peer* p : {&alice, &bob, &carol}) member(*p);
  const Packet toBob = invite(alice, bob, 0);
  alice.conn->take();
  const uint32_t n = readInvite(toBob).conference;
  // Bob joins so that the conference has two members and survives the declines in the loop. With
  // alice alone, the first decline would end it.
  ASSERT_EQ(accept(bob, toBob).size(), 1u);
  alice.conn->take();
  struct Row {
    uint8_t reason;
    InviteFailure told;
  };
  // Of the reasons a client can send, only 1 is passed on as busy. 0, 3 and the unknown 9 all
  // reach the inviter as a plain refusal, so it is never handed a reason it cannot read.
  for (const Row& row : {Row{1, InviteFailure::kBusy}, Row{3, InviteFailure::kRefused}, Row{0, InviteFailure::kRefused},
                         Row{9, InviteFailure::kRefused}}) {
    SCOPED_TRACE(static_cast<int>(row.reason));
    // Carol is invited anew in each pass, which works because the decline before it made her free
    // again. The reason byte is written over the built packet so that a value outside the known
    // ones can be sent too.
    Packet no = inviteAnswer(invite(alice, carol, n), false, InviteFailure::kNone);
    no.payload[kConfReasonOffset] = row.reason;
    EXPECT_TRUE(feed(carol, no).empty());
    const auto got = alice.conn->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], bytesOf(inviteFailed(carol.id, alice.id, n, row.told)));
    EXPECT_TRUE(bob.conn->take().empty());
  }

  Peer dave;
  member(dave);
  // The opposite case: carol is the only member, so dave's decline leaves one member and no
  // invitation, and the conference ends.
  const Packet toDave = invite(carol, dave, 0);
  carol.conn->take();
  gNow += 7;
  log.clear();
  EXPECT_TRUE(feed(dave, inviteAnswer(toDave, false, InviteFailure::kRefused)).empty());
  const auto got = carol.conn->take();
  // The order matters: carol first learns why the invitation failed and then that the conference
  // is over, with herself as the one member left.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(readInvite(asPacket(got[0])).why, InviteFailure::kRefused);
  expectMembers(got[1], MembersEvent::kEnded, carol.id, carol.id, {carol.id}, "");
  EXPECT_EQ(log, "Conference 2 ended after 7 seconds\n");
}

TEST_F(ConferenceStepTest, AnAnswerMustMatchItsInvitation) {
  Peer alice, bob, carol;
  for (Peer* p : {&alice, &bob, &carol}) member(*p);
  const Packet inv = invite(alice, carol, 0);
  alice.conn->take();
  const uint32_t n = readInvite(inv).conference;
  // An answer goes back to the client that invited, so its destination has to be the inviter. This
  // one names bob, who invited nobody.
  Packet wrongInviter = inviteAnswer(inv, true, InviteFailure::kNone);
  setDest(wrongInviter, bob.id);
  Packet wrongConference = inviteAnswer(inv, true, InviteFailure::kNone);
  // The conference number fills the first four bytes of the payload. Adding one keeps the packet
  // well formed, so it is refused for not matching the invitation.
  storeBe32(wrongConference.payload, static_cast<int32_t>(n + 1));
  for (const Packet& p : {wrongInviter, wrongConference}) {
    const auto out = feed(carol, p);
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CONF_INVITE, carol.id);
  }
  // The two wrong answers must not use up the invitation, so the right one still works. A second
  // acceptance then finds no invitation and is refused.
  EXPECT_EQ(accept(carol, inv).size(), 1u);
  // Answered already.
  const auto out = accept(carol, inv);
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CONF_INVITE, carol.id);
}

// An acceptance that comes after the conference ended is told so, and the
// one who sent it is free again.
TEST_F(ConferenceStepTest, AnAcceptanceAfterTheEndHearsOfTheEnd) {
  Peer alice, bob, carol, dave;
  for (Peer* p : {&alice, &bob, &carol, &dave}) member(*p);
  // The call makes alice and bob both founders, so the conference outlives the first leave and
  // ends with the second.
  call(alice, bob);
  const Packet inv = invite(alice, carol, 0);
  const uint32_t n = readInvite(inv).conference;
  for (Peer* p : {&alice, &bob}) p->conn->take();
  EXPECT_TRUE(feed(alice, leavePacket(alice.id, n)).empty());
  ASSERT_EQ(bob.conn->take().size(), 1u);  // kLeft
  // With bob alone and carol still invited the conference stood; once no member is left it ends
  // even though an invitation is outstanding.
  EXPECT_TRUE(feed(bob, leavePacket(bob.id, n)).empty());
  {
    MutexLock hold(registryLock);
    EXPECT_EQ(conferences.find(n), nullptr);
  }
  EXPECT_TRUE(alice.conn->take().empty());
  const auto out = accept(carol, inv);
  ASSERT_EQ(out.size(), 1u);
  const Members m = membersIn(out[0]);
  EXPECT_EQ(m.event, MembersEvent::kEnded);
  EXPECT_EQ(m.conference, n);
  // The conference is gone from the registry, so this identity has to come from the invitation,
  // which outlives it. It lets carol match the end to what she was invited to.
  EXPECT_EQ(m.identity, readInvite(inv).identity);
  EXPECT_EQ(m.members, std::vector<int32_t>{carol.id});
  // A CALL to someone who is invited is refused, so the question reaching carol shows that her
  // late answer has freed her.
  EXPECT_TRUE(feed(dave, makePacket(CALL, dave.id, carol.id)).empty());
  EXPECT_EQ(carol.conn->take().size(), 1u);  // the question
}

TEST_F(ConferenceStepTest, LinksGoOnlyBetweenMembersOfOneConference) {
  Peer alice, bob, carol, dave, stranger;
  for (Peer* p : {&alice, &bob, &carol, &dave}) member(*p);
  const Packet inv = invite(alice, bob, 0);
  alice.conn->take();
  accept(bob, inv);
  alice.conn->take();
  conferenceOf(carol, dave);  // another conference: carol alone, dave invited
  uint8_t secret[300];
  // Neighbouring bytes differ by 5 modulo 256, for example 3, 8 and 13 at the start, so a shifted
  // or cut payload would not compare equal.
  for (std::size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<uint8_t>(i * 5 + 3);
  Packet link = linkPacket(alice.id, bob.id, secret, sizeof secret);
  link.reserved1 = 0x21;  // relayed as received, not built anew
  EXPECT_TRUE(feed(alice, link).empty());
  auto got = bob.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytesOf(link));

  struct Row {
    const char* name;
    Peer* from;
    int32_t src, dest;
  };
  const Row rows[] = {
      {"to a member of another conference", &alice, alice.id, carol.id},
      {"to an invitee", &carol, carol.id, dave.id},
      {"from a member to itself", &alice, alice.id, alice.id},
      {"to one who is in none", &dave, dave.id, alice.id},
      {"to an id never given", &alice, alice.id, 50},
      {"from another's id", &stranger, alice.id, bob.id},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both ends must be members of one conference. Being invited is not enough in either
    // direction: dave cannot receive carol's link before he accepts, and he cannot send one to
    // alice.
    const auto out = feed(*row.from, linkPacket(row.src, row.dest, secret, sizeof secret));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CONF_LINK, row.src);
    for (Peer* p : {&alice, &bob, &carol, &dave}) EXPECT_TRUE(p->conn->take().empty());
  }
  // Once bob has left, nothing of alice's reaches him.
  EXPECT_TRUE(feed(bob, leavePacket(bob.id, readInvite(inv).conference)).empty());
  alice.conn->take();
  // These are the same bytes that were relayed before bob left, so the refusal comes from the
  // membership at the time of sending.
  const auto out = feed(alice, link);
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], CONF_LINK, alice.id);
  EXPECT_TRUE(bob.conn->take().empty());
}

// One frame in, the same 1024 bytes to each other member, none back to its
// sender or to anyone outside; on the route and after it changes alike.
TEST_F(ConferenceStepTest, FramesFanOutToEveryOtherMember) {
  // Peer 0 founds the conference, 1 to 4 join, and 5 stays outside. The vector has its full size
  // from the start, because the references and pointers taken below would not survive a
  // reallocation.
  std::vector<Peer> peers(6);
  for (Peer& p : peers) member(p);
  Peer& founder = peers[0];
  Peer& outsider = peers[5];
  const Packet first = invite(founder, peers[1], 0);
  const uint32_t n = readInvite(first).conference;
  accept(peers[1], first);
  for (std::size_t i = 2; i < 5; ++i) accept(peers[i], invite(founder, peers[i], n));
  // The joins have queued announcements for the members; they must go, or the frame checks would
  // count them.
  for (Peer& p : peers) p.conn->take();

  // The fixed seed gives the same frames in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto frameFrom = [&](Peer& sender) {
    uint8_t line[kPayloadSize];
    for (auto& b : line) b = static_cast<uint8_t>(rng());
    // The length runs from 1 to kPayloadSize, so an empty frame is not tried here. The reserved
    // field gets an odd value to show that the frame is relayed as it came and not built again.
    Packet f = framePacket(sender.id, n, line, 1 + rng() % kPayloadSize);
    f.reserved2 = 0x7777;
    return f;
  };
  auto expectFanOut = [&](Peer& sender, const Packet& f, const std::vector<Peer*>& receivers) {
    EXPECT_TRUE(feed(sender, f).empty());
    for (Peer* r : receivers) {
      const auto got = r->conn->take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], bytesOf(f));
    }
    // The receivers' queues were emptied just above, so a packet found here would be a second
    // copy, one sent back to the sender, or one that reached somebody outside.
    for (Peer& p : peers) EXPECT_TRUE(p.conn->take().empty());
  };
  const uint64_t before = metrics.conferencePacketsRelayed.load();
  for (int i = 0; i < 3; ++i) {  // the first under the lock, the others on its route
    expectFanOut(peers[2], frameFrom(peers[2]), {&peers[0], &peers[1], &peers[3], &peers[4]});
  }
  // The counter counts copies sent out and not frames taken in: three frames to four receivers
  // make 12.
  EXPECT_EQ(metrics.conferencePacketsRelayed.load() - before, 12u);
  // A short record travels zero-filled.
  const Packet f = frameFrom(peers[2]);
  EXPECT_TRUE(feed(peers[2], &f, 40).empty());
  // The expected packet is the 40 bytes that were sent, followed by zeros up to kPacketSize.
  // Whatever the full frame held after byte 40 must not reach the receivers.
  Bytes shortOne(asBytes(f), asBytes(f) + 40);
  shortOne.resize(kPacketSize, 0);
  for (Peer* r : {&peers[0], &peers[1], &peers[3], &peers[4]}) EXPECT_EQ(r->conn->take(), std::vector<Bytes>{shortOne});

  EXPECT_TRUE(feed(peers[4], leavePacket(peers[4].id, n)).empty());
  for (Peer& p : peers) p.conn->take();
  // Peer 2 has sent frames before, so this shows that its route follows the change: peer 4 has
  // left and gets nothing more.
  expectFanOut(peers[2], frameFrom(peers[2]), {&peers[0], &peers[1], &peers[3]});
  // A receiver whose connection fails costs the others nothing.
  peers[1].conn->setGone();
  // Peer 1 is still a member but its connection fails. The sender hears no refusal, and the two
  // other receivers get their copy.
  expectFanOut(peers[2], frameFrom(peers[2]), {&peers[0], &peers[3]});

  struct Row {
    const char* name;
    Peer* from;
    int32_t src;
    uint32_t number;
  };
  const Row rows[] = {
      {"to another number", &peers[2], peers[2].id, n + 1},
      {"from one who left", &peers[4], peers[4].id, n},
      {"from one who was never in", &outsider, outsider.id, n},
      {"from another's id", &outsider, peers[2].id, n},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Packet bad = frameFrom(*row.from);
    setSrc(bad, row.src);
    // A frame carries the conference number in its destination field. The source and the number
    // are overwritten on a valid frame, so each row is wrong in nothing else, and each is refused
    // without a copy going out.
    setDest(bad, static_cast<int32_t>(row.number));
    const auto out = feed(*row.from, bad);
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CONF_FRAME, row.src);
    for (Peer& p : peers) EXPECT_TRUE(p.conn->take().empty());
  }
}

// A member leaves: the others are told; a call it had with a member ends
// with it; the last one left is told the end.
TEST_F(ConferenceStepTest, LeavingAndTheEndWithOneMember) {
  Peer alice, bob, carol, stranger;
  for (Peer* p : {&alice, &bob, &carol}) member(*p);
  // The call comes first, so alice and bob are founders and connected at the same time. The test
  // needs both ties to show which of them a leave ends.
  call(alice, bob);
  const Packet inv = invite(alice, carol, 0);
  const uint32_t n = readInvite(inv).conference;
  accept(carol, inv);
  for (Peer* p : {&alice, &bob}) p->conn->take();

  struct Refused {
    const char* name;
    Peer* from;
    int32_t src;
    uint32_t number;
  };
  // A refused leave must change nothing: carol's id sent over another connection does not take her
  // out, and she can still leave by herself below.
  for (const Refused& row : {Refused{"another number", &carol, carol.id, n + 1},
                             Refused{"another's id", &stranger, carol.id, n}, Refused{"never in", &stranger, 0, n}}) {
    SCOPED_TRACE(row.name);
    const auto out = feed(*row.from, leavePacket(row.src, row.number));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CONF_LEAVE, row.src);
  }

  gNow += 3;
  log.clear();
  EXPECT_TRUE(feed(carol, leavePacket(carol.id, n)).empty());
  EXPECT_EQ(log, "Conference 1: client 3 left\n");
  for (Peer* p : {&alice, &bob}) {
    const auto got = p->conn->take();
    ASSERT_EQ(got.size(), 1u);
    expectMembers(got[0], MembersEvent::kLeft, p->id, carol.id, {alice.id, bob.id}, "");
    // A member who leaves by its own request has no connection failure or revoked certificate to
    // report, so the reason told is kOther.
    EXPECT_EQ(membersIn(got[0]).departure, DepartureReason::kOther);
  }
  // Carol had no part in the call, so her leaving does not touch it and DATA between alice and bob
  // still passes.
  EXPECT_TRUE(feed(alice, makePacket(DATA, alice.id, bob.id)).empty());
  EXPECT_EQ(bob.conn->take().size(), 1u);

  // The clock was moved by 3 before carol left and moves by 2 now, which gives the 5 seconds in
  // the log.
  gNow += 2;
  log.clear();
  EXPECT_TRUE(feed(bob, leavePacket(bob.id, n)).empty());
  // The leave, the end of the call and the end of the conference are logged in that order. The
  // number of units between the two checked pieces is left open.
  EXPECT_EQ(log.rfind("Conference 1: client 2 left\nCall Duration between 1 and 2: ", 0), 0u) << log;
  EXPECT_NE(log.find(" units \nConference 1 ended after 5 seconds\n"), std::string::npos) << log;
  EXPECT_NE(lastTrace.find("Conference 1 ended after 5 seconds\n"), std::string::npos) << lastTrace;
  const auto got = alice.conn->take();
  // Alice is told of the leave first and then of the end, each time with a list that holds herself
  // alone.
  ASSERT_EQ(got.size(), 2u);
  expectMembers(got[0], MembersEvent::kLeft, alice.id, bob.id, {alice.id}, "");
  expectMembers(got[1], MembersEvent::kEnded, alice.id, alice.id, {alice.id}, "");
  // The call ended with the leave: no END_CALL, and no more DATA.
  EXPECT_TRUE(bob.conn->take().empty());
  const auto out = feed(alice, makePacket(DATA, alice.id, bob.id));
  ASSERT_EQ(out.size(), 1u);
  expectRefusal(out[0], DATA, alice.id);
  // Both registries must be clean: no conference is left, and alice is no longer recorded as
  // connected, which is why her DATA was refused.
  MutexLock hold(registryLock);
  EXPECT_EQ(conferences.active(), 0);
  EXPECT_EQ(calls.isConnected(alice.id), 0);
}

// A connection that ends leaves its conference (the reason told), fails
// the invitation it was to answer, and the answers to its own invitations
// go to nobody.
TEST_F(ConferenceStepTest, ADepartureLeavesTheConference) {
  Peer alice, bob, carol, dave, erin;
  for (Peer* p : {&alice, &bob, &carol, &dave, &erin}) member(*p);
  const Packet first = invite(alice, bob, 0);
  const uint32_t n = readInvite(first).conference;
  accept(bob, first);
  accept(carol, invite(alice, carol, n));
  invite(alice, dave, n);
  for (Peer* p : {&alice, &bob, &carol}) p->conn->take();

  // The reason has to be in the context before the servlet ends, because the members' packets and
  // the log line take it from there.
  carol.ctx.departure = DepartureReason::kCertificateRevoked;
  log.clear();
  ::testing::internal::CaptureStdout();
  endServlet(srv, carol.ctx);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Conference 1: client 3 left: its certificate was revoked\n");
  EXPECT_NE(trace.find("Conference 1: client 3 left: its certificate was revoked\n"), std::string::npos) << trace;
  for (Peer* p : {&alice, &bob}) {
    const auto got = p->conn->take();
    ASSERT_EQ(got.size(), 1u);
    expectMembers(got[0], MembersEvent::kLeft, p->id, carol.id, {alice.id, bob.id}, "");
    EXPECT_EQ(membersIn(got[0]).departure, DepartureReason::kCertificateRevoked);
  }

  ::testing::internal::CaptureStdout();
  // Dave never answered, so the end of his connection stands for the answer: alice, who invited
  // him, is told that he is unavailable.
  endServlet(srv, dave.ctx);
  ::testing::internal::GetCapturedStdout();
  auto got = alice.conn->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytesOf(inviteFailed(dave.id, alice.id, n, InviteFailure::kUnavailable)));

  const Packet toErin = invite(alice, erin, n);
  ::testing::internal::CaptureStdout();
  endServlet(srv, alice.ctx);
  ::testing::internal::GetCapturedStdout();
  got = bob.conn->take();
  // One packet alone: bob hears that alice left, but no end, because erin is still invited.
  ASSERT_EQ(got.size(), 1u);
  expectMembers(got[0], MembersEvent::kLeft, bob.id, alice.id, {bob.id}, "");
  EXPECT_EQ(membersIn(got[0]).departure, DepartureReason::kConnectionEnded);
  // bob is left with erin's invitation outstanding: the conference stands
  // until she answers, and her answer is told to nobody.
  EXPECT_TRUE(feed(erin, inviteAnswer(toErin, false, InviteFailure::kRefused)).empty());
  // Erin's decline removes the last invitation and ends the conference for bob. He gets no word of
  // the refusal, since the invitation was alice's and she is gone.
  got = bob.conn->take();
  ASSERT_EQ(got.size(), 1u);
  expectMembers(got[0], MembersEvent::kEnded, bob.id, bob.id, {bob.id}, "");
  for (Peer* p : {&alice, &erin}) EXPECT_TRUE(p->conn->take().empty());
}

// A CALL to or from a member, or one invited, is refused as one to a busy
// callee; the callee hears nothing.
TEST_F(ConferenceStepTest, CallsToAndFromConferencesAreRefused) {
  Peer alice, bob, carol, dave;
  for (Peer* p : {&alice, &bob, &carol, &dave}) member(*p);
  const Packet inv = invite(alice, bob, 0);  // alice a member, bob invited
  alice.conn->take();
  struct Row {
    const char* name;
    Peer* caller;
    Peer* callee;
  };
  const Row rows[] = {
      {"to a member", &carol, &alice},
      {"from a member", &alice, &carol},
      {"to an invitee", &carol, &bob},
      {"from an invitee", &bob, &carol},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    // Being a member or being invited blocks a call in both directions, so the rows cover each
    // state once as caller and once as callee.
    const auto out = feed(*row.caller, makePacket(CALL, row.caller->id, row.callee->id));
    ASSERT_EQ(out.size(), 1u);
    expectRefusal(out[0], CALL, row.caller->id);
    EXPECT_EQ(log, "client or ssl or cert is 0\n");
    for (Peer* p : {&alice, &bob, &carol, &dave}) EXPECT_TRUE(p->conn->take().empty());
  }
  // Declined, the conference of alice alone ends, and both are free.
  EXPECT_TRUE(feed(bob, inviteAnswer(inv, false, InviteFailure::kRefused)).empty());
  alice.conn->take();
  // The same pairings that were refused above now go through, or nearly so: a call reaches alice,
  // and bob can place one, which shows that neither is still held as busy.
  EXPECT_TRUE(feed(carol, makePacket(CALL, carol.id, alice.id)).empty());
  EXPECT_EQ(alice.conn->take().size(), 1u);
  EXPECT_TRUE(feed(bob, makePacket(CALL, bob.id, dave.id)).empty());
  EXPECT_EQ(dave.conn->take().size(), 1u);
}

// ORVEX_MAX_CONFERENCE counts members and invitations outstanding
// together; a declined invitation gives its place back.
TEST_F(ConferenceStepTest, TheLimitCountsMembersAndInvitations) {
  for (const int limit : {2, 3, 16}) {
    SCOPED_TRACE(limit);
    // The limit must be in place before the first invitation, because it is checked when a place
    // is asked for.
    srv.maxConference = limit;
    // The limit is filled by the founder and limit - 1 invitees, and two more peers come too late.
    // With limit 3, peers 1 and 2 are invited, peer 3 is the first to be refused and peer 4 the
    // second.
    std::vector<Peer> peers(static_cast<std::size_t>(limit) + 2);
    for (Peer& p : peers) member(p);
    Peer& founder = peers[0];
    std::vector<Packet> invitations{invite(founder, peers[1], 0)};
    const uint32_t n = readInvite(invitations[0]).conference;
    for (int i = 2; i < limit; ++i) invitations.push_back(invite(founder, peers[static_cast<std::size_t>(i)], n));
    // Half of them join; the room is taken all the same.
    for (std::size_t i = 0; i < invitations.size(); i += 2) accept(peers[i + 1], invitations[i]);
    for (Peer& p : peers) p.conn->take();
    Peer& late = peers[static_cast<std::size_t>(limit)];
    // With limit 16 there are 15 invitations, of which 8 are accepted: 9 members and 7 outstanding
    // make 16, so this request finds no room.
    auto out = feed(founder, inviteRequest(founder.id, late.id, n));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], bytesOf(inviteFailed(late.id, founder.id, n, InviteFailure::kFull)));
    EXPECT_TRUE(late.conn->take().empty());
    // With limit 2 the one invitation has already been accepted, so there is none left to decline.
    if (invitations.size() >= 2) {
      // The invitations at even places were accepted, so number 1, sent to peer 2, is still open.
      // Its decline frees exactly one place, which late takes, and the next request is refused as
      // full again.
      EXPECT_TRUE(feed(peers[2], inviteAnswer(invitations[1], false, InviteFailure::kRefused)).empty());
      founder.conn->take();
      EXPECT_EQ(readInvite(invite(founder, late, n)).conference, n);
      out = feed(founder, inviteRequest(founder.id, peers.back().id, n));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(readInvite(asPacket(out[0])).why, InviteFailure::kFull);
    }
    ::testing::internal::CaptureStdout();
    // Ending each connection empties the conference, invitations included, so the next limit
    // starts with none; the count of 0 below checks this.
    for (Peer& p : peers) endServlet(srv, p.ctx);
    ::testing::internal::GetCapturedStdout();
    MutexLock hold(registryLock);
    EXPECT_EQ(conferences.active(), 0);
  }
}

}  // namespace
}  // namespace orvex::testing
