// The conference types of the packet step (protocol/conference_wire.h has
// their layouts): FEATURES, the invitations and their answers, CONF_LINK,
// the CONF_FRAME fan-out and CONF_LEAVE, and what a departing connection
// leaves behind in the conference registry.
//
// Each handler takes the registry lock once, collects there what it will
// write to other connections, and writes after releasing it. What the
// server says of a conference's life (its start, each join and leave, its
// end and how long it lasted) goes where call durations go: standard output
// (with or without packet traces) and the log, with every name gated
// (protocol/foreign_text.h):
//
//   Conference 3 started by client 1 (alice)
//   Conference 3 started by client 1 (alice) with client 2 (bob), from their call
//   Conference 3: client 4 (carol) joined
//   Conference 3: client 4 left
//   Conference 3: client 4 left: its connection to the server ended
//   Conference 3 ended after 42 seconds
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/departure.h"
#include "protocol/thread_annotations.h"
#include "server/relay/packet_step.h"

namespace orvex::step {

// handleFeatures: a registered sender's bits are kept with its
// registration; the reply names the server's.
void handleFeatures(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// handleInvite: CONF_INVITE from a sender with an invitation outstanding is
// its answer (c), refused unless it names that invitation's conference and
// inviter; from any other sender it is an invitation (a), refused when it
// names no conference of the sender's (0: a new one, when the sender is in
// none) or has status 1 (an answer to no invitation).
void handleInvite(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// handleLink: relayed as received between two members of one conference.
void handleLink(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// handleFrame: the record as received to every other member of the
// sender's conference.
void handleFrame(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// handleLeave: the sender leaves its conference; a call with another member
// ends with it.
void handleLeave(Step& st) ORVEX_EXCLUDES(st.srv.registryLock);

// takeFrameRoute: for CONF_FRAME on the route the last fan-out checked,
// when neither registry has changed since: st.sender is set and the
// fan-out needs no lock.
bool takeFrameRoute(Step& st);

// inConference: id is a member of a conference or has an invitation
// outstanding; a CALL to or from it is refused as to a busy callee.
bool inConference(const ServerContext& srv, int64_t id) ORVEX_REQUIRES(srv.registryLock);

// departConferences: for gone, a client whose registration has just ended:
// it leaves its conference (the others get kLeft with why), an invitation
// it was to answer fails as kUnavailable to its inviter, and the answers to
// the invitations it made are told to nobody. The packets to write are
// added to outgoing, the lines for standard output and the log to lines.
void departConferences(const ServerContext& srv, int32_t gone, DepartureReason why, std::vector<Outgoing>& outgoing,
                       std::string& lines) ORVEX_REQUIRES(srv.registryLock);

}  // namespace orvex::step
