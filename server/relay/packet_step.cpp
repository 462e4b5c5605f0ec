/*
 * Checks a packet's sender and addressee against the client registry, builds refusals in place and
 * sends what was collected for other connections. findAddressee relies on st.sender, so
 * registeredSender's result must be stored there first. The connection it returns keeps the
 * receiver's writer alive until writeAllOutgoing runs without the lock.
 */
#include "server/relay/packet_step.h"

#include <cstring>

#include "protocol/foreign_text.h"
#include "protocol/text_format.h"

namespace orvex::step {

namespace {
constexpr std::size_t kDumpBytes = 100;
}  // namespace

void writeAllOutgoing(const std::vector<Outgoing>& outgoing, int waitMs) {
  for (const Outgoing& o : outgoing) {
    // The result is dropped so that one failed write does not keep later packets from going out.
    if (o.to) static_cast<void>(o.to->writeRecordWithin(&o.packet, sizeof o.packet, waitMs));
  }
}

void refuse(Step& st) {
  Packet& p = st.work;
  std::memset(p.payload, 0, sizeof p.payload);
  p.status = 0;
  p.more = 0;
  // Must precede setSrc, which overwrites src: a packet from 7 to 9 goes back to 7.
  std::memcpy(&p.dest, &p.src, sizeof p.dest);
  setSrc(p, st.srv.serverId);
}

void dumpRead(Step& st) {
  if (!st.srv.tracePackets) return;  // the text would be thrown away
  appendDump(st.out, st.readBuf, kDumpBytes, DumpStyle::kSignedPadded);
}

int64_t registeredSender(const Step& st) {
  const ClientList& clients = *st.srv.clientList;
  const int64_t id = clients.getClientID(getSrc(st.work));
  // An id registered on another connection counts as 0, so src alone proves nothing.
  if (id == 0 || clients.getClientStream(id).get() != st.ctx.self.get()) return 0;
  return id;
}

Addressee findAddressee(const Step& st, Need need) {
  const Packet& p = st.work;
  const ClientList& clients = *st.srv.clientList;
  Addressee a;
  a.id = clients.getClientID(getDest(p));
  // a.id is already set here, so callers must test a.conn, not the id.
  if (st.sender == 0) return a;  // refused without a text
  if (a.id == 0) {
    appendf(a.reason, "Not registered client %d\n", getDest(p));
    return a;
  }
  std::shared_ptr<RecordWriter> conn = clients.getClientStream(a.id);
  if (!conn) {
    appendf(a.reason, "No Client SSL connection client %x\n", static_cast<unsigned>(a.id));
    return a;
  }
  if (need == Need::kConnectionAndCertificate && clients.getClientCertificate(static_cast<int32_t>(a.id)) == nullptr) {
    appendf(a.reason, "No Client certificate client %x\n", static_cast<unsigned>(rawDest(p)));
    return a;
  }
  a.conn = std::move(conn);
  return a;
}

std::string shownName(const std::string& name) { return name.empty() ? "(no common name)" : foreignText(name); }

}  // namespace orvex::step
