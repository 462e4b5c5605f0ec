/*
 * Drives TLS traffic through a relay in both directions of every pair and measures what arrives.
 * runRelay connects the pairs one after another, deals them out to worker threads and, given a
 * target pid, sleeps to the edges of the measured window to sample that process. Each worker loops
 * over its own ends: trySend fills the window or keeps the pace, epoll waits, readAll checks and
 * counts. Both ends of a pair belong to one worker, so a sender reads its peer's progress without
 * locks. Only deliveredLive and the end of sending are shared during a run; other results are read
 * after the join.
 */
#include "bench/relay_load.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/client_tls.h"
#include "bench/probe.h"
#include "bench/proc_stats.h"
#include "bench/session.h"
#include "bench/syscall_count.h"

namespace orvex::bench {

namespace {

// End: one side of a pair. It sends the stream tagged sendTag to its peer
// and receives the peer's stream (recvTag).
struct End {
  Connection conn;
  int32_t selfId = 0;
  int32_t peerId = 0;
  uint32_t sendTag = 0;
  uint32_t recvTag = 0;
  End* peer = nullptr;

  // Sending.
  Packet out{};
  bool writePending = false;  // out must be retried with the same bytes
  bool writeBlocked = false;  // waiting for the socket to drain
  uint64_t nextSeq = 0;       // sequence number of the next new packet
  uint64_t sent = 0;
  uint64_t nextDueNs = 0;  // paced loads

  // Receiving.
  uint64_t expectSeq = 0;
  uint64_t delivered = 0;
  uint64_t corrupt = 0;
  uint64_t duplicate = 0;
  uint64_t gaps = 0;
  bool closed = false;
};

struct Schedule {
  uint64_t startNs;
  uint64_t measureBeginNs;
  uint64_t measureEndNs;
  // Sending stops here: at the end of the measured window, or, when the
  // target's calls are counted after it, when the calling thread says so.
  const std::atomic<uint64_t>* sendEndNs;
  uint64_t drainNs;   // time allowed after that for the last packets
  uint64_t periodNs;  // 0: saturating
  int window;
};

struct WorkerResult {
  uint64_t windowPackets = 0;
  uint64_t deliveredNow = 0;
  // deliveredNow as the calling thread may read it while the load runs.
  std::atomic<uint64_t> deliveredLive{0};
  std::vector<uint64_t> latencyNs;
};

// Lost packets do not hold this up once a later one arrives: with 10 sent and number 4 lost,
// packet 9 still moves the peer's expectSeq to 10. When the last packet is lost it stays false,
// and the worker waits out drainNs.
bool drained(const End& e) { return !e.writePending && e.peer->expectSeq >= e.sent; }

// The sockets are edge-triggered, so this reads until OpenSSL asks to wait; input left behind
// might raise no further event.
void readAll(End& e, const Schedule& s, WorkerResult& wr) {
  uint8_t buf[kPacketSize];
  for (;;) {
    const int n = SSL_read(e.conn.ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      const int err = SSL_get_error(e.conn.ssl.get(), n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // SSL_get_error also looks at the thread's error queue, so an entry left here could be
        // blamed on the next connection this worker serves.
        ERR_clear_error();
        return;
      }
      e.closed = true;
      ERR_clear_error();
      return;
    }
    const uint64_t now = nowNs();
    ProbeInfo info;
    // An intact packet of another stream counts as corrupt too. expectSeq stays put, so a packet
    // damaged on the way shows up again as a gap when its successor arrives.
    if (checkProbe(buf, n, info) != ProbeCheck::kOk || info.tag != e.recvTag) {
      ++e.corrupt;
      continue;
    }
    // Late packets land here as well as repeated ones: arrivals 0, 2, 1, 3 give one gap, one
    // duplicate and three delivered.
    if (info.seq < e.expectSeq) {
      ++e.duplicate;
      continue;
    }
    if (info.seq > e.expectSeq) ++e.gaps;
    e.expectSeq = info.seq + 1;
    ++e.delivered;
    // The arrival time decides, so a packet sent during the warm-up can still give a sample.
    if (now >= s.measureBeginNs && now < s.measureEndNs) {
      ++wr.windowPackets;
      wr.latencyNs.push_back(now - info.sendNs);
    }
    wr.deliveredLive.store(++wr.deliveredNow, std::memory_order_relaxed);
  }
}

void trySend(End& e, const Schedule& s, uint64_t now) {
  while (!e.writeBlocked && !e.closed) {
    if (!e.writePending) {
      if (now >= s.sendEndNs->load(std::memory_order_relaxed)) return;
      // Limits the packets under way in one stream: with a window of 64 and nextSeq 100, sending
      // pauses while the peer's expectSeq is 36 or less.
      if (e.nextSeq - e.peer->expectSeq >= static_cast<uint64_t>(s.window)) return;
      if (s.periodNs != 0) {
        if (now < e.nextDueNs) return;
        // Adding to the due time, not to now, keeps the average rate when a wake-up is a little
        // late. With a period of 1000 and a due time of 5000, a send at 6500 leaves 6000 and the
        // next follows at once; at 9000 the schedule restarts from 9000.
        e.nextDueNs += s.periodNs;
        // After a stall, carry on at the rate instead of sending a burst.
        if (e.nextDueNs + s.periodNs < now) e.nextDueNs = now;
      }
      fillProbe(e.out, e.selfId, e.peerId, e.sendTag, e.nextSeq++);
      e.writePending = true;
      // Stamped once, before the first attempt. A retry must pass SSL_write the same bytes, and
      // the latency thus includes the time spent waiting for the socket.
      stampProbe(e.out, nowNs());
    }
    const int n = SSL_write(e.conn.ssl.get(), asBytes(e.out), static_cast<int>(kPacketSize));
    if (n == static_cast<int>(kPacketSize)) {
      e.writePending = false;
      ++e.sent;
      if (s.periodNs != 0) return;
      now = nowNs();
      continue;
    }
    const int err = SSL_get_error(e.conn.ssl.get(), n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      e.writeBlocked = true;
      return;
    }
    e.closed = true;
  }
}

void runWorker(std::vector<End*> ends, Schedule s, WorkerResult* wr) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  UniqueFd epOwner(ep);
  for (End* e : ends) {
    epoll_event ev{};
    // Edge-triggered, because a level-triggered EPOLLOUT would wake the loop constantly while the
    // sockets are writable.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = e;
    epoll_ctl(ep, EPOLL_CTL_ADD, e->conn.fd.get(), &ev);
  }
  if (s.periodNs != 0) {
    // Spread the senders over one period, so that the paced load is smooth.
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // With 4 ends and a period of 1 ms they start 0, 250, 500 and 750 microseconds after
      // startNs.
      ends[i]->nextDueNs = s.startNs + s.periodNs * i / ends.size();
    }
  }
  while (nowNs() < s.startNs) std::this_thread::yield();
  epoll_event events[256];
  for (;;) {
    uint64_t now = nowNs();
    const uint64_t sendEnd = s.sendEndNs->load(std::memory_order_relaxed);
    if (now >= sendEnd) {
      // A closed end counts as finished, since its packets can no longer arrive and would hold the
      // worker for the whole drain time.
      const bool all = std::all_of(ends.begin(), ends.end(), [](const End* e) { return drained(*e) || e->closed; });
      if (all || now >= sendEnd + s.drainNs) break;
    }
    uint64_t wake = now + 2000000;  // at most 2 ms between looks at the clock
    for (End* e : ends) {
      trySend(*e, s, now);
      if (s.periodNs != 0 && !e->writePending && e->nextDueNs < wake) wake = e->nextDueNs;
    }
    now = nowNs();
    // The sends may have run past wake; the unsigned difference would then wrap to a huge wait, so
    // 0 makes epoll only poll.
    const uint64_t waitNs = wake > now ? wake - now : 0;
    timespec ts{static_cast<time_t>(waitNs / 1000000000ULL), static_cast<long>(waitNs % 1000000000ULL)};
    const int n = epoll_pwait2(ep, events, 256, &ts, nullptr);
    for (int i = 0; i < n; ++i) {
      End* e = static_cast<End*>(events[i].data.ptr);
      if (events[i].events & EPOLLOUT) e->writeBlocked = false;
      // Errors and hang-ups go to readAll as well, where the failing SSL_read marks the end
      // closed.
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readAll(*e, s, *wr);
    }
  }
}

bool setupPair(SSL_CTX* ctx, const RelayConfig& cfg, int index, End& a, End& b) {
  if (!connectTls(ctx, cfg.port, cfg.ioTimeoutMs, a.conn)) return false;
  if (cfg.target == Target::kServer) {
    if (!greet(a.conn) || !registerClient(a.conn, a.selfId)) return false;
  }
  const int peerPort = cfg.peerPort != 0 ? cfg.peerPort : cfg.port;
  if (!connectTls(ctx, peerPort, cfg.ioTimeoutMs, b.conn)) return false;
  if (cfg.target == Target::kServer) {
    if (!greet(b.conn) || !registerClient(b.conn, b.selfId)) return false;
    if (peerPort != cfg.port && !waitListed(a.conn, a.selfId, b.selfId, cfg.ioTimeoutMs)) return false;
    if (!setupCall(a.conn, a.selfId, b.conn, b.selfId)) return false;
  } else {
    // The forwarder reads no ids; the packets carry the same kind of ids.
    a.selfId = 2 * index + 1;
    b.selfId = 2 * index + 2;
  }
  a.peerId = b.selfId;
  b.peerId = a.selfId;
  // Every direction gets its own tag: pair 3 uses 6 and 7.
  a.sendTag = b.recvTag = static_cast<uint32_t>(2 * index);
  b.sendTag = a.recvTag = static_cast<uint32_t>(2 * index + 1);
  // The ends point at each other from here on, so they must not move; runRelay holds each in its
  // own unique_ptr for that reason.
  a.peer = &b;
  b.peer = &a;
  return setNonBlocking(a.conn) && setNonBlocking(b.conn);
}

// The deadline is absolute and on the clock of nowNs, so a sleep cut short by a signal resumes
// without drifting.
void sleepUntil(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

RelayResult runRelay(SSL_CTX* ctx, const RelayConfig& cfg) {
  RelayResult result;
  std::vector<std::unique_ptr<End>> ends;
  for (int i = 0; i < cfg.pairs; ++i) {
    auto a = std::make_unique<End>();
    auto b = std::make_unique<End>();
    if (!setupPair(ctx, cfg, i, *a, *b)) {
      std::fprintf(stderr, "loadgen: set-up of pair %d failed\n", i);
      return result;
    }
    ends.push_back(std::move(a));
    ends.push_back(std::move(b));
  }
  result.setupOk = true;

  const int workers = std::max(1, std::min(cfg.workers, cfg.pairs));
  Schedule s{};
  s.startNs = nowNs() + 20000000;  // every worker starts at the same moment
  s.measureBeginNs = s.startNs + static_cast<uint64_t>(cfg.warmupS * 1e9);
  s.measureEndNs = s.measureBeginNs + static_cast<uint64_t>(cfg.measureS * 1e9);
  const bool counting = cfg.targetPid > 0 && cfg.syscallWindowS > 0;
  // While counting, the calling thread ends the sending; the bound only
  // keeps a stalled count from running on.
  std::atomic<uint64_t> sendEnd{s.measureEndNs +
                                (counting ? static_cast<uint64_t>((cfg.syscallWindowS + 20) * 1e9) : 0)};
  s.sendEndNs = &sendEnd;
  s.drainNs = static_cast<uint64_t>(cfg.drainS * 1e9);
  // The rate applies to each end, not to the whole run: 1000 packets per second give a period of
  // 1,000,000 ns.
  s.periodNs = cfg.rate > 0 ? static_cast<uint64_t>(1e9 / cfg.rate) : 0;
  s.window = cfg.rate > 0 ? std::max(cfg.window, 1024) : cfg.window;

  // Sized once, since each worker holds a pointer to its element.
  std::vector<WorkerResult> wr(static_cast<std::size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    std::vector<End*> mine;
    // Deals out whole pairs in turn: with 5 pairs and 2 workers, the first gets pairs 0, 2 and 4,
    // the second 1 and 3.
    for (int p = w; p < cfg.pairs; p += workers) {
      mine.push_back(ends[2 * p].get());
      mine.push_back(ends[2 * p + 1].get());
    }
    threads.emplace_back(runWorker, std::move(mine), s, &wr[static_cast<std::size_t>(w)]);
  }
  std::optional<double> cpu0, cpu1;
  std::optional<IoCalls> io0, io1;
  std::optional<unsigned long long> waits0, waits1;
  std::vector<std::optional<double>> also0(cfg.alsoSampled.size()), also1(cfg.alsoSampled.size());
  auto deliveredSoFar = [&wr] {
    uint64_t n = 0;
    for (const WorkerResult& w : wr) n += w.deliveredLive.load(std::memory_order_relaxed);
    return n;
  };
  if (cfg.targetPid > 0) {
    sleepUntil(s.measureBeginNs);
    cpu0 = cpuSeconds(cfg.targetPid);
    for (std::size_t i = 0; i < also0.size(); ++i) also0[i] = cpuSeconds(cfg.alsoSampled[i]);
    io0 = ioCalls(cfg.targetPid);
    waits0 = voluntarySwitches(cfg.targetPid);
    sleepUntil(s.measureEndNs);
    cpu1 = cpuSeconds(cfg.targetPid);
    for (std::size_t i = 0; i < also1.size(); ++i) also1[i] = cpuSeconds(cfg.alsoSampled[i]);
    io1 = ioCalls(cfg.targetPid);
    waits1 = voluntarySwitches(cfg.targetPid);
  }
  if (counting) {
    // perf attaches now, after the timed window; the packets are counted
    // between the two acknowledged switches, the same span as the calls.
    SyscallCounter counter;
    if (counter.start(cfg.targetPid) && counter.enable()) {
      const uint64_t p0 = deliveredSoFar();
      sleepUntil(nowNs() + static_cast<uint64_t>(cfg.syscallWindowS * 1e9));
      if (counter.disable()) {
        const uint64_t p1 = deliveredSoFar();
        if (const auto calls = counter.finish()) {
          result.perfSyscalls = *calls;
          result.perfPackets = p1 - p0;
        }
      }
    }
    // Reached whether or not the count worked; without it the workers would go on sending until
    // the bound set above.
    sendEnd.store(nowNs(), std::memory_order_relaxed);
  }
  for (std::thread& t : threads) t.join();

  for (const auto& e : ends) {
    result.sent += e->sent;
    result.delivered += e->delivered;
    result.corrupt += e->corrupt;
    result.duplicate += e->duplicate;
    result.gaps += e->gaps;
  }
  for (WorkerResult& w : wr) {
    result.windowPackets += w.windowPackets;
    result.latencyNs.insert(result.latencyNs.end(), w.latencyNs.begin(), w.latencyNs.end());
  }
  result.windowS = cfg.measureS;
  if (cpu0 && cpu1) result.cpuS = *cpu1 - *cpu0;
  for (std::size_t i = 0; i < also0.size(); ++i) {
    // The -1 keeps the list in step with alsoSampled, whose index cmdRelay uses to find the name.
    result.alsoCpuS.push_back(also0[i] && also1[i] ? *also1[i] - *also0[i] : -1);
  }
  if (io0 && io1) {
    result.ioCalls = static_cast<double>((io1->reads - io0->reads) + (io1->writes - io0->writes));
  }
  if (waits0 && waits1) result.waits = static_cast<double>(*waits1 - *waits0);

  return result;
}

}  // namespace orvex::bench
