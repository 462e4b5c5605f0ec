// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes away.
#pragma once

#include <string>

namespace orvex::testing {

class TempDir {
 public:
  // TempDir: makes the directory; path() is empty if that failed.
  explicit TempDir(const std::string& prefix = "orvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // file: path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// readFile: the whole file, or empty if it cannot be read.
std::string readFile(const std::string& path);
// writeFile: replaces the file with text; false on failure.
bool writeFile(const std::string& path, const std::string& text);
// copyFile: copies from to to; false on failure.
bool copyFile(const std::string& from, const std::string& to);

}  // namespace orvex::testing
