// ConferenceList: the registry of conferences: who is in which, in the
// order they joined, and the invitations not answered yet.
//
// A conference is numbered from 1 upwards (never 0, never a number still in
// use) and has an identity of 16 random bytes from RAND_bytes. A client is a
// member of one conference at most, and has one invitation outstanding at
// most; it is not both at once (create and invite refuse it), so a client
// that answers an invitation cannot be in another conference already.
// An invitation keeps the identity of its conference, so that an answer
// that comes after the conference ended can still be told so. Ids outside 1
// to 99 are refused by every operation.
//
// Locking: none of its own. Every call runs under the server's
// registryLock, together with ClientList, ConnectionList and AskedCallees
// (server/relay/packet_handler.h, ServerContext). Nothing here writes to a
// connection, prints or logs: the caller collects what must be written to
// the members, releases the lock, then writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "protocol/conference_wire.h"
#include "server/config/limits.h"

namespace orvex {

class ConferenceList {
 public:
  // TimeSource: seconds since the epoch; replaceable for tests.
  using TimeSource = int64_t (*)();

  struct Conference {
    uint32_t number = 0;
    ConferenceIdentity identity{};
    std::vector<int32_t> members;  // in join order
    int64_t started = 0;           // seconds since the epoch
  };

  struct Invitation {
    uint32_t conference = 0;  // 0: none
    ConferenceIdentity identity{};
    int32_t invitee = 0;
    int32_t inviter = 0;       // as the invitation named it
    bool inviterGone = false;  // its registration ended: nobody to tell of the answer
  };

  // Ended: a conference as it was when it ended, and how long it lasted.
  struct Ended {
    Conference conference;  // members: the one left, or none
    int64_t seconds = 0;
  };

  // ConferenceList: no conferences, for ids 1 to maxClients (a value below
  // 1 counts as 1).
  explicit ConferenceList(int32_t maxClients = kMaxRegistered);
  ConferenceList(const ConferenceList&) = delete;
  ConferenceList& operator=(const ConferenceList&) = delete;

  // create: a conference of founders (one id, or two distinct ones) that
  // starts now. Its number, or 0 when an id is out of range, a founder is a
  // member or invited already, or no identity could be made.
  [[nodiscard]] uint32_t create(const std::vector<int32_t>& founders);

  // find: the conference numbered number, or null. The pointer holds until
  // the next change of the registry.
  const Conference* find(uint32_t number) const;

  // conferenceOf: the conference id is a member of, or 0.
  uint32_t conferenceOf(int32_t id) const;

  // busy: id is a member of a conference or has an invitation outstanding.
  bool busy(int32_t id) const;

  // join: id becomes the last member of number. False when there is no
  // such conference or id is in one already.
  [[nodiscard]] bool join(uint32_t number, int32_t id);

  // leave: id is a member no longer. Its conference's number, or 0 when it
  // was in none. The conference goes on (see endIfOver).
  uint32_t leave(int32_t id);

  // endIfOver: ends number when it has no member, or one and no invitation
  // outstanding; what it was, or nullopt when it goes on (or never was).
  // Its invitations still outstanding stay until they are answered.
  std::optional<Ended> endIfOver(uint32_t number);

  // invite: records the invitation of invitee to number by inviter. False
  // when there is no such conference, an id is out of range, or invitee is
  // busy.
  [[nodiscard]] bool invite(uint32_t number, int32_t invitee, int32_t inviter);

  // invitationOf: invitee's invitation outstanding, or null.
  const Invitation* invitationOf(int32_t invitee) const;

  // takeInvitation: invitee's invitation outstanding, answered from now on.
  std::optional<Invitation> takeInvitation(int32_t invitee);

  // outstanding: the invitations to number not answered yet.
  int outstanding(uint32_t number) const;

  // forgetInviter: the invitations inviter made stand on, but its answer
  // is told to nobody (its id may be given to someone else next).
  void forgetInviter(int32_t inviter);

  // maxClients: the largest id that may be a member or invited.
  int32_t maxClients() const { return maxClients_; }

  // active: conferences that have not ended.
  int32_t active() const { return static_cast<int32_t>(conferences_.size()); }
  // ended: conferences ended so far.
  int64_t ended() const { return ended_; }

  // version: changes with every change of membership (a conference made,
  // joined, left or ended). The one member that may be read without the
  // lock (it changes only under it), so that a frame's fan-out can tell
  // without the lock whether the members it wrote to last still stand.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  void setTimeSource(TimeSource now) { now_ = now; }

 private:
  bool valid(int32_t id) const { return id >= 1 && id <= maxClients_; }
  void changed() { version_.fetch_add(1, std::memory_order_release); }
  // nextNumber: the next number after the last one given that is neither 0
  // nor in use.
  uint32_t nextNumber();

  int32_t maxClients_;
  std::map<uint32_t, Conference> conferences_;
  std::vector<uint32_t> memberOf_;  // by id, 0 to maxClients: its conference, or 0
  // invited_: the invitations outstanding, by invitee; kept apart from the
  // ids, since few of them are invited at any one time.
  std::map<int32_t, Invitation> invited_;
  uint32_t last_ = 0;  // the number given last
  int64_t ended_ = 0;
  TimeSource now_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace orvex
