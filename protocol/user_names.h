// Names in the user list: a client that wants them marks its USER_LIST
// request; the server then follows the id packet of its reply with packets
// that map each listed id to the common name of that client's certificate.
//
// Each name packet is a USER_LIST packet of the same reply (status 1, `more`
// 1 on all but the last) whose payload starts with a zero id, so a reader
// that takes ids up to the first zero takes none from it, then the marker,
// then entries: id (4 bytes, big-endian, never 0), length (1 byte, at most
// kMaxNameBytes), the name's bytes. Entries end at a zero id or when fewer
// than 5 bytes are left; an entry never spans two packets. A server that
// knows nothing of names ignores the marker, and the client shows bare ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/packet.h"

namespace orvex {

// kNamesMarker: the 8 bytes at the start of a marked request's payload and
// after the zero id of a name packet.
inline constexpr char kNamesMarker[8] = {'O', 'V', 'N', 'A', 'M', 'E', 'S', '1'};
inline constexpr std::size_t kMaxNameBytes = 64;

// markNamesRequest / asksForNames: the marker in a USER_LIST request.
void markNamesRequest(Packet& request);
bool asksForNames(const Packet& request);

// namePackets: the name packets for names (id, full certificate name, each
// listed in its listedForm), src = serverId and dest = requester, `more`
// set on all but the last. At least one packet, empty when names is.
std::vector<Packet> namePackets(const std::vector<std::pair<int32_t, std::string>>& names, int32_t serverId,
                                int32_t requester);

// readNamePacket: adds the entries of a name packet to names; false (and
// nothing added) when p is not a name packet. An entry longer than
// kMaxNameBytes gives its id no name.
bool readNamePacket(const Packet& p, std::map<int32_t, std::string>& names);

// --- Long names. A certificate name of more than kMaxNameBytes bytes is
// never cut silently: it is listed as a prefix of at most kLongNamePrefix
// bytes (never ending inside a UTF-8 character), "\u2026#" and the first
// kLongNameDigestHex hex digits of the SHA-256 of the whole name. So the
// listed form fits where a name always fitted, a client that knows the form
// compares the whole certificate name with it, and one that does not
// compares it with the listed text and refuses the call (never accepts it).
inline constexpr std::size_t kLongNamePrefix = 36;
inline constexpr std::size_t kLongNameDigestHex = 24;

// listedForm: fullName as a list shows it: itself when it fits
// kMaxNameBytes, else the long-name form.
std::string listedForm(const std::string& fullName);

// isLongNameForm: listed is the long-name form of some longer name.
bool isLongNameForm(const std::string& listed);

// listedNameMatches: certName (a certificate's whole common name) is the
// name that listed gives: equal to it, or, for the long-name form, a name
// longer than kMaxNameBytes with that prefix and that digest (a short name
// never matches the long-name form).
bool listedNameMatches(const std::string& listed, const std::string& certName);

// --- The caller's name in a CALL_REQUEST. The server adds the listed form
// of the caller's certificate name to the question it sends a callee, at
// kCallerNameOffset (kNamesMarker, a length byte, the name), beyond the
// call offers, so the callee can check the caller's certificate inside the
// channel even when its own user list is older than the caller's login.
inline constexpr std::size_t kCallerNameOffset = 64;

// putCallerName: writes listedForm(fullName) into p's payload.
void putCallerName(Packet& p, const std::string& fullName);

// readCallerName: the listed caller's name of p; false when p carries none.
bool readCallerName(const Packet& p, std::string& listed);

// clearCallerName: removes it (the callee's answer need not carry it back).
void clearCallerName(Packet& p);

}  // namespace orvex
