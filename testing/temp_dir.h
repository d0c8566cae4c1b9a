#pragma once

// A private temporary directory for one test (mode 0700), removed with
// everything in it when the object goes away.

#include <string>

namespace testing_support {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command line and answers its standard output (for oracle tools
// such as sqlite3 or openssl); `status` receives the exit status.
std::string runCommand(const std::string& commandLine, int* status = nullptr);

}  // namespace testing_support
