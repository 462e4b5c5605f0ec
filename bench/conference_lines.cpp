/*
 * Writes a line's label as fixed-width text, reads it back, and judges what arrived at one
 * receiver. A sender's text comes from conferenceLine; the receiver passes it to
 * readConferenceLine and hands the slot and number found to LineTally::take, which keeps one
 * bitmap per sender. Loss is not counted here: a caller compares distinct with the number of lines
 * sent.
 */
#include "bench/conference_lines.h"

#include <cstdio>

namespace orvex::bench {

namespace {

constexpr std::size_t kTagDigits = 6;
constexpr std::size_t kSlotDigits = 2;
constexpr std::size_t kSeqDigits = 10;
// 1 + 6 + 1 + 2 + 1 + 10 + 1 = 22 bytes, the closing space included.
constexpr std::size_t kLabelBytes = 1 + kTagDigits + 1 + kSlotDigits + 1 + kSeqDigits + 1;
// A sender's sequence numbers the tally keeps track of at most.
constexpr uint64_t kMaxSeq = 10'000'000;

// digits: the decimal number of n digits at text[at], or nullopt.
std::optional<uint64_t> digits(std::string_view text, std::size_t at, std::size_t n) {
  // There is no bounds check here: the caller must know that text reaches at + n.
  uint64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return v;
}

}  // namespace

// Tag 300, slot 3, number 42 give "L000300 03 0000000042 " and, at 100 bytes, 78 times 'x'.
std::string conferenceLine(const LineLabel& label, std::size_t bytes) {
  char head[32];
  std::snprintf(head, sizeof head, "L%06u %02u %010llu ", static_cast<unsigned>(label.tag % 1000000),
                static_cast<unsigned>(label.slot) % 100, static_cast<unsigned long long>(label.seq % 10000000000ULL));
  std::string text(head, kLabelBytes);
  if (bytes > text.size()) text.append(bytes - text.size(), 'x');
  return text;
}

std::optional<LineLabel> readConferenceLine(std::string_view text) {
  if (text.size() < kLabelBytes || text[0] != 'L') return std::nullopt;
  const std::size_t slotAt = 1 + kTagDigits + 1;
  const std::size_t seqAt = slotAt + kSlotDigits + 1;
  const auto tag = digits(text, 1, kTagDigits);
  const auto slot = digits(text, slotAt, kSlotDigits);
  const auto seq = digits(text, seqAt, kSeqDigits);
  if (!tag || !slot || !seq || *slot >= static_cast<uint64_t>(kMaxSlots)) return std::nullopt;
  return LineLabel{static_cast<uint32_t>(*tag), static_cast<int>(*slot), *seq};
}

void LineTally::take(int slot, uint64_t seq) {
  ++received_;
  if (slot < 0 || slot >= kMaxSlots || seq >= kMaxSeq) {
    ++outOfOrder_;  // no line of this bench carries such a label
    return;
  }
  Sender& s = senders_[static_cast<std::size_t>(slot)];
  // Adding the old size keeps resizes rare: at size 3, number 3 makes it 7.
  if (seq >= s.seen.size()) s.seen.resize(static_cast<std::size_t>(seq) + 1 + s.seen.size(), false);
  if (s.seen[seq]) {
    ++duplicates_;
    return;
  }
  s.seen[seq] = true;
  ++s.distinct;
  // After 0 and 2, number 1 is out of order and highest stays 2.
  if (s.distinct > 1 && seq < s.highest) {
    ++outOfOrder_;
  } else {
    s.highest = seq;
  }
}

uint64_t LineTally::distinct(int slot) const {
  if (slot < 0 || slot >= kMaxSlots) return 0;
  return senders_[static_cast<std::size_t>(slot)].distinct;
}

}  // namespace orvex::bench
