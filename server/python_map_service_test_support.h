#pragma once

// Starts and drives testing/zoma_map_service.py, the loopback map service
// around the independent Python codec, for end-to-end tests and the demo.
//
//   auto service = qvt_testing::PythonMapService::start();
//   service->setPlan(R"([{"cookie": 42}])");
//   ... a connection posts to service->url() ...
//   service->summaries();   // one line per batch: "n=1 version=24 cookie=0 ids=15,62 ..."
//
// The service's directory is private and removed with the object; the
// service ends when the object goes (its standard input closes) and is
// reaped. Every wait is bounded.
//
// Test-only: header-only, not part of the library.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/url.h"
#include "testing/temp_dir.h"

namespace qvt_testing {

class PythonMapService {
 public:
  // nullptr when the interpreter cannot start or no port appears in time.
  static std::unique_ptr<PythonMapService> start(double timeoutSeconds = 30) {
    std::unique_ptr<PythonMapService> service(new PythonMapService());
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const std::string python = QVT_SYSTEM_PYTHON;
    const std::string script = std::string(QVT_SOURCE_DIR) + "/testing/zoma_map_service.py";
    const std::string dir = service->dir_.path();
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      execl(python.c_str(), python.c_str(), script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    service->pid_ = pid;
    service->stdin_ = fds[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(service->dir_.file("port"));
      if (in >> service->port_ && service->port_ > 0) return service;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        service->pid_ = -1;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  ~PythonMapService() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      // It ends on its own once its input closes; make sure within a bound.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string urlString(const std::string& path = "/batch") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  platform::Ref<platform::URL> url(const std::string& path = "/batch") const {
    return platform::URL::URLWithString(urlString(path));
  }

  // A JSON list of answers, one per batch in turn (the last repeats).
  void setPlan(const std::string& json) { writeFile("plan.json", json); }
  // A JSON object {path: text} served to GET requests.
  void setTexts(const std::string& json) { writeFile("texts.json", json); }

  std::vector<std::string> summaries() const { return lines("summary.txt"); }
  std::vector<std::string> log() const { return lines("log.jsonl"); }
  std::size_t batchCount() const { return summaries().size(); }
  // The message of every request of kind `requestID` the service decoded, as
  // its JSON object (keys sorted), batch by batch in the order they came.
  std::vector<std::string> decodedMessages(int requestID) const {
    std::vector<std::string> out;
    const std::string key = "\"id\": " + std::to_string(requestID) + ", \"message\": ";
    for (const std::string& line : log()) {
      for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        out.push_back(jsonObjectAt(line, at + key.size()));
      }
    }
    return out;
  }

 private:
  PythonMapService() = default;

  void writeFile(const std::string& name, const std::string& text) {
    const std::string tmp = dir_.file(name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    std::rename(tmp.c_str(), dir_.file(name).c_str());
  }
  // The JSON object that starts at `start` (strings may hold braces).
  static std::string jsonObjectAt(const std::string& text, std::size_t start) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return text.substr(start, i + 1 - start);
      }
    }
    return "(unterminated)";
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file(name));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  testing_support::ScopedTempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace qvt_testing
