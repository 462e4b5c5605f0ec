// orvex_conference_keys_bench: the CPU of a conference line's cryptography,
// in one process: seal of a line of one frame, open of it at a receiver,
// the same per frame of the longest line, and the dearer cases that a
// receiver meets now and then (a step derived ahead, a share taken). Each
// figure is the median over --reps runs of a loop. Prints "key value" lines.
//
// The keys are random ones made here; none is printed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/conference/sender_keys.h"

namespace {

using orvex::FrameBytes;
using orvex::MemberKeys;
using orvex::OwnSenderKey;

constexpr orvex::ConferenceIdentity kIdentity = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int32_t kSender = 7;

volatile std::size_t gSink;

uint64_t cpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// medianUs: the median over reps of the CPU per unit of one run, in
// microseconds; run returns its units and its CPU in ns.
double medianUs(int reps, const std::function<std::pair<int, uint64_t>()>& run) {
  std::vector<double> us;
  for (int i = 0; i < reps; ++i) {
    const auto [units, ns] = run();
    us.push_back(static_cast<double>(ns) / 1e3 / units);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

struct Pair {
  Pair() : receiver(kIdentity) {
    if (!sender.renew()) std::abort();
    receiver.addShare(kSender, sender.share());
  }
  OwnSenderKey sender;
  MemberKeys receiver;
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 21;
  if (argc == 3 && std::strcmp(argv[1], "--reps") == 0) reps = std::max(1, std::atoi(argv[2]));
  constexpr int kLines = 2000;
  const std::string shortLine(100, 'm');
  const std::string longest(orvex::kMaxConferenceLine, 'l');

  // A line of one frame: seal, then open, each timed on its own.
  const auto lineFigures = [&](const std::string& line, double& sealUs, double& openUs) {
    std::vector<double> seals, opens;
    for (int r = 0; r < reps; ++r) {
      Pair p;
      const int count = line.size() > 1000 ? kLines / 50 : kLines;
      std::vector<std::vector<FrameBytes>> sealed;
      sealed.reserve(static_cast<std::size_t>(count));
      std::size_t frames = 0;
      const uint64_t s0 = cpuNs();
      for (int i = 0; i < count; ++i) sealed.push_back(p.sender.seal(kIdentity, kSender, line));
      const uint64_t s1 = cpuNs();
      for (const auto& f : sealed) frames += f.size();
      std::size_t shown = 0;
      const uint64_t o0 = cpuNs();
      for (const auto& frameSet : sealed) {
        for (const FrameBytes& f : frameSet) shown += p.receiver.open(kSender, f.data(), f.size()).lines.size();
      }
      const uint64_t o1 = cpuNs();
      if (shown != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "conference keys bench: lines lost\n");
        std::exit(1);
      }
      gSink = shown;
      seals.push_back(static_cast<double>(s1 - s0) / 1e3 / static_cast<double>(frames));
      opens.push_back(static_cast<double>(o1 - o0) / 1e3 / static_cast<double>(frames));
    }
    std::sort(seals.begin(), seals.end());
    std::sort(opens.begin(), opens.end());
    sealUs = seals[seals.size() / 2];
    openUs = opens[opens.size() / 2];
  };
  double sealUs = 0, openUs = 0, longSealUs = 0, longOpenUs = 0;
  lineFigures(shortLine, sealUs, openUs);
  lineFigures(longest, longSealUs, longOpenUs);

  // A receiver that derives the next step for the first frame after a join.
  const double aheadUs = medianUs(reps, [&] {
    Pair p;
    std::vector<FrameBytes> frames;
    for (int i = 0; i < 16; ++i) {
      if (!p.sender.ratchet()) std::abort();
      frames.push_back(p.sender.seal(kIdentity, kSender, shortLine)[0]);
    }
    const uint64_t t0 = cpuNs();
    for (const FrameBytes& f : frames) gSink = p.receiver.open(kSender, f.data(), f.size()).lines.size();
    return std::make_pair(16, cpuNs() - t0);
  });

  // A share taken (its key material derived) by a receiver.
  const double shareUs = medianUs(reps, [&] {
    OwnSenderKey sender;
    if (!sender.renew()) std::abort();
    const orvex::SenderKeyShare share = sender.share();
    MemberKeys receiver(kIdentity);
    const uint64_t t0 = cpuNs();
    for (int32_t m = 1; m <= 100; ++m) gSink = receiver.addShare(m, share).lines.size();
    return std::make_pair(100, cpuNs() - t0);
  });

  std::printf("conference_seal_us_per_line_100B %.2f\n", sealUs);
  std::printf("conference_open_us_per_line_100B %.2f\n", openUs);
  std::printf("conference_seal_us_per_frame_longest_line %.2f\n", longSealUs);
  std::printf("conference_open_us_per_frame_longest_line %.2f\n", longOpenUs);
  std::printf("conference_open_us_one_step_ahead %.2f\n", aheadUs);
  std::printf("conference_add_share_us %.2f\n", shareUs);
  return 0;
}
