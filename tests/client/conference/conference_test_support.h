// What the sender keys' tests share: a conference's identity, its members'
// ids, and a receiver's results written as short words, so that a case's
// whole outcome is one string to compare.
#pragma once

#include <string>
#include <vector>

#include "client/conference/sender_keys.h"

namespace orvex::test {

constexpr ConferenceIdentity kIdentity = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                          0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr int32_t kAlice = 7;
constexpr int32_t kCarol = 9;

inline const char* problemWord(FrameProblem p) {
  switch (p) {
    case FrameProblem::kForged:
      return "forged";
    case FrameProblem::kReplayed:
      return "replayed";
    case FrameProblem::kDeparted:
      return "departed";
    case FrameProblem::kMissing:
      return "missing";
    case FrameProblem::kKeyNeverCame:
      return "nevercame";
  }
  return "?";
}

// describe: "7:forged 7:missing*2 7=hello", the issues first, then the lines;
// a line longer than 40 bytes as its length.
inline std::string describe(const FrameResult& r) {
  std::string out;
  auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  for (const FrameIssue& i : r.issues) {
    add(std::to_string(i.member) + ":" + problemWord(i.problem) + (i.count != 1 ? "*" + std::to_string(i.count) : ""));
  }
  for (const OpenedLine& l : r.lines) {
    add(std::to_string(l.sender) + "=" + (l.text.size() <= 40 ? l.text : "#" + std::to_string(l.text.size())));
  }
  return out;
}

inline FrameResult openFrame(MemberKeys& keys, int32_t sender, const FrameBytes& frame) {
  return keys.open(sender, frame.data(), frame.size());
}

// openAll: every frame from sender, the results described one after another.
inline std::string openAll(MemberKeys& keys, int32_t sender, const std::vector<FrameBytes>& frames) {
  std::string out;
  for (const FrameBytes& f : frames) {
    const std::string d = describe(openFrame(keys, sender, f));
    if (!d.empty()) out += (out.empty() ? "" : " ") + d;
  }
  return out;
}

// sealOne: the single frame of a short line.
inline FrameBytes sealOne(OwnSenderKey& key, int32_t sender, const std::string& line) {
  std::vector<FrameBytes> frames = key.seal(kIdentity, sender, line);
  return frames.size() == 1 ? frames[0] : FrameBytes();
}

}  // namespace orvex::test
