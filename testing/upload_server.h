#pragma once

// Runs testing/upload_server.py (Debian's Python) as a resumable-upload
// server on 127.0.0.1 for one test, and reads back what it saw.
//
//   auto server = testing_support::UploadServer::start({"--granularity", "1024"});
//   ... upload to server->url("/upload") ...
//   platform::Value state = server->state();   // "requests", "uploads"
//
// The server ends when the object goes away (its standard input closes).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "testing/temp_dir.h"

namespace testing_support {

class UploadServer {
 public:
  // nullptr when the interpreter does not start or announces no port.
  static std::unique_ptr<UploadServer> start(const std::vector<std::string>& options = {});
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The state file as the server last wrote it (see upload_server.py).
  platform::Value state() const;
  // The requests' records (each a dictionary of header names and
  // "method", "path", "body_length").
  platform::Array requests() const;
  // The one upload's record (the first one when there are more).
  platform::Dictionary upload() const;
  // Lets a held answer (--hold) go.
  void release() const;

 private:
  UploadServer() = default;
  ScopedTempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
