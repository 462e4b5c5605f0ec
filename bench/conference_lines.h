// The lines of the conference bench: each line's text names its phase, its
// sender and its place in that sender's order, so that a receiver can tell
// a line that arrived once and in order from one that was lost, repeated or
// reordered; and the tally of one phase's lines at one receiver.
//
// Text: 'L', the tag (6 digits), ' ', the sender's slot (2 digits), ' ',
// the sequence number (10 digits), ' ', then 'x' up to the line's length.
// Fixed-width fields, so that reading a label costs next to nothing beside
// the line's cryptography.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/conference_wire.h"

namespace orvex::bench {

constexpr std::size_t kBenchLineBytes = 100;
constexpr int kMaxSlots = kMaxConferenceMembers;

struct LineLabel {
  uint32_t tag = 0;
  int slot = 0;
  uint64_t seq = 0;
};

// conferenceLine: the text of a line (bytes at least the label's 21).
std::string conferenceLine(const LineLabel& label, std::size_t bytes = kBenchLineBytes);
// readConferenceLine: the label, or nullopt for any other text.
std::optional<LineLabel> readConferenceLine(std::string_view text);

// LineTally: the lines of one phase at one receiver, per sender slot. A
// line seen before is a duplicate; one below the highest seen so far from
// its sender, not seen before, is out of order; what never came is lost.
class LineTally {
 public:
  void take(int slot, uint64_t seq);
  uint64_t received() const { return received_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t outOfOrder() const { return outOfOrder_; }
  // distinct: the sender's lines seen at least once.
  uint64_t distinct(int slot) const;

 private:
  struct Sender {
    std::vector<bool> seen;
    uint64_t distinct = 0;
    uint64_t highest = 0;
  };
  std::array<Sender, kMaxSlots> senders_;
  uint64_t received_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t outOfOrder_ = 0;
};

}  // namespace orvex::bench
