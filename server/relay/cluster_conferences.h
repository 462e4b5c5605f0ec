// ClusterConferences: conferences whose members are clients of several
// nodes of a cluster.
//
// A conference lives at the node of the client that made it (its home):
// ConferenceList, the checks and the fan-out stay there, as on one server.
// A member that is a client of another node is, at the home, a stand-in:
// a registration under the member's id whose connection (a RecordWriter)
// hands each packet to the member's node (kConfDeliver), and a servlet
// context through which the packets that node sends up for the member
// (kConfUp) go through the packet step as the member's own. At the
// member's node, the member's home is noted when the home first delivers
// to it, so that its conference packets go up there and it counts as busy
// for calls; the note ends when it leaves, declines or hears its
// conference end.
//
// Locking: none of its own; used under the server's registryLock, with
// the registries it works beside (ServerContext). The stand-ins' contexts
// are shared, so that one can finish a packet step after it was taken out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "server/relay/client_list.h"
#include "server/relay/cluster_port.h"
#include "server/relay/packet_handler.h"

namespace orvex {

class ClusterConferences {
 public:
  explicit ClusterConferences(ClusterPort& port) : port_(port) {}
  ClusterConferences(const ClusterConferences&) = delete;
  ClusterConferences& operator=(const ClusterConferences&) = delete;

  // --- At a conference's home.
  // ensureProxy: the stand-in of id (a client of another node, listed as
  // name) registered in clients, made when missing, with conference
  // features (its node refuses for it when it has none). False when id
  // cannot be registered here.
  bool ensureProxy(ClientList& clients, int32_t id, const std::string& name);
  // proxy: the stand-in's context, or null.
  std::shared_ptr<ServletContext> proxy(int32_t id) const;
  // takeProxy: the stand-in's context, no longer kept (its registration
  // ends with endServlet).
  std::shared_ptr<ServletContext> takeProxy(int32_t id);

  // --- At a member's node.
  // homeOf: the node of the conference id is in or invited to, elsewhere;
  // empty for none. joined: it has accepted (an invitee's next CONF_INVITE
  // is its answer, a member's an invitation of its own).
  std::string homeOf(int32_t id, bool* joined = nullptr) const;
  void setHome(int32_t id, const std::string& node) { homes_[id] = Home{node, false, 0, {}}; }
  // noteConference: the conference id's home spoke of (its number and
  // identity), to tell id of its end should the home go.
  void noteConference(int32_t id, uint32_t number, const ConferenceIdentity& identity) {
    if (auto it = homes_.find(id); it != homes_.end() && number != 0) {
      it->second.conference = number;
      it->second.identity = identity;
    }
  }
  // HomeGone: a client whose conference was at a node that is gone.
  struct HomeGone {
    int32_t id;
    uint32_t conference;
    ConferenceIdentity identity;
  };
  // takeHomesAt: the clients whose conference was at node, no longer noted.
  std::vector<HomeGone> takeHomesAt(const std::string& node);
  void setJoined(int32_t id) {
    if (auto it = homes_.find(id); it != homes_.end()) it->second.joined = true;
  }
  void clearHome(int32_t id) { homes_.erase(id); }

 private:
  ClusterPort& port_;
  std::map<int32_t, std::shared_ptr<ServletContext>> proxies_;
  struct Home {
    std::string node;
    bool joined = false;
    uint32_t conference = 0;
    ConferenceIdentity identity{};
  };
  std::map<int32_t, Home> homes_;
};

// isConferenceType: the types a member sends about its conference.
inline bool isConferenceType(uint8_t type) {
  return type == CONF_INVITE || type == CONF_LINK || type == CONF_FRAME || type == CONF_LEAVE;
}

}  // namespace orvex
