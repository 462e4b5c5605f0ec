/*
 * Picks percentiles by rank from a sorted copy of the samples and prints them.
 */
#include "bench/times.h"

#include <algorithm>
#include <cstdio>

namespace orvex::bench {

double percentileUs(std::vector<uint64_t> ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  // The min keeps q = 1.0 in range: of 200 samples, 0.50 picks index 100, and 1.0 gives 200, cut
  // to 199.
  const std::size_t i = std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())));
  return static_cast<double>(ns[i]) / 1000.0;
}

void printTimes(const char* prefix, const std::vector<uint64_t>& ns) {
  std::printf("%s_p50_us %.1f\n", prefix, percentileUs(ns, 0.50));
  std::printf("%s_p99_us %.1f\n", prefix, percentileUs(ns, 0.99));
  std::printf("%s_max_us %.1f\n", prefix, percentileUs(ns, 1.0));
  std::printf("%s_samples %zu\n", prefix, ns.size());
}

}  // namespace orvex::bench
