// The departure notice: the marker and reason in an END_CALL's payload.
#include "protocol/departure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "protocol/conference_wire.h"

namespace orvex {
namespace {

Packet endCall() { return makePacket(END_CALL, 3, 4); }

TEST(DepartureTest, MarkedNoticeReadsBackItsReason) {
  for (const DepartureReason reason :
       {DepartureReason::kConnectionEnded, DepartureReason::kCertificateRevoked, DepartureReason::kRelayFault,
        DepartureReason::kNodeGone, DepartureReason::kStalled}) {
    SCOPED_TRACE(static_cast<int>(reason));
    Packet p = endCall();
    markDeparture(p, reason);
    // The marker, then the reason byte; nothing else of the packet changes.
    EXPECT_EQ(std::memcmp(p.payload, "OVGONE01", 8), 0);
    EXPECT_EQ(p.payload[8], static_cast<uint8_t>(reason));
    Packet rest = p;
    // Nine bytes are the eight of the marker plus the reason; with them cleared, the whole packet
    // must equal one that was never marked, header fields included.
    std::memset(rest.payload, 0, 9);
    const Packet plain = endCall();
    EXPECT_EQ(std::memcmp(&rest, &plain, sizeof rest), 0);
    // kOther is not among the reasons looped over, so a reader that returned true without storing
    // a reason would fail the comparison.
    DepartureReason got = DepartureReason::kOther;
    ASSERT_TRUE(readDeparture(p, got));
    EXPECT_EQ(got, reason);
  }
}

TEST(DepartureTest, OnlyAMarkedEndCallIsANotice) {
  struct Row {
    const char* name;
    Packet packet;
    bool notice;
    DepartureReason reason;
  };
  Packet hangUp = endCall();  // a client's own: zero payload
  Packet otherType = endCall();
  markDeparture(otherType, DepartureReason::kConnectionEnded);
  // The type is changed after marking, so the payload is a valid notice and only the type can
  // disqualify it.
  otherType.type = DATA;
  Packet cutMarker = endCall();
  std::memcpy(cutMarker.payload, "OVGONE0", 7);
  // Byte 7 stays 0 where the marker's last character belongs; a nonzero reason is still put in
  // byte 8, so the cut marker alone has to reject this packet.
  cutMarker.payload[8] = 1;
  Packet newerReason = endCall();
  markDeparture(newerReason, DepartureReason::kConnectionEnded);
  newerReason.payload[8] = 77;
  Packet noReason = endCall();
  // Eight bytes are copied without the terminator; byte 8 is still 0 from the zero payload, which
  // makes a notice with an unknown reason rather than no notice.
  std::memcpy(noReason.payload, "OVGONE01", 8);
  const Row rows[] = {
      {"a hang-up", hangUp, false, DepartureReason::kCertificateRevoked},
      {"the marker in DATA", otherType, false, DepartureReason::kCertificateRevoked},
      {"seven bytes of the marker", cutMarker, false, DepartureReason::kCertificateRevoked},
      {"a reason of a newer server", newerReason, true, DepartureReason::kOther},
      {"reason byte 0", noReason, true, DepartureReason::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Untouched when the packet is no notice.
    DepartureReason got = DepartureReason::kCertificateRevoked;
    EXPECT_EQ(readDeparture(row.packet, got), row.notice);
    EXPECT_EQ(got, row.reason);
  }
}

// kOther is left out because it is the fallback for unknown bytes. A reason added to the enum must
// be added here too, or the byte sweep below would expect kOther for it.
constexpr DepartureReason kKnown[] = {DepartureReason::kConnectionEnded, DepartureReason::kCertificateRevoked,
                                      DepartureReason::kRelayFault, DepartureReason::kNodeGone,
                                      DepartureReason::kStalled};

TEST(DepartureTest, EveryReasonHasATextOfItsOwn) {
  // The set starts with the fallback's text, so insert reports false for a reason that shares its
  // wording with kOther or with an earlier reason.
  std::set<std::string> texts{departureText(DepartureReason::kOther)};
  for (const DepartureReason reason : kKnown) {
    EXPECT_TRUE(texts.insert(departureText(reason)).second) << static_cast<int>(reason);
  }
}

// A member's departure in a conference's member list carries the same
// reasons as a call's notice, and a byte this program does not know is
// read as kOther, not as some other reason.
TEST(DepartureTest, AConferenceLeaveCarriesEveryReasonAndUnknownBytesReadAsOther) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    Members m;
    m.conference = 3;
    m.event = MembersEvent::kLeft;
    m.subject = 4;
    m.members = {1, 2};
    Packet p = membersPacket(100, 1, m);
    // The byte is written over the encoded packet, so values that have no named reason reach the
    // reader too.
    p.payload[kMembersDepartureOffset] = static_cast<uint8_t>(byte);
    const auto read = readMembers(p);
    ASSERT_TRUE(read);
    const bool known =
        std::find(std::begin(kKnown), std::end(kKnown), static_cast<DepartureReason>(byte)) != std::end(kKnown);
    EXPECT_EQ(read->departure, known ? static_cast<DepartureReason>(byte) : DepartureReason::kOther);
    EXPECT_EQ(departureOf(static_cast<uint8_t>(byte)), read->departure);
  }
}

}  // namespace
}  // namespace orvex
