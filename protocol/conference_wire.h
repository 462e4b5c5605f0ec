// Conferences on the wire: three to sixteen members in one call. The server
// keeps who is in which conference and relays; every line and every key is
// end to end between the clients (client/conference/). One-to-one calls are
// unchanged: a conference that grows out of a call keeps that call's record
// and its channel on DATA between the two founding ends.
//
// All ids are big-endian (storeBe32/loadBe32), as in src and dest. Every
// byte not named below is 0. "Refusal" is the server's usual negative reply
// (the received packet, status 0, src = server id, dest = the sender, zero
// payload), sent when src does not name a client registered on the sender's
// connection.
//
// FEATURES (10): what a client and the server can do, asked once after
// registration.
//   Request, client to server: status 0, src = client id, dest = server id,
//   payload 0..3 = the client's feature bits (kFeatureConferences).
//   Reply: status 1, src = server id, dest = the client, payload 0..3 = the
//   server's feature bits. The server remembers the client's bits with its
//   registration. A server that knows nothing of the type echoes it as a
//   text record: its bytes are 10, 10, 10, so `more` is 10, never 0.
//
// CONF_INVITE (11): an invitation.
//   (a) Member to server: src = inviter, dest = invitee, payload 0..3 = the
//       conference number, or 0 to make one: of the inviter alone, or, when
//       the inviter is in a call the server has recorded, of the inviter and
//       the other end of that call. A new conference's members get its
//       CONF_MEMBERS kCreated (and kPresent) before the invitation leaves.
//   (b) Server to invitee: status 1, src = inviter, dest = invitee, payload
//       0..3 = the conference number, 4..19 = the conference's identity (16
//       random bytes made by the server with the conference), 64.. = the
//       inviter's listed name as a CALL_REQUEST carries the caller's
//       (putCallerName, protocol/user_names.h).
//   (c) Invitee's answer, to the server: (b) with src and dest exchanged,
//       status 1 (joins) or 0 (declines, payload 20 = kBusy or kRefused).
//   (d) Server to inviter, when an invitation does not succeed: status 0,
//       src = the invitee, dest = the inviter, payload 0..3 = the conference
//       number, 20 = the reason (InviteFailure). A refusal (src = server id)
//       means the invitation was never made.
//
// CONF_MEMBERS (12): the server's word on membership, to one member.
//   status 1, src = server id, dest = the member, payload 0..3 = conference
//   number, 4..19 = identity, 20 = the event (MembersEvent), 21 = for
//   kLeft the departure (protocol/departure.h), 24..27 = the member the
//   event is about (the subject), 28 = the number of members n (1..16),
//   32..32+4n = the members' ids in the order they joined (the addressee
//   among them), 128 = the length of the subject's listed name
//   (protocol/user_names.h; 0: none), 129.. = that name.
//   This is advisory: a client shows and keys a member only once its own
//   channel with that member is verified.
//
// CONF_LINK (13): one payload of the authenticated channel between two
//   members (as DATA carries it in a call): src, dest = the members, length
//   = its bytes. Relayed unchanged when both are members of one conference;
//   otherwise refused. Between the two founding ends of a conference that
//   grew out of a call, the channel stays on DATA.
//
// CONF_FRAME (14): one line sealed under its sender's key
//   (client/conference/sender_keys.h): src = the sender, dest = the
//   conference number, length = the frame's bytes. The server writes the
//   same 1024 bytes to every other member: one upload per line. Refused
//   when src is not a member of conference dest.
//
// CONF_LEAVE (15): a member leaves: src = the member, dest = the conference
//   number. No reply; the others get kLeft. A conference left with one
//   member and no invitation outstanding ends: that member gets kEnded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/departure.h"
#include "protocol/packet.h"

namespace orvex {

constexpr uint8_t FEATURES = 10;
constexpr uint8_t CONF_INVITE = 11;
constexpr uint8_t CONF_MEMBERS = 12;
constexpr uint8_t CONF_LINK = 13;
constexpr uint8_t CONF_FRAME = 14;
constexpr uint8_t CONF_LEAVE = 15;

constexpr uint32_t kFeatureConferences = 1u << 0;

// The most members one conference may have (ORVEX_MAX_CONFERENCE lowers it).
constexpr int kMaxConferenceMembers = 16;
constexpr std::size_t kConferenceIdentityBytes = 16;
using ConferenceIdentity = std::array<uint8_t, kConferenceIdentityBytes>;

// Payload offsets.
constexpr std::size_t kConfNumberOffset = 0;
constexpr std::size_t kConfIdentityOffset = 4;
constexpr std::size_t kConfReasonOffset = 20;    // CONF_INVITE (c), (d)
constexpr std::size_t kInviterNameOffset = 64;   // CONF_INVITE (b)
constexpr std::size_t kMembersEventOffset = 20;  // CONF_MEMBERS
constexpr std::size_t kMembersDepartureOffset = 21;
constexpr std::size_t kMembersSubjectOffset = 24;
constexpr std::size_t kMembersCountOffset = 28;
constexpr std::size_t kMembersListOffset = 32;
constexpr std::size_t kMembersNameOffset = 128;

enum class InviteFailure : uint8_t {
  kNone = 0,
  kBusy = 1,           // in a call or another conference
  kFull = 2,           // the conference has its most members
  kRefused = 3,        // the invitee declined
  kNoConferences = 4,  // the invitee's client cannot join conferences
  kUnavailable = 5,    // no such client, or it has gone
};

enum class MembersEvent : uint8_t {
  kCreated = 1,  // the conference was made; the subject is the addressee
  kPresent = 2,  // the subject was a member before the addressee's join
  kJoined = 3,   // the subject has joined
  kLeft = 4,     // the subject has left (payload 21: why)
  kEnded = 5,    // the conference has ended; the subject is the addressee
};

// inviteFailureText: the reason as the inviter's screen gives it.
const char* inviteFailureText(InviteFailure why);

// featuresRequest / featuresReply: FEATURES as above.
Packet featuresRequest(int32_t clientId, int32_t serverId, uint32_t bits);
Packet featuresReply(int32_t serverId, int32_t dest, uint32_t bits);
// readFeaturesReply: the server's bits from a reply; nullopt for a refusal,
// an older server's echo or any other packet.
std::optional<uint32_t> readFeaturesReply(const Packet& p);

// inviteRequest: (a).
Packet inviteRequest(int32_t inviter, int32_t invitee, uint32_t conference);
// invitation: (b); inviterCertName is the inviter's whole certificate name
// (empty: none), of which the packet carries the listed form.
Packet invitation(int32_t inviter, int32_t invitee, uint32_t conference, const ConferenceIdentity& identity,
                  const std::string& inviterCertName);
// inviteAnswer: (c) to the invitation p.
Packet inviteAnswer(const Packet& invitation, bool joins, InviteFailure why);
// inviteFailed: (d).
Packet inviteFailed(int32_t invitee, int32_t inviter, uint32_t conference, InviteFailure why);

// Invite: an invitation packet as read, whichever of (a) to (d) it is.
struct Invite {
  int32_t from = 0;
  int32_t to = 0;
  uint32_t conference = 0;
  ConferenceIdentity identity{};
  std::string inviterName;                   // (b): the listed form as sent, not yet made printable
  bool accepted = false;                     // the status byte
  InviteFailure why = InviteFailure::kNone;  // kOther values read as kUnavailable
};
Invite readInvite(const Packet& p);

// Members: a CONF_MEMBERS packet as read.
struct Members {
  uint32_t conference = 0;
  ConferenceIdentity identity{};
  MembersEvent event = MembersEvent::kCreated;
  DepartureReason departure = DepartureReason::kOther;
  int32_t subject = 0;
  std::vector<int32_t> members;  // in join order
  std::string subjectName;       // the listed form, as sent; not yet made printable
};
Packet membersPacket(int32_t serverId, int32_t dest, const Members& m);
// readMembers: nullopt for a packet that is no well-formed CONF_MEMBERS
// (another type, status 0, an unknown event, a count of 0 or above
// kMaxConferenceMembers, an id 0 or a repeated id among the members).
std::optional<Members> readMembers(const Packet& p);

// linkPacket / framePacket / leavePacket: CONF_LINK, CONF_FRAME, CONF_LEAVE
// from src; bytes (1 to kPayloadSize of them) at the start of the payload.
Packet linkPacket(int32_t src, int32_t dest, const uint8_t* bytes, std::size_t n);
Packet framePacket(int32_t src, uint32_t conference, const uint8_t* bytes, std::size_t n);
Packet leavePacket(int32_t src, uint32_t conference);

// conferenceNumber: payload 0..3 of an invitation or CONF_MEMBERS packet;
// dest of a CONF_FRAME or CONF_LEAVE.
uint32_t conferenceNumber(const Packet& p);

}  // namespace orvex
