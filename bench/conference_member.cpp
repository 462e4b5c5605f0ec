/*
 * Runs one conference member on a thread of its own, which alone touches the connection and the
 * Conference. Other threads queue commands and read a copied view, both under lock_, and an
 * eventfd wakes the member for new commands. Its loop obeys commands, sends the stream lines that
 * are due, sleeps, then reads a batch of records and handles them. What the Conference answers
 * goes through take, which sends packets, records lines and accepts proofs until nothing is left
 * to accept. While streaming, members see each other's progress through the atomics of the shared
 * StreamBoard. start must come before any command, and the first failure ends the thread.
 */
#include "bench/conference_member.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "bench/probe.h"
#include "bench/session.h"

namespace orvex::bench {

namespace {

constexpr int kConnectLimitMs = 10000;
constexpr int kWriteLimitMs = 10000;
// Records read in one batch at most before they are handled.
constexpr std::size_t kBatch = 64;
// How long a sender whose window is full waits for the others' reads.
constexpr uint64_t kWindowWaitNs = 100'000;

// CPU time of the calling thread only, so the other members' work and time spent asleep do not
// count.
uint64_t cpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

// Relaxed stores are enough as long as no member is streaming: the stream command posted
// afterwards passes through lock_, which makes the zeros visible to the member's thread.
void StreamBoard::reset() {
  for (auto& s : sent) s.store(0, std::memory_order_relaxed);
  for (auto& d : done) d.store(false, std::memory_order_relaxed);
  for (auto& row : received) {
    for (auto& r : row) r.store(0, std::memory_order_relaxed);
  }
}

ConferenceMember::ConferenceMember(int slot, std::string name, SslCtxPtr tls, std::shared_ptr<const E2eContext> e2e,
                                   int port, StreamBoard& board)
    : slot_(slot), name_(std::move(name)), tls_(std::move(tls)), e2e_(std::move(e2e)), port_(port), board_(board) {}

// The flag is set before the wake-up, so a thread asleep without a time limit finds it when it
// wakes. If start was never called or failed, both the write and the join are skipped. A batch of
// commands already taken is still carried out first.
ConferenceMember::~ConferenceMember() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  if (wake_.valid()) {
    const uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) std::perror("conference bench: eventfd");
  }
  if (thread_.joinable()) thread_.join();
}

// The eventfd exists before the thread, which polls it. True means only that the thread runs; the
// registration shows later as view().ready.
bool ConferenceMember::start() {
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

MemberView ConferenceMember::view() const {
  std::lock_guard<std::mutex> hold(lock_);
  return view_;
}

// A command counts once obey has returned true, so an armed "send when" command counts when it is
// armed, not when its line goes out. After a failed command this stays false.
bool ConferenceMember::caughtUp() const {
  std::lock_guard<std::mutex> hold(lock_);
  return view_.obeyed == posted_;
}

// The command is queued before the wake-up is written. The eventfd stays readable until it is
// read, so a post that falls between the loop's swap and its ppoll still ends that wait at once.
void ConferenceMember::post(Command c) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(std::move(c));
    ++posted_;
  }
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) std::perror("conference bench: eventfd");
}

void ConferenceMember::invite(std::vector<int32_t> ids) {
  Command c(Command::kInvite);
  c.ids = std::move(ids);
  post(std::move(c));
}

void ConferenceMember::sendWhenVerified(std::size_t n, uint32_t tag) {
  Command c(Command::kSendWhenVerified);
  c.count = n;
  c.tag = tag;
  post(std::move(c));
}

void ConferenceMember::sendWhenLeft(int32_t subject, uint32_t tag) {
  Command c(Command::kSendWhenLeft);
  c.subject = subject;
  c.tag = tag;
  post(std::move(c));
}

void ConferenceMember::leave() { post(Command(Command::kLeave)); }
void ConferenceMember::reconnect() { post(Command(Command::kReconnect)); }
void ConferenceMember::endStream() { post(Command(Command::kEndStream)); }

void ConferenceMember::stream(const StreamPlan& plan) {
  Command c(Command::kStream);
  c.plan = plan;
  post(std::move(c));
}

// Keeps the first error in the view and prints each one. It takes lock_, which is not recursive,
// so it must not be called with lock_ held. The result is false so that callers can return it
// directly.
bool ConferenceMember::fail(const std::string& why) {
  std::fprintf(stderr, "conference bench: %s: %s\n", name_.c_str(), why.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  if (view_.error.empty()) view_.error = why;
  return false;
}

// Everything up to setNonBlocking uses the blocking helpers. ready and id are published together
// at the end, so whoever sees ready also sees the new id.
bool ConferenceMember::connect() {
  conn_ = Connection{};
  // Bytes of a half-read record belong to the old connection and would shift every record of the
  // new one.
  partialBytes_ = 0;
  if (!connectTls(tls_.get(), port_, kConnectLimitMs, conn_)) return fail("cannot connect");
  int32_t id = 0, serverId = 0;
  if (!greet(conn_) || !registerClient(conn_, id, serverId)) return fail("cannot register");
  if (!writePacket(conn_, featuresRequest(id, serverId, kFeatureConferences))) return fail("FEATURES write failed");
  // The reply, past anything the server says unasked meanwhile.
  for (int i = 0;; ++i) {
    Packet r;
    // At most 100 records are read while looking for the reply.
    if (i == 100 || readRecord(conn_, r) != static_cast<int>(kPacketSize)) return fail("no FEATURES reply");
    if (r.type != FEATURES) continue;
    const std::optional<uint32_t> bits = readFeaturesReply(r);
    if (!bits || (*bits & kFeatureConferences) == 0) return fail("the server holds no conferences");
    break;
  }
  if (!setNonBlocking(conn_)) return fail("cannot make the socket non-blocking");
  id_ = id;
  serverId_ = serverId;
  std::lock_guard<std::mutex> hold(lock_);
  view_.ready = true;
  view_.id = id;
  return true;
}

void ConferenceMember::run() {
  if (!connect()) return;
  for (;;) {
    // The queue is swapped out so that obey runs without lock_: it takes the lock itself, and
    // posting threads need not wait for network writes.
    std::deque<Command> commands;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (quit_) return;
      commands.swap(commands_);
    }
    for (const Command& c : commands) {
      if (!obey(c)) return;
      std::lock_guard<std::mutex> hold(lock_);
      ++view_.obeyed;
    }
    const uint64_t now = nowNs();
    if (streaming_ && !sendDue(now)) return;
    // Past endNs sendDue sends nothing more, so sent is final here. The release store makes that
    // count visible to a thread that reads done with acquire.
    if (streaming_ && now >= plan_.endNs)
      board_.done[static_cast<std::size_t>(slot_)].store(true, std::memory_order_release);
    // The wait: until the next paced line, a short one while the window is
    // full, none while the TLS object holds a record; else until a record
    // or a command comes.
    int64_t waitNs = -1;
    if (streaming_ && now < plan_.endNs) {
      if (plan_.linesPerSecond > 0) {
        // Counted from the start, not from the last line, so delays do not add up: at 100 lines
        // per second with 250 sent, the next is due 2.5 s after startNs.
        const uint64_t next =
            plan_.startNs + static_cast<uint64_t>(static_cast<double>(result_.linesSent) * 1e9 / plan_.linesPerSecond);
        waitNs = next > now ? static_cast<int64_t>(next - now) : 0;
      } else {
        waitNs = static_cast<int64_t>(kWindowWaitNs);
      }
      // Before the start neither pace nor window matters, so this replaces the wait chosen above.
      if (now < plan_.startNs) waitNs = static_cast<int64_t>(plan_.startNs - now);
    }
    // Data that OpenSSL has already taken from the socket does not make the descriptor readable,
    // so polling first could sleep on records that are already here.
    bool readable = SSL_has_pending(conn_.ssl.get()) == 1;
    if (!readable) {
      pollfd fds[2] = {{conn_.fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
      // ppoll rather than poll, because the 100 µs window wait is below a millisecond. ts is used
      // only when waitNs is not negative.
      const int n = ppoll(fds, 2, waitNs < 0 ? nullptr : &ts, nullptr);
      if (n < 0 && errno != EINTR) return static_cast<void>(fail("poll failed"));
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        // One read resets the counter, however many posts raised it; the commands themselves are
        // in the queue, taken at the top of the loop.
        if (read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN) return static_cast<void>(fail("eventfd"));
      }
      // A hang-up or an error counts as readable so that SSL_read reports it; ignored, it would
      // end each ppoll at once and the loop would spin.
      readable = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (readable && !receive()) return;
  }
}

bool ConferenceMember::obey(const Command& c) {
  switch (c.kind) {
    case Command::kInvite:
      if (c.ids.empty()) return true;
      // Without a conference there is no number to name yet, so only the first id is invited, with
      // 0; of {2, 3, 4}, 3 and 4 wait for kCreated in handleMembers. A further invite should wait
      // until then, because assign replaces the list.
      if (!conf_) {
        invitesAfterCreation_.assign(c.ids.begin() + 1, c.ids.end());
        return sendPacket(inviteRequest(id_, c.ids.front(), 0));
      }
      for (const int32_t id : c.ids) {
        if (!sendPacket(inviteRequest(id_, id, conf_->number()))) return false;
      }
      return true;
    case Command::kSendWhenVerified:
      sendAtVerified_ = c.count;
      verifiedTag_ = c.tag;
      // The count may have been reached already, in which case no later change would trigger the
      // line. The mark is cleared before sendLine, since that ends in take, which would find it
      // still set and send again.
      if (conf_ && verified_ >= sendAtVerified_) {
        sendAtVerified_ = 0;
        return sendLine(c.tag, 0);
      }
      return true;
    case Command::kSendWhenLeft:
      leftSubject_ = c.subject;
      leftTag_ = c.tag;
      return true;
    case Command::kLeave: {
      if (!conf_) return fail("asked to leave no conference");
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Taken before the leave packets are made, so the measured time includes making and
        // sending them.
        view_.leftNs = nowNs();
      }
      ConferenceOutput out = conf_->leave();
      for (const Packet& p : out.packets) {
        if (!sendPacket(p)) return false;
      }
      conf_.reset();
      verified_ = 0;
      std::lock_guard<std::mutex> hold(lock_);
      view_.conference = 0;
      view_.verified = 0;
      return true;
    }
    case Command::kReconnect: {
      conf_.reset();
      verified_ = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // ready goes false before the new connection is made, so that a waiting thread does not
        // take the old registration for the new one.
        view_.ready = false;
        view_.conference = 0;
        view_.verified = 0;
      }
      return connect();
    }
    case Command::kStream:
      plan_ = c.plan;
      // Counts start afresh, but the shared board is left alone: its reset belongs to whoever
      // starts all members. A line with the plan's tag that arrives before this point goes to
      // view_.tags, not to the tally, so startNs must leave every member time to get here.
      result_ = StreamResult{};
      readFrom_.fill(0);
      streaming_ = true;
      {
        std::lock_guard<std::mutex> hold(lock_);
        view_.streamEnded = false;
      }
      return true;
    case Command::kEndStream: {
      streaming_ = false;
      std::lock_guard<std::mutex> hold(lock_);
      // The result is copied under lock_ together with streamEnded, so a thread that sees the flag
      // reads finished figures.
      view_.stream = result_;
      view_.streamEnded = true;
      return true;
    }
  }
  return true;
}

// Holds the member until the record is written, 10 s at most; nothing is received meanwhile. p
// must stay in place across the retries, because OpenSSL expects the same buffer again.
bool ConferenceMember::sendPacket(const Packet& p) {
  const uint64_t limit = nowNs() + static_cast<uint64_t>(kWriteLimitMs) * 1000000;
  for (;;) {
    const int n = SSL_write(conn_.ssl.get(), asBytes(p), static_cast<int>(kPacketSize));
    if (n == static_cast<int>(kPacketSize)) return true;
    const int e = SSL_get_error(conn_.ssl.get(), n);
    if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || nowNs() > limit) return fail("write failed");
    // Only the socket is waited for: the record goes whole or not at all,
    // and the same call is made again.
    pollfd fd{conn_.fd.get(), static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    poll(&fd, 1, 100);
  }
}

// Returns 1 with a whole record, 0 when no more can be read now, -1 after a failure. A record may
// come in pieces: after 600 of 1024 bytes the call returns 0, and the next one asks for the
// remaining 424.
int ConferenceMember::readSome(Packet& out) {
  for (;;) {
    const int n =
        SSL_read(conn_.ssl.get(), asBytes(partial_) + partialBytes_, static_cast<int>(kPacketSize - partialBytes_));
    if (n > 0) {
      partialBytes_ += static_cast<std::size_t>(n);
      if (partialBytes_ < kPacketSize) continue;
      out = partial_;
      partialBytes_ = 0;
      return 1;
    }
    const int e = SSL_get_error(conn_.ssl.get(), n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    fail(e == SSL_ERROR_ZERO_RETURN ? "the server closed the connection" : "read failed");
    return -1;
  }
}

// Reads up to kBatch records first and handles them afterwards, so that two clock readings
// separate the CPU of TLS from that of the Conference, which includes any packets sent in reply.
// What exceeds the batch is found on the loop's next pass. Only obey changes streaming_, so the
// three checks agree.
bool ConferenceMember::receive() {
  std::array<Packet, kBatch> batch;
  std::size_t n = 0;
  const uint64_t c0 = streaming_ ? cpuNs() : 0;
  while (n < kBatch) {
    const int r = readSome(batch[n]);
    if (r < 0) return false;
    if (r == 0) break;
    ++n;
  }
  const uint64_t c1 = streaming_ ? cpuNs() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!handle(batch[i])) return false;
  }
  if (streaming_) {
    const uint64_t c2 = cpuNs();
    result_.readCpuNs += c1 - c0;
    result_.openCpuNs += c2 - c1;
  }
  return true;
}

bool ConferenceMember::handle(const Packet& p) {
  switch (p.type) {
    case CONF_INVITE:
      return handleInvite(p);
    case CONF_MEMBERS:
      return handleMembers(p);
    case CONF_LINK:
      // The server's refusal of a link to a member gone meanwhile.
      if (getSrc(p) == serverId_ || !conf_) return true;
      // The length comes from the packet, so it is capped at the payload's size.
      return take(
          conf_->onLink(getSrc(p), p.payload, std::min<std::size_t>(getLength(p), kPayloadSize), false, steadyNow()));
    case CONF_FRAME:
      if (getSrc(p) == serverId_) return fail("a frame was refused");
      // Frames of a conference this member has left, or is not in, are dropped without an error.
      if (!conf_ || conferenceNumber(p) != conf_->number()) return true;
      return take(conf_->onFrame(getSrc(p), p.payload, std::min<std::size_t>(getLength(p), kPayloadSize)));
    default:
      return true;
  }
}

bool ConferenceMember::handleInvite(const Packet& p) {
  const Invite inv = readInvite(p);
  if (p.status != 1) {
    return fail("the invitation of client#" + std::to_string(inv.from) + " failed: " + inviteFailureText(inv.why));
  }
  if (conf_) return sendPacket(inviteAnswer(p, false, InviteFailure::kBusy));
  // Taken before the Conference and its first key are made, so that work is part of the join time.
  // The Conference must exist before the answer goes out, because handle drops links and frames
  // while conf_ is null.
  const uint64_t accepted = nowNs();
  conf_ = std::make_unique<Conference>(e2e_, id_, inv.conference, inv.identity);
  if (!conf_->start()) return fail("no first key");
  {
    std::lock_guard<std::mutex> hold(lock_);
    view_.acceptedNs = accepted;
    view_.conference = inv.conference;
  }
  return sendPacket(inviteAnswer(p, true, InviteFailure::kNone));
}

bool ConferenceMember::handleMembers(const Packet& p) {
  const std::optional<Members> m = readMembers(p);
  if (!m) return fail("a roster that cannot be read");
  // This is how the inviting member gets its conference; an invited one already made its own in
  // handleInvite.
  if (m->event == MembersEvent::kCreated) {
    if (conf_) return true;
    conf_ = std::make_unique<Conference>(e2e_, id_, m->conference, m->identity);
    if (!conf_->start()) return fail("no first key");
    {
      std::lock_guard<std::mutex> hold(lock_);
      view_.conference = m->conference;
    }
    if (!take(conf_->onMembers(*m, steadyNow()))) return false;
    // The others, now that the number is known.
    const std::vector<int32_t> ids = std::move(invitesAfterCreation_);
    invitesAfterCreation_.clear();
    for (const int32_t id : ids) {
      if (!sendPacket(inviteRequest(id_, id, m->conference))) return false;
    }
    return true;
  }
  if (!conf_ || m->conference != conf_->number()) return true;
  // The Conference takes the roster before the event is acted on: packets it makes for a leave are
  // sent by take, ahead of the line that sendWhenLeft asked for.
  if (!take(conf_->onMembers(*m, steadyNow()))) return false;
  if (m->event == MembersEvent::kEnded) {
    conf_.reset();
    verified_ = 0;
    std::lock_guard<std::mutex> hold(lock_);
    view_.conference = 0;
    view_.verified = 0;
    return true;
  }
  // 0 means that no leave is awaited; clearing the mark first makes the line go out once.
  if (m->event == MembersEvent::kLeft && m->subject == leftSubject_ && leftSubject_ != 0) {
    leftSubject_ = 0;
    return sendLine(leftTag_, 0);
  }
  return true;
}

// Works in rounds: accepting a proof can yield further packets, lines and proofs, which are
// gathered in more and become the next round's output. It ends with a round that has nothing to
// accept.
bool ConferenceMember::take(ConferenceOutput out) {
  for (;;) {
    for (const Packet& p : out.packets) {
      if (!sendPacket(p)) return false;
    }
    uint64_t warnings = 0;
    for (const ScreenLine& l : out.screen) {
      if (!l.notice) continue;
      ++warnings;
      std::fprintf(stderr, "conference bench: %s: %s\n", name_.c_str(), l.text.c_str());
    }
    if (warnings != 0) {
      std::lock_guard<std::mutex> hold(lock_);
      view_.warnings += warnings;
    }
    for (const Received& r : out.received) {
      const std::optional<LineLabel> label = readConferenceLine(r.text);
      if (!label) return fail("a line that is no bench line");
      // Stream lines avoid lock_, which would otherwise be taken for each one. The slot is a valid
      // index because readConferenceLine refuses larger ones, and each row of received is written
      // only by its own member.
      if (streaming_ && label->tag == plan_.tag) {
        result_.tally.take(label->slot, label->seq);
        result_.lastReadNs = nowNs();
        board_.received[static_cast<std::size_t>(slot_)][static_cast<std::size_t>(label->slot)].store(
            ++readFrom_[static_cast<std::size_t>(label->slot)], std::memory_order_relaxed);
      } else {
        const uint64_t at = nowNs();
        std::lock_guard<std::mutex> hold(lock_);
        TagSeen& seen = view_.tags[label->tag];
        ++seen.count;
        seen.latestNs = at;
      }
    }
    noteVerified();
    if (out.toAccept.empty()) break;
    // No pins here: every proof is taken, as a first contact is.
    ConferenceOutput more;
    for (const ToAccept& t : out.toAccept) {
      ConferenceOutput step = conf_->accepted(t.member, true);
      for (Packet& p : step.packets) more.packets.push_back(p);
      for (ScreenLine& l : step.screen) more.screen.push_back(std::move(l));
      for (Received& r : step.received) more.received.push_back(std::move(r));
      for (ToAccept& a : step.toAccept) more.toAccept.push_back(std::move(a));
    }
    out = std::move(more);
  }
  // Checked after the last round, so packets made by accepting a proof are sent before the line.
  // With a count of 7, the line goes out when the seventh member is verified.
  if (sendAtVerified_ != 0 && conf_ && verified_ >= sendAtVerified_) {
    sendAtVerified_ = 0;
    return sendLine(verifiedTag_, 0);
  }
  return true;
}

// Stamps the time only when the count changes, in either direction, so verifiedNs stays at the
// moment the present count was reached.
void ConferenceMember::noteVerified() {
  const std::size_t v = conf_ ? conf_->verifiedCount() : 0;
  if (v == verified_) return;
  verified_ = v;
  const uint64_t at = nowNs();
  std::lock_guard<std::mutex> hold(lock_);
  view_.verified = v;
  view_.verifiedNs = at;
}

bool ConferenceMember::sendLine(uint32_t tag, uint64_t seq) {
  if (!conf_) return fail("a line to send and no conference");
  ConferenceOutput out = conf_->sendLine(conferenceLine(LineLabel{tag, slot_, seq}));
  if (out.packets.empty()) return fail("a line that could not be sealed");
  for (const Packet& p : out.packets) {
    // Only frames count, not other packets that may go with them. One-off lines raise this count
    // too, but kStream resets it.
    if (p.type == CONF_FRAME) ++result_.framesSent;
  }
  return take(std::move(out));
}

// The number of this member's lines that its slowest reader has read: with 40 sent and readers at
// 40, 38 and 25 it is 25, so 15 are in flight. A slightly stale count is lower and only makes the
// sender wait longer. With no other reader, nothing is in flight.
uint64_t ConferenceMember::windowFloor() const {
  uint64_t floor = UINT64_MAX;
  for (const int r : plan_.slots) {
    if (r == slot_) continue;
    floor = std::min(floor, board_.received[static_cast<std::size_t>(r)][static_cast<std::size_t>(slot_)].load(
                                std::memory_order_relaxed));
  }
  return floor == UINT64_MAX ? result_.linesSent : floor;
}

// A paced sender that woke late sends every line due by now, which keeps the average rate. A
// windowed one goes on until the window is full. Numbers run from 0 without gaps, since linesSent
// rises only after a line was sent.
bool ConferenceMember::sendDue(uint64_t now) {
  if (now < plan_.startNs || now >= plan_.endNs) return true;
  for (;;) {
    if (plan_.linesPerSecond > 0) {
      const uint64_t due =
          plan_.startNs + static_cast<uint64_t>(static_cast<double>(result_.linesSent) * 1e9 / plan_.linesPerSecond);
      if (due > now) return true;
    } else if (result_.linesSent - windowFloor() >= plan_.window) {
      return true;
    }
    if (!sendLine(plan_.tag, result_.linesSent)) return false;
    ++result_.linesSent;
    board_.sent[static_cast<std::size_t>(slot_)].store(result_.linesSent, std::memory_order_relaxed);
    // now is fixed for the whole call, so without a fresh reading a windowed sender whose readers
    // keep up would run past the plan's end.
    if (nowNs() >= plan_.endNs) return true;
  }
}

}  // namespace orvex::bench
