#pragma once

// What the event-log uploader's tests share: the loopback collection
// service (testing/event_log_server.py) and a fixture with a private log
// tree, in-memory user defaults and a main bundle. The service speaks TLS
// with the test CA's certificate for localhost, as the real one does.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/run_loop.h"
#include "platform/server_trust.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "telemetry/event_log_uploader.h"
#include "testing/certificates.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace event_log_testing {

using platform::Bytes;
using platform::Dictionary;
using platform::Ref;

// The collection service. Replies are set as a JSON list (see the script);
// requests() reads what it decoded so far.
class CollectionServer {
 public:
  CollectionServer() {
    std::string script = std::string(QVT_SOURCE_DIR) + "/testing/event_log_server.py";
    const auto* certificates = testing_support::TestCertificates::shared();
    if (!certificates) return;
    platform::ServerTrust::addSystemTrustedCertificate(Bytes::fromString(certificates->caCertificatePEM()));
    std::vector<std::string> args = {QVT_SYSTEM_PYTHON, script, dir_.path(), certificates->trustedCertificateFile,
                                     certificates->trustedKeyFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QVT_SYSTEM_PYTHON, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 400 && pid_ > 0 && port_.empty(); ++i) {
      auto text = platform::FileManager::defaultManager()->contentsAtPath(dir_.file("port"));
      if (text) port_ = text->toString();
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~CollectionServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return !port_.empty(); }
  std::string url() const { return "https://localhost:" + port_ + "/log"; }

  // A JSON list of reply entries for the requests from now on.
  void setReplies(const std::string& json) {
    std::string script = "{\"id\": " + std::to_string(++scripts_) + ", \"replies\": " + json + "}";
    platform::writeFileAtomically(dir_.file("replies.json"), Bytes::fromString(script), 0600);
  }
  std::vector<Dictionary> requests() const {
    std::vector<Dictionary> out;
    auto text = platform::FileManager::defaultManager()->contentsAtPath(dir_.file("requests.jsonl"));
    if (!text) return out;
    std::string all = text->toString();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      auto value = platform::detail::parseJSON(std::string_view(all).substr(start, end - start));
      if (value && value->dictionary()) out.push_back(*value->dictionary());
      start = end + 1;
    }
    return out;
  }

 private:
  testing_support::ScopedTempDir dir_;
  pid_t pid_ = -1;
  int scripts_ = 0;
  std::string port_;
};

inline const platform::Value& field(const Dictionary& d, const std::string& key) {
  static const platform::Value none;
  auto found = d.find(key);
  return found == d.end() ? none : found->second;
}
inline std::string text(const platform::Value& v) { return v.string() ? *v.string() : std::string("(null)"); }
inline std::int64_t number(const platform::Value& v) { return v.integerValue().value_or(-999999); }

// The tags of the events one request carried, in order.
inline std::vector<std::string> tags(const Dictionary& request) {
  std::vector<std::string> out;
  if (auto* events = field(request, "events").array()) {
    for (const auto& e : *events) out.push_back(text(field(*e.dictionary(), "tag")));
  }
  return out;
}

inline bool pumpUntil(const std::function<bool()>& condition, double seconds = 20) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

inline Ref<QVTx_LogEvent> taggedEvent(const std::string& tag) {
  auto event = QVTx_LogEvent::message();
  event->setTag(tag);
  return event;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UserDefaults::setStorageDirectory(std::nullopt, false);
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
        "/tmp/event-log-test.app", {{platform::kBundleIdentifierKey, "com.example.EventLogTests"},
                                    {platform::kBundleVersionKey, "4711"}}));
    transport::detail::resetArbitraryLoadsFlagForTesting();
  }
  void TearDown() override {
    for (auto& logger : loggers_) logger->queue()->sync([] {});
    loggers_.clear();
    platform::Bundle::setMainBundle(nullptr);
    transport::detail::resetArbitraryLoadsFlagForTesting();
  }

  Ref<QVTx_RZNTrellowLogger> makeLogger(const std::string& directory = "") {
    auto logger = QVTx_RZNTrellowLogger::initWithoutRegisteringObservers();
    logger->setLogDirectory(directory.empty() ? tree() : directory);
    loggers_.push_back(logger);
    return logger;
  }
  std::string tree() const { return dir_.file("tree"); }
  // Waits until everything logged so far is on disk.
  static void settle(const Ref<QVTx_RZNTrellowLogger>& logger) { logger->queue()->sync([] {}); }
  std::vector<std::string> list(const std::string& path) const {
    return platform::FileManager::defaultManager()->contentsOfDirectoryAtPath(path).value_or(std::vector<std::string>{});
  }
  // Every event file of the current layout, as "<hash dir>/<name>".
  std::vector<std::string> eventFiles() const {
    std::vector<std::string> out;
    for (const auto& h : list(tree() + "/logs")) {
      for (const auto& f : list(tree() + "/logs/" + h)) {
        if (f != "context") out.push_back(h + "/" + f);
      }
    }
    return out;
  }
  // Flushes and pumps the main loop until the completion ran.
  bool flush(const Ref<QVTx_RZNTrellowLogger>& logger, double seconds = 30) {
    auto done = std::make_shared<std::atomic<int>>(0);
    logger->flushWithCompletionHandler([done] { done->fetch_add(1); });
    return pumpUntil([&] { return done->load() > 0; }, seconds);
  }

  testing_support::ScopedTempDir dir_;
  std::vector<Ref<QVTx_RZNTrellowLogger>> loggers_;
};

}  // namespace event_log_testing
