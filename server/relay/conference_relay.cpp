// The conference relays of conference_step.h: CONF_LINK to one member, and
// the CONF_FRAME fan-out, the hot path of a conference: one record read,
// one write per other member, and on a route that stands neither the lock
// nor an allocation.
#include <array>
#include <memory>
#include <utility>

#include "protocol/conference_wire.h"
#include "protocol/text_format.h"
#include "server/relay/conference_step.h"

namespace orvex::step {

namespace {

// frameVersions: the versions of the registries a fan-out depends on, read
// without the lock; they are atomics that change only under it.
std::pair<uint64_t, uint64_t> frameVersions(const ServerContext& srv) ORVEX_NO_THREAD_SAFETY_ANALYSIS {
  return {srv.clientList->version(), srv.conferenceList->version()};
}

using Receivers = std::array<std::shared_ptr<RecordWriter>, kMaxConferenceMembers - 1>;

// receiversOnRoute: the connections the route holds that are still open.
std::size_t receiversOnRoute(const FrameRoute& route, Receivers& to) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < route.receivers; ++i) {
    if (std::shared_ptr<RecordWriter> conn = route.conns[i].lock()) to[n++] = std::move(conn);
  }
  return n;
}

// receiversOf: the connections of the other members of the sender's
// conference, when the frame names it; false when it does not. The route
// is set for the frames that follow.
bool receiversOf(Step& st, Receivers& to, std::size_t& n) ORVEX_REQUIRES(st.srv.registryLock) {
  const ConferenceList& confs = *st.srv.conferenceList;
  const uint32_t number = confs.conferenceOf(st.sender);
  FrameRoute& route = st.ctx.frameRoute;
  route.sender = 0;
  if (number == 0 || number != conferenceNumber(st.work)) return false;
  const ConferenceList::Conference& c = *confs.find(number);
  n = 0;
  for (const int32_t m : c.members) {
    if (m == st.sender) continue;
    std::shared_ptr<RecordWriter> conn = st.srv.clientList->getClientStream(m);
    if (conn && n < to.size()) to[n++] = std::move(conn);
  }
  // The sender's own check was made under an earlier hold of the lock:
  // made again here, it stands with the members for the next frame while
  // neither registry changes.
  if (registeredSender(st) != st.sender) return true;
  route.clientsVersion = st.srv.clientList->version();
  route.conferencesVersion = confs.version();
  route.srcField = rawSrc(st.work);
  route.destField = rawDest(st.work);
  route.sender = st.sender;
  route.receivers = n;
  for (std::size_t i = 0; i < route.conns.size(); ++i) {
    route.conns[i] = i < n ? to[i] : std::weak_ptr<RecordWriter>();
  }
  return true;
}

}  // namespace

bool takeFrameRoute(Step& st) {
  const FrameRoute& r = st.ctx.frameRoute;
  if (st.work.type != CONF_FRAME || r.sender == 0) return false;
  if (rawSrc(st.work) != r.srcField || rawDest(st.work) != r.destField) return false;
  if (frameVersions(st.srv) != std::make_pair(r.clientsVersion, r.conferencesVersion)) return false;
  st.sender = r.sender;
  st.frameRouted = true;
  return true;
}

void handleFrame(Step& st) {
  Receivers to;
  std::size_t n = 0;
  bool member = false;
  if (st.frameRouted) {
    n = receiversOnRoute(st.ctx.frameRoute, to);
    member = true;
  } else if (st.sender != 0) {
    MutexLock lock(st.srv.registryLock);
    member = receiversOf(st, to, n);
  }
  if (!member) {
    refuse(st);
    return;
  }
  st.sendReply = false;
  if (st.srv.tracePackets) {
    appendf(st.out, "\nFrame to %zu members:", n);
    dumpRead(st);
    appendf(st.out, "\n");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (to[i]->writeRecordWithin(st.readBuf, sizeof st.readBuf, st.ctx.othersWriteMs) > 0) {
      ++st.srv.metrics->conferencePacketsRelayed;
    }
  }
}

void handleLink(Step& st) {
  Addressee to;
  {
    MutexLock lock(st.srv.registryLock);
    to = findAddressee(st, Need::kConnection);
    const ConferenceList& confs = *st.srv.conferenceList;
    const uint32_t number = confs.conferenceOf(st.sender);
    if (to.conn && (number == 0 || to.id == st.sender || confs.conferenceOf(static_cast<int32_t>(to.id)) != number)) {
      appendf(to.reason, "No conference of both %d and %d\n", st.sender, static_cast<int32_t>(to.id));
      to.conn.reset();
    }
  }
  st.out += to.reason;
  if (!to.conn) {
    refuse(st);
    return;
  }
  st.sendReply = false;
  // The relay is the record exactly as received.
  if (to.conn->writeRecordWithin(st.readBuf, sizeof st.readBuf, st.ctx.othersWriteMs) > 0) {
    ++st.srv.metrics->conferencePacketsRelayed;
  }
}

}  // namespace orvex::step
