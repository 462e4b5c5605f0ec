// Percentiles of a sample of times, and their "key value" lines, the same
// for every bench tool that prints times: PREFIX_p50_us, _p99_us, _max_us
// and _samples.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::bench {

// percentileUs: the q-quantile (0 to 1) of ns in microseconds, taken as the
// sample at that rank (no interpolation); 0 for an empty sample.
double percentileUs(std::vector<uint64_t> ns, double q);

// printTimes: the four lines for ns on stdout.
void printTimes(const char* prefix, const std::vector<uint64_t>& ns);

}  // namespace orvex::bench
