/*
 * Turns the client and call registries and the list of established connections into the text of a
 * status report. registrationsOf takes a snapshot keyed by connection pointer, statusEntries joins
 * the connections to it by that pointer, and formatStatus lays the entries out as a table.
 * clusterLine builds a separate line from a ClusterView. The steps after registrationsOf work on
 * the snapshot and need no registry lock.
 */
#include "server/ops/status_report.h"

#include <algorithm>
#include <map>

#include "protocol/cert_names.h"
#include "protocol/foreign_text.h"
#include "protocol/text_format.h"
#include "server/tls/cert_facts.h"

namespace orvex {

namespace {

constexpr std::size_t kShownNameBytes = 64;

// callOf: the other end of id's running call and its start, from the call
// registry's tables (a call is kept under its smaller id).
void callOf(const ConnectionList& calls, int32_t id, Registration& r) {
  // A call between 3 and 7 has startTime[3] set and partner[3] = 7: id 3 finds it in this first
  // test, id 7 in the loop at lo = 3. With no running call r keeps its zeros.
  if (calls.startTime[id] != 0 && calls.partner[id] > id) {
    r.peer = calls.partner[id];
    r.callSince = calls.startTime[id];
    return;
  }
  for (int32_t lo = 1; lo < id; ++lo) {
    if (calls.startTime[lo] != 0 && calls.partner[lo] == id) {
      r.peer = lo;
      r.callSince = calls.startTime[lo];
      return;
    }
  }
}

std::string column(std::string text, std::size_t width) {
  // Widths count bytes; escaped names are ASCII or whole UTF-8 sequences,
  // which may leave a wide name's column a little short, never broken.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

Registrations registrationsOf(const ClientList& clients, const ConnectionList& calls) {
  Registrations registered;
  for (int32_t id = 1; id <= clients.maxClients(); ++id) {
    const std::shared_ptr<RecordWriter> stream = clients.getClientStream(id);
    if (!stream) continue;
    Registration r;
    r.id = id;
    callOf(calls, id, r);
    // A connection registered more than once shows its first id.
    registered.emplace(stream.get(), r);
  }
  return registered;
}

std::vector<StatusEntry> statusEntries(const Registrations& registered,
                                       std::vector<EstablishedConnections::Listed> connections) {
  std::vector<StatusEntry> out;
  for (EstablishedConnections::Listed& c : connections) {
    StatusEntry e;
    e.since = c.since;
    if (c.cert) {
      e.name = commonName(c.cert.get(), kShownNameBytes);
      e.serial = serialText(c.cert.get());
    }
    // The pointer serves only as a key and is not followed. A connection registered after the
    // snapshot was taken appears here without an id.
    const auto it = registered.find(c.conn);
    if (it != registered.end()) {
      e.id = it->second.id;
      e.peer = it->second.peer;
      e.callSince = it->second.callSince;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string formatStatus(const std::string& headline, const std::vector<StatusEntry>& entries) {
  // Collected before the rows are built, since a row may name a peer listed further down.
  std::map<int32_t, std::string> names;
  for (const StatusEntry& e : entries) {
    if (e.id != 0) names[e.id] = foreignText(e.name, kShownNameBytes);
  }
  struct Row {
    std::string id, name, serial, since, call;
  };
  std::vector<Row> rows;
  // The header is a row like the others, so that it counts in the column widths.
  rows.push_back({"ID", "NAME", "SERIAL", "CONNECTED SINCE", "CALL"});
  for (const StatusEntry& e : entries) {
    Row r;
    r.id = e.id != 0 ? std::to_string(e.id) : "-";
    r.name = foreignText(e.name, kShownNameBytes);
    r.serial = e.serial.empty() ? "-" : e.serial;
    r.since = dateText(e.since);
    if (e.id == 0) {
      r.call = "(not registered)";
    } else if (e.peer == 0) {
      r.call = "-";
    } else {
      const auto n = names.find(e.peer);
      appendf(r.call, "with %d", e.peer);
      // A peer that is not among the entries is shown by its number alone.
      if (n != names.end()) r.call += " (" + n->second + ")";
      r.call += " since " + dateText(e.callSince);
    }
    rows.push_back(std::move(r));
  }
  // The last column is neither measured nor padded, as nothing follows it. With ids up to 12, w[0]
  // is 2 and the column is 4 wide with its gap.
  std::size_t w[4] = {0, 0, 0, 0};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.id.size());
    w[1] = std::max(w[1], r.name.size());
    w[2] = std::max(w[2], r.serial.size());
    w[3] = std::max(w[3], r.since.size());
  }
  std::string text = headline + "\n";
  for (const Row& r : rows) {
    text += column(r.id, w[0] + 2) + column(r.name, w[1] + 2) + column(r.serial, w[2] + 2) + column(r.since, w[3] + 2) +
            r.call + "\n";
  }
  return text;
}

std::string clusterLine(const ClusterView& v) {
  std::string s;
  appendf(s, "cluster node %s (epoch %llu), ", v.node.c_str(), static_cast<unsigned long long>(v.epoch));
  // peersKnown is tested before peers, so that a list not yet known is not reported as no peers.
  if (!v.connected) {
    s += "NATS not connected: registrations refused";
  } else if (!v.peersKnown) {
    s += "NATS connected, peers unknown";
  } else if (v.peers.empty()) {
    s += "NATS connected, no peers";
  } else {
    s += "NATS connected, peers";
    for (const std::string& p : v.peers) s += " " + p;
  }
  appendf(s, "; %lld clients in the cluster, %lld here", static_cast<long long>(v.clients),
          static_cast<long long>(v.clientsHere));
  return s;
}

}  // namespace orvex
