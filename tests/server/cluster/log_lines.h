// LogLines: the lines a cluster's registry logs, from any of its threads,
// for a test to look into.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

class LogLines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace orvex
