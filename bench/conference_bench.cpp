// orvex_conference_bench: what a conference costs through the real server.
// Every member is a thread with its own TLS connection, certificate,
// E2eContext and Conference (bench/conference_member.h), against a running
// server. It measures, with 8 members:
//   - the join of the 8th: from the 8th's acceptance of its invitation
//     until all 8 show every other verified, and until the 8th has read a
//     line that each of the 7 sent once it had verified the 8th (so the 8th
//     holds all 7 keys);
//   - the rekey after a leave: from the 8th's leave until each of the 7
//     left has read a line of each other sealed under the key made after
//     the leave;
//   - the steady state: every member sends 100-byte lines as fast as a
//     window of lines in flight lets: frames uploaded per line, frames the
//     server fans out per second, and the thread CPU of the receiving work
//     (TLS reads, then the Conference) per line read;
// and then, with 16 members each sending 100 lines per second for a bounded
// time, that every line arrives at every other member once and in its
// sender's order. Prints "key value" lines; exit status 1 when a step did
// not happen within its time limit, or a line was lost, repeated or
// reordered, or a member's screen had a warning.
//
//   orvex_conference_bench --pki DIR --port PORT [--prefix NAME] [--reps N]
//                          [--steady-seconds S] [--check-seconds S] [--check-rate N]
//
// DIR is a development PKI of scripts/make-pki.sh with clients NAME01 to
// NAME16 (default bench-m). The join and the leave are measured --reps
// times (default 5), each with the 8th on a fresh registration; a figure is
// the median, its _max_ twin the largest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_tls.h"
#include "bench/conference_member.h"
#include "bench/probe.h"
#include "protocol/settings.h"

namespace {

using orvex::bench::ConferenceMember;
using orvex::bench::MemberView;
using orvex::bench::nowNs;
using orvex::bench::StreamBoard;
using orvex::bench::StreamPlan;
using Group = std::vector<ConferenceMember*>;

constexpr int kStepLimitMs = 20000;
constexpr int kMembers = orvex::kMaxConferenceMembers;
constexpr std::size_t kFounders = 7;  // the conference the 8th joins
constexpr uint32_t kJoinTag = 100, kRekeyTag = 200, kSteadyTag = 300, kCheckTag = 400;

// firstLine: the first line of a secret's file (empty when unreadable).
std::string firstLine(const std::string& path) {
  std::string line;
  return orvex::readFirstLine(path, line) ? line : std::string();
}

// load: the member's TLS context for the server and its end-to-end context.
std::unique_ptr<ConferenceMember> load(const std::string& pki, const std::string& name, int slot,
                                       const std::string& phrase, int port, StreamBoard& board) {
  const std::string dir = pki + "/clients/" + name;
  orvex::bench::ClientTlsFiles tls{dir + "/client.crt", dir + "/clientkey.pem", dir + "/ca.crt", phrase};
  orvex::SslCtxPtr ctx = orvex::bench::makeClientContext(tls);
  orvex::E2eIdentityFiles files;
  files.certFile = dir + "/client.crt";
  files.keyFile = dir + "/clientkey.pem";
  files.passphrase = phrase.c_str();
  files.peerCaFile = pki + "/ca/ca.crt";
  std::string error;
  auto e2e = orvex::E2eContext::load(files, &error);
  if (!ctx || !e2e) {
    std::fprintf(stderr, "conference bench: %s: %s\n", name.c_str(), ctx ? error.c_str() : "no TLS context");
    return nullptr;
  }
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "m%02d", slot + 1);
  return std::make_unique<ConferenceMember>(slot, shortName, std::move(ctx), std::move(e2e), port, board);
}

// waitFor: until done, checking every member for a failed step meanwhile.
bool waitFor(const Group& all, const char* what, const std::function<bool()>& done) {
  const uint64_t end = nowNs() + static_cast<uint64_t>(kStepLimitMs) * 1000000;
  for (;;) {
    if (done()) return true;
    for (ConferenceMember* m : all) {
      if (!m->view().error.empty()) {
        std::fprintf(stderr, "conference bench: %s failed while waiting for %s\n", m->name().c_str(), what);
        return false;
      }
    }
    if (nowNs() > end) {
      std::fprintf(stderr, "conference bench: no %s within %d s\n", what, kStepLimitMs / 1000);
      for (ConferenceMember* m : all) {
        const MemberView v = m->view();
        std::string tags;
        for (const auto& [tag, seen] : v.tags) tags += " " + std::to_string(tag) + ":" + std::to_string(seen.count);
        std::fprintf(stderr, "  %s: client#%d, conference %u, %zu verified, lines per tag%s\n", m->name().c_str(), v.id,
                     v.conference, v.verified, tags.c_str());
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// caughtUp: every member of g has carried out its commands.
bool caughtUp(const Group& all, const Group& g) {
  return waitFor(all, "the members' commands",
                 [&] { return std::all_of(g.begin(), g.end(), [](ConferenceMember* m) { return m->caughtUp(); }); });
}

bool allVerified(const Group& g, std::size_t n) {
  return std::all_of(g.begin(), g.end(), [n](ConferenceMember* m) {
    const MemberView v = m->view();
    return v.conference != 0 && v.verified == n;
  });
}

uint64_t tagCount(const MemberView& v, uint32_t tag) {
  const auto it = v.tags.find(tag);
  return it == v.tags.end() ? 0 : it->second.count;
}

uint64_t tagLatest(const MemberView& v, uint32_t tag) {
  const auto it = v.tags.find(tag);
  return it == v.tags.end() ? 0 : it->second.latestNs;
}

double ms(uint64_t from, uint64_t to) { return to > from ? static_cast<double>(to - from) / 1e6 : 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

Group plus(Group g, ConferenceMember* m) {
  g.push_back(m);
  return g;
}

// Figures: the bench's readings, printed at the end.
struct Figures {
  std::vector<double> joinVerifiedMs, joinKeysMs, rekeyMs;
  double framesPerLine = 0, fanoutPerS = 0, steadyReadUs = 0, steadyOpenUs = 0;
  uint64_t steadyLines = 0;
  double checkReadUs = 0, checkOpenUs = 0;
  uint64_t checkSent = 0;
  uint64_t delivered = 0, lost = 0, duplicate = 0, outOfOrder = 0, warnings = 0;
};

// join: joiner is invited into founders' conference; each founder sends a
// line once it has verified the joiner.
bool join(const Group& all, const Group& founders, ConferenceMember& joiner, uint32_t tag, Figures& f) {
  for (ConferenceMember* m : founders) m->sendWhenVerified(founders.size(), tag);
  if (!caughtUp(all, founders)) return false;
  founders.front()->invite({joiner.view().id});
  const Group everyone = plus(founders, &joiner);
  if (!waitFor(all, "join of the 8th", [&] {
        return allVerified(everyone, founders.size()) && tagCount(joiner.view(), tag) == founders.size();
      })) {
    return false;
  }
  const MemberView j = joiner.view();
  uint64_t verifiedAt = 0;
  for (ConferenceMember* m : everyone) verifiedAt = std::max(verifiedAt, m->view().verifiedNs);
  f.joinVerifiedMs.push_back(ms(j.acceptedNs, verifiedAt));
  f.joinKeysMs.push_back(ms(j.acceptedNs, tagLatest(j, tag)));
  return true;
}

// rekey: leaver leaves; each of the others sends a line once it has taken
// the leave (its new key already on its way to the rest).
bool rekey(const Group& all, const Group& stay, ConferenceMember& leaver, uint32_t tag, Figures& f) {
  const int32_t gone = leaver.view().id;
  for (ConferenceMember* m : stay) m->sendWhenLeft(gone, tag);
  if (!caughtUp(all, stay)) return false;
  leaver.leave();
  const std::size_t others = stay.size() - 1;
  if (!waitFor(all, "rekey after the leave", [&] {
        return allVerified(stay, others) && std::all_of(stay.begin(), stay.end(), [&](ConferenceMember* m) {
                 return tagCount(m->view(), tag) == others;
               });
      })) {
    return false;
  }
  uint64_t readAt = 0;
  for (ConferenceMember* m : stay) readAt = std::max(readAt, tagLatest(m->view(), tag));
  f.rekeyMs.push_back(ms(leaver.view().leftNs, readAt));
  // A fresh registration for the next join: the others refuse the frames
  // of an id that has left.
  leaver.reconnect();
  return waitFor(all, "the leaver's new registration", [&] {
    const MemberView v = leaver.view();
    return v.ready && v.id != gone;
  });
}

struct StreamTotals {
  uint64_t startNs = 0, sent = 0, frames = 0, received = 0, readCpuNs = 0, openCpuNs = 0, lastReadNs = 0;
};

// runStream: every member of g streams by plan, then the drain, then each
// one's result; the completeness of what arrived goes into f.
bool runStream(const Group& all, const Group& g, StreamBoard& board, StreamPlan plan, double seconds, StreamTotals& t,
               Figures& f) {
  board.reset();
  plan.slots.clear();
  for (ConferenceMember* m : g) plan.slots.push_back(m->slot());
  plan.startNs = nowNs() + 20'000'000;
  plan.endNs = plan.startNs + static_cast<uint64_t>(seconds * 1e9);
  t.startNs = plan.startNs;
  for (ConferenceMember* m : g) m->stream(plan);
  std::this_thread::sleep_for(std::chrono::nanoseconds(plan.endNs - nowNs()));
  const bool drained = waitFor(all, "the stream's last lines", [&] {
    for (const int s : plan.slots) {
      if (!board.done[s].load(std::memory_order_acquire)) return false;
    }
    for (const int r : plan.slots) {
      for (const int s : plan.slots) {
        if (r != s && board.received[r][s].load() < board.sent[s].load()) return false;
      }
    }
    return true;
  });
  for (ConferenceMember* m : g) m->endStream();
  if (!waitFor(all, "the stream's end", [&] {
        return std::all_of(g.begin(), g.end(), [](ConferenceMember* m) { return m->view().streamEnded; });
      })) {
    return false;
  }
  for (ConferenceMember* m : g) {
    const MemberView v = m->view();
    t.sent += v.stream.linesSent;
    t.frames += v.stream.framesSent;
    t.received += v.stream.tally.received();
    t.readCpuNs += v.stream.readCpuNs;
    t.openCpuNs += v.stream.openCpuNs;
    t.lastReadNs = std::max(t.lastReadNs, v.stream.lastReadNs);
    f.duplicate += v.stream.tally.duplicates();
    f.outOfOrder += v.stream.tally.outOfOrder();
    for (ConferenceMember* s : g) {
      if (s == m) continue;
      const uint64_t sent = board.sent[static_cast<std::size_t>(s->slot())].load();
      const uint64_t got = v.stream.tally.distinct(s->slot());
      f.delivered += got;
      f.lost += sent > got ? sent - got : 0;
    }
  }
  return drained;
}

double usPer(uint64_t ns, uint64_t n) { return n == 0 ? 0 : static_cast<double>(ns) / 1e3 / static_cast<double>(n); }

}  // namespace

int main(int argc, char** argv) {
  std::string pki, prefix = "bench-m";
  int port = 0, reps = 5, checkRate = 100;
  double steadySeconds = 3, checkSeconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--pki") pki = argv[i + 1];
    if (opt == "--port") port = std::atoi(argv[i + 1]);
    if (opt == "--prefix") prefix = argv[i + 1];
    if (opt == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--steady-seconds") steadySeconds = std::max(0.1, std::atof(argv[i + 1]));
    if (opt == "--check-seconds") checkSeconds = std::max(0.1, std::atof(argv[i + 1]));
    if (opt == "--check-rate") checkRate = std::max(1, std::atoi(argv[i + 1]));
  }
  if (pki.empty() || port <= 0) {
    std::fprintf(stderr,
                 "usage: orvex_conference_bench --pki DIR --port PORT [--prefix NAME] [--reps N] "
                 "[--steady-seconds S] [--check-seconds S] [--check-rate N]\n");
    return 2;
  }

  StreamBoard board;
  board.reset();
  std::vector<std::unique_ptr<ConferenceMember>> owned;
  {
    std::string phrase = firstLine(pki + "/secrets/client_passphrase");
    for (int slot = 0; slot < kMembers; ++slot) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), slot + 1);
      owned.push_back(load(pki, name, slot, phrase, port, board));
      if (!owned.back()) break;
    }
    std::memset(phrase.data(), 0, phrase.size());
    if (!owned.back()) return 1;
  }
  Group all;
  for (auto& m : owned) all.push_back(m.get());
  for (ConferenceMember* m : all) {
    if (!m->start()) return 1;
  }
  if (!waitFor(all, "every member's registration", [&] {
        return std::all_of(all.begin(), all.end(), [](ConferenceMember* m) { return m->view().ready; });
      })) {
    return 1;
  }

  const Group founders(all.begin(), all.begin() + kFounders);
  ConferenceMember& joiner = *all[kFounders];
  const Group later(all.begin() + kFounders + 1, all.end());
  Figures f;

  // The conference of 7 that the 8th joins.
  std::vector<int32_t> ids;
  for (std::size_t i = 1; i < founders.size(); ++i) ids.push_back(founders[i]->view().id);
  founders.front()->invite(ids);
  if (!waitFor(all, "the conference of 7", [&] { return allVerified(founders, founders.size() - 1); })) return 1;

  for (int r = 0; r < reps; ++r) {
    if (!join(all, founders, joiner, kJoinTag + static_cast<uint32_t>(r), f)) return 1;
    if (!rekey(all, founders, joiner, kRekeyTag + static_cast<uint32_t>(r), f)) return 1;
  }

  // The steady state: 8 members, each as fast as its window lets.
  const Group eight = plus(founders, &joiner);
  founders.front()->invite({joiner.view().id});
  if (!waitFor(all, "the conference of 8", [&] { return allVerified(eight, eight.size() - 1); })) return 1;
  StreamPlan steady;
  steady.tag = kSteadyTag;
  StreamTotals st;
  const bool steadyDrained = runStream(all, eight, board, steady, steadySeconds, st, f);

  // Completeness: 16 members, each at checkRate lines per second.
  ids.clear();
  for (ConferenceMember* m : later) ids.push_back(m->view().id);
  founders.front()->invite(ids);
  if (!waitFor(all, "the conference of 16", [&] { return allVerified(all, all.size() - 1); })) return 1;
  StreamPlan check;
  check.tag = kCheckTag;
  check.linesPerSecond = checkRate;
  StreamTotals ct;
  const bool checkDrained = runStream(all, all, board, check, checkSeconds, ct, f);
  for (ConferenceMember* m : all) f.warnings += m->view().warnings;

  std::printf("conf_members %zu\n", eight.size());
  std::printf("conf_reps %d\n", reps);
  std::printf("conf_join_verified_ms %.3f\n", median(f.joinVerifiedMs));
  std::printf("conf_join_verified_max_ms %.3f\n", largest(f.joinVerifiedMs));
  std::printf("conf_join_keys_ms %.3f\n", median(f.joinKeysMs));
  std::printf("conf_join_keys_max_ms %.3f\n", largest(f.joinKeysMs));
  std::printf("conf_rekey_ms %.3f\n", median(f.rekeyMs));
  std::printf("conf_rekey_max_ms %.3f\n", largest(f.rekeyMs));
  std::printf("conf_steady_seconds %.2f\n", steadySeconds);
  std::printf("conf_steady_lines_sent %llu\n", static_cast<unsigned long long>(st.sent));
  std::printf("conf_frames_per_line %.3f\n", st.sent == 0 ? 0 : static_cast<double>(st.frames) / st.sent);
  std::printf("conf_fanout_frames_per_s %.0f\n",
              st.lastReadNs <= st.startNs ? 0 : static_cast<double>(st.received) * 1e9 / (st.lastReadNs - st.startNs));
  std::printf("conf_read_cpu_us_per_line %.3f\n", usPer(st.readCpuNs + st.openCpuNs, st.received));
  std::printf("conf_tls_cpu_us_per_line %.3f\n", usPer(st.readCpuNs, st.received));
  std::printf("conf_open_cpu_us_per_line %.3f\n", usPer(st.openCpuNs, st.received));
  std::printf("conf16_members %zu\n", all.size());
  std::printf("conf16_lines_per_s_per_member %d\n", checkRate);
  std::printf("conf16_seconds %.2f\n", checkSeconds);
  std::printf("conf16_lines_sent %llu\n", static_cast<unsigned long long>(ct.sent));
  std::printf("conf16_read_cpu_us_per_line %.3f\n", usPer(ct.readCpuNs + ct.openCpuNs, ct.received));
  std::printf("delivered %llu\n", static_cast<unsigned long long>(f.delivered));
  std::printf("lost %llu\n", static_cast<unsigned long long>(f.lost));
  std::printf("duplicate %llu\n", static_cast<unsigned long long>(f.duplicate));
  std::printf("out_of_order %llu\n", static_cast<unsigned long long>(f.outOfOrder));
  std::printf("warnings %llu\n", static_cast<unsigned long long>(f.warnings));
  const bool intact = steadyDrained && checkDrained && f.lost == 0 && f.duplicate == 0 && f.outOfOrder == 0 &&
                      f.warnings == 0 && st.frames == st.sent && ct.frames == ct.sent;
  std::printf("intact %d\n", intact ? 1 : 0);
  return intact ? 0 : 1;
}
