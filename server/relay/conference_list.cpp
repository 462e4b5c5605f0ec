/*
 * Keeps the conferences of one server in memory: who is in which, and who has been invited but not
 * yet answered. Membership is stored twice, as a member list in each conference and as a number
 * per client id in memberOf_, and the two must change together. A conference starts in create,
 * grows through join and shrinks through leave. Since leave does not end a conference, endIfOver
 * has to follow it. No function here takes a lock, so callers must serialize access.
 */
#include "server/relay/conference_list.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace orvex {

namespace {
int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

// The extra slot lets an id index memberOf_ directly, up to maxClients_ itself; a limit below 1 is
// raised to 1.
ConferenceList::ConferenceList(int32_t maxClients)
    : maxClients_(std::max<int32_t>(maxClients, 1)),
      memberOf_(static_cast<std::size_t>(maxClients_) + 1),
      now_(&wallSeconds) {}

uint32_t ConferenceList::nextNumber() {
  // Four billion conferences wrap the counter; a number still in use is
  // skipped, so a member's number never names another conference.
  do {
    // Zero means "no conference" in memberOf_ and failure in create, so after 4294967295 the
    // counter passes over 0 to 1.
    ++last_;
  } while (last_ == 0 || conferences_.count(last_) != 0);
  return last_;
}

uint32_t ConferenceList::create(const std::vector<int32_t>& founders) {
  if (founders.empty() || founders.size() > 2) return 0;
  if (founders.size() == 2 && founders[0] == founders[1]) return 0;
  // All founders are checked before anything is stored, so a refusal leaves no founder half
  // registered.
  for (const int32_t id : founders) {
    if (!valid(id) || busy(id)) return 0;
  }
  Conference c;
  if (RAND_bytes(c.identity.data(), static_cast<int>(c.identity.size())) != 1) return 0;
  c.number = nextNumber();
  c.members = founders;
  c.started = now_();
  for (const int32_t id : founders) memberOf_[id] = c.number;
  const uint32_t number = c.number;
  conferences_.emplace(number, std::move(c));
  changed();
  return number;
}

const ConferenceList::Conference* ConferenceList::find(uint32_t number) const {
  const auto it = conferences_.find(number);
  return it == conferences_.end() ? nullptr : &it->second;
}

uint32_t ConferenceList::conferenceOf(int32_t id) const { return valid(id) ? memberOf_[id] : 0; }

bool ConferenceList::busy(int32_t id) const { return valid(id) && (memberOf_[id] != 0 || invited_.count(id) != 0); }

// Unlike create and invite, this tests membership alone: a pending invitation does not stop its
// holder from joining.
bool ConferenceList::join(uint32_t number, int32_t id) {
  const auto it = conferences_.find(number);
  if (it == conferences_.end() || !valid(id) || memberOf_[id] != 0) return false;
  it->second.members.push_back(id);
  memberOf_[id] = number;
  changed();
  return true;
}

uint32_t ConferenceList::leave(int32_t id) {
  if (!valid(id) || memberOf_[id] == 0) return 0;
  const uint32_t number = memberOf_[id];
  memberOf_[id] = 0;
  const auto it = conferences_.find(number);
  if (it != conferences_.end()) {
    std::vector<int32_t>& m = it->second.members;
    m.erase(std::remove(m.begin(), m.end(), id), m.end());
  }
  changed();
  return number;
}

std::optional<ConferenceList::Ended> ConferenceList::endIfOver(uint32_t number) {
  const auto it = conferences_.find(number);
  if (it == conferences_.end()) return std::nullopt;
  const std::size_t members = it->second.members.size();
  // With one member left and one invitation pending the conference goes on; once that invitation
  // is taken without a join, it ends. With no members it ends whatever is pending.
  if (members > 1 || (members == 1 && outstanding(number) != 0)) return std::nullopt;
  Ended e;
  e.conference = std::move(it->second);
  e.seconds = now_() - e.conference.started;
  conferences_.erase(it);
  for (const int32_t id : e.conference.members) memberOf_[id] = 0;
  ++ended_;
  changed();
  return e;
}

bool ConferenceList::invite(uint32_t number, int32_t invitee, int32_t inviter) {
  const Conference* c = find(number);
  if (c == nullptr || !valid(invitee) || !valid(inviter) || busy(invitee)) return false;
  invited_[invitee] = Invitation{number, c->identity, invitee, inviter, false};
  return true;
}

const ConferenceList::Invitation* ConferenceList::invitationOf(int32_t invitee) const {
  const auto it = invited_.find(invitee);
  return it == invited_.end() ? nullptr : &it->second;
}

std::optional<ConferenceList::Invitation> ConferenceList::takeInvitation(int32_t invitee) {
  const auto it = invited_.find(invitee);
  if (it == invited_.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  Invitation taken = it->second;
  invited_.erase(it);
  return taken;
}

int ConferenceList::outstanding(uint32_t number) const {
  return static_cast<int>(std::count_if(invited_.begin(), invited_.end(),
                                        [number](const auto& entry) { return entry.second.conference == number; }));
}

// The invitations stay valid and still count in outstanding; they are only marked.
void ConferenceList::forgetInviter(int32_t inviter) {
  for (auto& [invitee, i] : invited_) {
    if (i.inviter == inviter) i.inviterGone = true;
  }
}

}  // namespace orvex
