/*
 * Builds and reads the packets of a conference: feature bits, invitations and their answers,
 * membership notices, and the link, frame and leave packets. Builders start from makePacket, or
 * for an answer from the invitation itself, and fill in fixed payload offsets; readers take the
 * same offsets back. The membership reader checks ranges before it trusts a count or an enum byte
 * and gives nullopt for a malformed packet, while the invitation reader accepts whatever it is
 * given and leaves the type to its caller. Nothing here keeps state between calls.
 */
#include "protocol/conference_wire.h"

#include <algorithm>
#include <cstring>

#include "protocol/user_names.h"

namespace orvex {

namespace {

void putNumber(Packet& p, uint32_t conference) {
  storeBe32(p.payload + kConfNumberOffset, static_cast<int32_t>(conference));
}

void putIdentity(Packet& p, const ConferenceIdentity& identity) {
  std::memcpy(p.payload + kConfIdentityOffset, identity.data(), identity.size());
}

ConferenceIdentity readIdentity(const Packet& p) {
  ConferenceIdentity identity{};
  std::memcpy(identity.data(), p.payload + kConfIdentityOffset, identity.size());
  return identity;
}

// A byte above 5 reads as kUnavailable, so a reason this program does not know never becomes an
// enum value without a name.
InviteFailure readFailure(uint8_t b) {
  if (b > static_cast<uint8_t>(InviteFailure::kUnavailable)) return InviteFailure::kUnavailable;
  return static_cast<InviteFailure>(b);
}

Packet carrying(uint8_t type, int32_t src, int32_t dest, const uint8_t* bytes, std::size_t n) {
  Packet p = makePacket(type, src, dest);
  // An n above kPayloadSize is cut, not refused, and the length field gets the cut value, so it
  // matches the bytes copied. With n 0, bytes is not read.
  n = std::min(n, kPayloadSize);
  if (n > 0) std::memcpy(p.payload, bytes, n);
  setLength(p, static_cast<uint16_t>(n));
  return p;
}

// The room for a member's name: the length byte and the bytes after it.
constexpr std::size_t kMembersNameRoom = kPayloadSize - kMembersNameOffset - 1;

}  // namespace

const char* inviteFailureText(InviteFailure why) {
  switch (why) {
    case InviteFailure::kNone:
      return "no reason given";
    case InviteFailure::kBusy:
      return "busy";
    case InviteFailure::kFull:
      return "the conference is full";
    case InviteFailure::kRefused:
      return "refused";
    case InviteFailure::kNoConferences:
      return "cannot join conferences";
    case InviteFailure::kUnavailable:
      return "not available";
  }
  // Reached only by a value outside the enum. Without a default in the switch, a compiler that
  // warns of unhandled enumerators can point here when a reason is added.
  return "not available";
}

Packet featuresRequest(int32_t clientId, int32_t serverId, uint32_t bits) {
  Packet p = makePacket(FEATURES, clientId, serverId);
  storeBe32(p.payload, static_cast<int32_t>(bits));
  return p;
}

Packet featuresReply(int32_t serverId, int32_t dest, uint32_t bits) {
  Packet p = makePacket(FEATURES, serverId, dest, 1);
  storeBe32(p.payload, static_cast<int32_t>(bits));
  return p;
}

std::optional<uint32_t> readFeaturesReply(const Packet& p) {
  // The status test alone turns away both a refusal (0) and an echo (10).
  if (p.type != FEATURES || p.status != 1 || p.more != 0) return std::nullopt;
  return static_cast<uint32_t>(loadBe32(p.payload));
}

Packet inviteRequest(int32_t inviter, int32_t invitee, uint32_t conference) {
  Packet p = makePacket(CONF_INVITE, inviter, invitee);
  putNumber(p, conference);
  return p;
}

Packet invitation(int32_t inviter, int32_t invitee, uint32_t conference, const ConferenceIdentity& identity,
                  const std::string& inviterCertName) {
  Packet p = makePacket(CONF_INVITE, inviter, invitee, 1);
  putNumber(p, conference);
  putIdentity(p, identity);
  if (!inviterCertName.empty()) putCallerName(p, inviterCertName);
  return p;
}

Packet inviteAnswer(const Packet& inv, bool joins, InviteFailure why) {
  // The copy keeps the invitation's type, conference number and identity in the answer; only the
  // status, the addresses, the name and the reason change.
  Packet p = inv;
  p.status = joins ? 1 : 0;
  setSrc(p, getDest(inv));
  // Read from inv, not from p: p's src is already the invitee here, and the answer would be
  // addressed to its own sender.
  setDest(p, getSrc(inv));
  clearCallerName(p);
  // A joining answer carries reason 0 whatever why holds.
  p.payload[kConfReasonOffset] = joins ? 0 : static_cast<uint8_t>(why);
  return p;
}

Packet inviteFailed(int32_t invitee, int32_t inviter, uint32_t conference, InviteFailure why) {
  Packet p = makePacket(CONF_INVITE, invitee, inviter, 0);
  putNumber(p, conference);
  p.payload[kConfReasonOffset] = static_cast<uint8_t>(why);
  return p;
}

Invite readInvite(const Packet& p) {
  Invite in;
  in.from = getSrc(p);
  in.to = getDest(p);
  in.conference = conferenceNumber(p);
  in.identity = readIdentity(p);
  // Also true for the server's invitation (b), which has status 1, so it means "joins" only in an
  // answer (c).
  in.accepted = p.status == 1;
  in.why = readFailure(p.payload[kConfReasonOffset]);
  std::string listed;
  if (readCallerName(p, listed)) in.inviterName = listed;
  return in;
}

Packet membersPacket(int32_t serverId, int32_t dest, const Members& m) {
  Packet p = makePacket(CONF_MEMBERS, serverId, dest, 1);
  putNumber(p, m.conference);
  putIdentity(p, m.identity);
  p.payload[kMembersEventOffset] = static_cast<uint8_t>(m.event);
  p.payload[kMembersDepartureOffset] = static_cast<uint8_t>(m.departure);
  storeBe32(p.payload + kMembersSubjectOffset, m.subject);
  // Members past the sixteenth are left out, and the count is written from n so that it agrees
  // with the list. Sixteen ids end at 32 + 4 * 16 = 96, short of the name at 128.
  const std::size_t n = std::min<std::size_t>(m.members.size(), kMaxConferenceMembers);
  p.payload[kMembersCountOffset] = static_cast<uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) storeBe32(p.payload + kMembersListOffset + 4 * i, m.members[i]);
  // The length must fit its single byte, hence 255; a longer name is cut there, counted in bytes.
  const std::size_t nameBytes = std::min(m.subjectName.size(), std::min<std::size_t>(kMembersNameRoom, 255));
  p.payload[kMembersNameOffset] = static_cast<uint8_t>(nameBytes);
  std::memcpy(p.payload + kMembersNameOffset + 1, m.subjectName.data(), nameBytes);
  return p;
}

std::optional<Members> readMembers(const Packet& p) {
  if (p.type != CONF_MEMBERS || p.status != 1 || p.more != 0) return std::nullopt;
  Members m;
  m.conference = conferenceNumber(p);
  m.identity = readIdentity(p);
  const uint8_t event = p.payload[kMembersEventOffset];
  // Tested before the cast, so m.event only ever holds a named event. A zeroed payload fails here,
  // since the events start at 1.
  if (event < static_cast<uint8_t>(MembersEvent::kCreated) || event > static_cast<uint8_t>(MembersEvent::kEnded)) {
    return std::nullopt;
  }
  m.event = static_cast<MembersEvent>(event);
  // Unlike an unknown event, an unknown departure byte does not reject the packet: it reads as
  // kOther and the membership still gets through.
  m.departure = departureOf(p.payload[kMembersDepartureOffset]);
  m.subject = loadBe32(p.payload + kMembersSubjectOffset);
  const std::size_t n = p.payload[kMembersCountOffset];
  // The count is bounded before the loop uses it: a count byte of 255 would take the reads to 32 +
  // 4 * 255 = 1052, past the end of the payload.
  if (n == 0 || n > static_cast<std::size_t>(kMaxConferenceMembers) || m.subject == 0) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t id = loadBe32(p.payload + kMembersListOffset + 4 * i);
    // The search runs over the ids taken so far, at most fifteen. The subject is not required to
    // be among them.
    if (id == 0 || std::find(m.members.begin(), m.members.end(), id) != m.members.end()) return std::nullopt;
    m.members.push_back(id);
  }
  const std::size_t nameBytes = std::min<std::size_t>(p.payload[kMembersNameOffset], kMembersNameRoom);
  m.subjectName.assign(reinterpret_cast<const char*>(p.payload + kMembersNameOffset + 1), nameBytes);
  return m;
}

Packet linkPacket(int32_t src, int32_t dest, const uint8_t* bytes, std::size_t n) {
  return carrying(CONF_LINK, src, dest, bytes, n);
}

Packet framePacket(int32_t src, uint32_t conference, const uint8_t* bytes, std::size_t n) {
  return carrying(CONF_FRAME, src, static_cast<int32_t>(conference), bytes, n);
}

Packet leavePacket(int32_t src, uint32_t conference) {
  return makePacket(CONF_LEAVE, src, static_cast<int32_t>(conference));
}

uint32_t conferenceNumber(const Packet& p) {
  // These two types carry the number in dest, where framePacket and leavePacket put it. In a
  // frame, payload bytes 0..3 belong to the sealed line and would give a false number.
  if (p.type == CONF_FRAME || p.type == CONF_LEAVE) return static_cast<uint32_t>(getDest(p));
  return static_cast<uint32_t>(loadBe32(p.payload + kConfNumberOffset));
}

}  // namespace orvex
