// One member of the conference bench: a thread with its own TLS connection
// to the real server, its own certificate, E2eContext and Conference
// (client/conference/conference.h), driven as the client drives one
// (client/call/client_conference.cpp): every invitation answered yes, every
// proof accepted (the bench keeps no pins), every packet the controller asks
// for written in its order. The main thread gives it commands and reads its
// view; the moments the figures are made of are stamped on this thread, as
// it sees them.
//
// Streams: while one runs, the member sends its lines paced or within a
// window and tallies what it reads of the stream's tag on its own (no lock
// per line); the StreamBoard shared by the members says what each has sent
// and read of each other, for the windows and the main thread's drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_tls.h"
#include "bench/conference_lines.h"
#include "client/conference/conference.h"
#include "client/e2e/e2e_context.h"
#include "protocol/tls_ptr.h"

namespace orvex::bench {

struct StreamBoard {
  std::array<std::atomic<uint64_t>, kMaxSlots> sent{};
  // Set by a sender once its clock has passed the plan's end: its sent
  // count is final (stored before, released with it).
  std::array<std::atomic<bool>, kMaxSlots> done{};
  std::array<std::array<std::atomic<uint64_t>, kMaxSlots>, kMaxSlots> received{};  // [receiver][sender]
  void reset();
};

struct StreamPlan {
  uint32_t tag = 0;
  std::vector<int> slots;     // its members: each sends and reads
  uint64_t startNs = 0;       // the first line leaves then
  uint64_t endNs = 0;         // and the last one before
  double linesPerSecond = 0;  // paced; 0: as fast as the window lets
  uint64_t window = 16;       // lines sent and not yet read by every other member
};

struct StreamResult {
  uint64_t linesSent = 0;
  uint64_t framesSent = 0;
  LineTally tally;
  uint64_t lastReadNs = 0;
  // Thread CPU of the receiving work while the stream ran: the TLS reads
  // of a batch of records, then the Conference's handling of them.
  uint64_t readCpuNs = 0;
  uint64_t openCpuNs = 0;
};

struct TagSeen {
  uint64_t count = 0;
  uint64_t latestNs = 0;
};

struct MemberView {
  bool ready = false;  // registered, its features told
  std::string error;   // the step that failed; empty: none
  int32_t id = 0;
  uint32_t conference = 0;
  std::size_t verified = 0;
  uint64_t verifiedNs = 0;           // when verified last changed
  uint64_t acceptedNs = 0;           // the last invitation taken, just before the answer left
  uint64_t leftNs = 0;               // the last leave, just before its packets left
  uint64_t warnings = 0;             // the controller's WARNING lines
  std::map<uint32_t, TagSeen> tags;  // lines read outside streams, per tag
  bool streamEnded = false;
  StreamResult stream;  // of the last stream, once ended
  uint64_t obeyed = 0;  // commands carried out
};

class ConferenceMember {
 public:
  // name: for messages ("m03"); the contexts are this member's own.
  ConferenceMember(int slot, std::string name, SslCtxPtr tls, std::shared_ptr<const E2eContext> e2e, int port,
                   StreamBoard& board);
  ~ConferenceMember();
  ConferenceMember(const ConferenceMember&) = delete;
  ConferenceMember& operator=(const ConferenceMember&) = delete;

  // start: the thread, which connects, greets, registers and tells its
  // features. False when no eventfd could be made.
  [[nodiscard]] bool start();
  int slot() const { return slot_; }
  const std::string& name() const { return name_; }
  MemberView view() const;
  // caughtUp: every command given so far is carried out, so that a line
  // armed for an event is armed before the event is set off.
  bool caughtUp() const;

  // invite: the ids into this member's conference, making one first (with
  // the first id) when it is in none.
  void invite(std::vector<int32_t> ids);
  // sendWhenVerified: one line of tag as soon as n members are verified.
  void sendWhenVerified(std::size_t n, uint32_t tag);
  // sendWhenLeft: one line of tag as soon as subject's leave is taken.
  void sendWhenLeft(int32_t subject, uint32_t tag);
  void leave();
  // reconnect: a fresh connection and registration (a new id).
  void reconnect();
  void stream(const StreamPlan& plan);
  // endStream: the stream's result goes to the view.
  void endStream();

 private:
  struct Command {
    enum Kind { kInvite, kSendWhenVerified, kSendWhenLeft, kLeave, kReconnect, kStream, kEndStream };
    explicit Command(Kind k) : kind(k) {}
    Kind kind;
    std::vector<int32_t> ids;
    std::size_t count = 0;
    uint32_t tag = 0;
    int32_t subject = 0;
    StreamPlan plan;
  };

  void post(Command c);
  void run();
  bool connect();
  bool obey(const Command& c);
  bool sendPacket(const Packet& p);
  // readSome: 1 with a whole record in out, 0 when none is there yet, -1
  // when the connection failed.
  int readSome(Packet& out);
  bool receive();
  bool handle(const Packet& p);
  bool handleInvite(const Packet& p);
  bool handleMembers(const Packet& p);
  // take: a step of the controller carried out: its packets written, its
  // lines tallied, its proofs accepted.
  bool take(ConferenceOutput out);
  bool sendLine(uint32_t tag, uint64_t seq);
  bool sendDue(uint64_t now);
  uint64_t windowFloor() const;
  void noteVerified();
  bool fail(const std::string& why);

  const int slot_;
  const std::string name_;
  SslCtxPtr tls_;
  std::shared_ptr<const E2eContext> e2e_;
  const int port_;
  StreamBoard& board_;
  UniqueFd wake_;
  std::thread thread_;

  mutable std::mutex lock_;
  MemberView view_;
  std::deque<Command> commands_;
  uint64_t posted_ = 0;
  bool quit_ = false;

  // The thread's own.
  Connection conn_;
  Packet partial_{};
  std::size_t partialBytes_ = 0;
  int32_t id_ = 0;
  int32_t serverId_ = 0;
  std::unique_ptr<Conference> conf_;
  std::vector<int32_t> invitesAfterCreation_;
  std::size_t verified_ = 0;
  std::size_t sendAtVerified_ = 0;
  uint32_t verifiedTag_ = 0;
  int32_t leftSubject_ = 0;
  uint32_t leftTag_ = 0;
  bool streaming_ = false;
  StreamPlan plan_;
  StreamResult result_;
  std::array<uint64_t, kMaxSlots> readFrom_{};
};

}  // namespace orvex::bench
