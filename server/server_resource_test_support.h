#pragma once

// The resource tests' shared fixture: a manager over the fake connection, a
// real disk store in a temporary directory, virtual time, and helpers to
// answer request 39 the way the map service does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/time_source.h"
#include "platform/url.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "server/connection_fake.h"
#include "server/protobuffer_request.h"
#include "server/server_resource_manager.h"
#include "testing/temp_dir.h"

namespace resource_test {

using platform::Bytes;
using platform::Ref;

// Records handed to a callback, in arrival order; shared with the callbacks
// so that a late one never touches a finished test.
class Answers {
 public:
  QVTServerResourceManager::Callback callback() {
    return [self = self_](Ref<QVTServerResource> record) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->records.push_back(std::move(record));
      self->changed.notify_all();
    };
  }
  // False when fewer than `n` arrived within 10 s.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(self_->mutex);
    return self_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return self_->records.size() >= n; });
  }
  std::vector<Ref<QVTServerResource>> records() {
    std::lock_guard<std::mutex> lock(self_->mutex);
    return self_->records;
  }
  Ref<QVTServerResource> at(std::size_t i) { return records().at(i); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Ref<QVTServerResource>> records;
  };
  std::shared_ptr<State> self_ = std::make_shared<State>();
};

class TestLoader : public QVTOfflineResourceLoader {
 public:
  Ref<platform::Image> imageForStringURL(const std::string& url, bool isImageLayer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(url, isImageLayer);
    auto it = images_.find(url);
    return it == images_.end() ? nullptr : it->second;
  }
  void setImage(const std::string& url, Ref<platform::Image> image) {
    std::lock_guard<std::mutex> lock(mutex_);
    images_[url] = std::move(image);
  }
  std::vector<std::pair<std::string, bool>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Ref<platform::Image>> images_;
  std::vector<std::pair<std::string, bool>> calls_;
};

struct Entry {
  std::optional<std::int32_t> code = 200;
  std::optional<std::string> contentType = "image/png";
  std::optional<Bytes> body;
  std::uint64_t hash = 0;
};

class ResourceManagerTest : public ::testing::Test {
 protected:
  ResourceManagerTest() : time_(1'700'000'000.0) {
    std::filesystem::create_directories(dir_.file("Model.bundle"));
    std::ofstream(dir_.file("Model.bundle/QVTCacheStorage.momd")) << "model";
    connection_ = qvt_testing::FakeZOMAConnection::create();
    clock_ = QVTSystemClock::create();
    loader_ = std::make_shared<TestLoader>();
    queue_ = platform::DispatchQueue::serial("test.resource.callbacks");
    manager_ = makeManager();
  }
  ~ResourceManagerTest() override {
    // Unanswered requests hold the manager through their handlers.
    connection_->takeRequests();
    if (manager_) manager_->waitForCompletionWithTimeout(10);
  }

  Ref<QVTServerResourceManager> makeManager(std::uint64_t capacity = 100) {
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "ResourceDiskCache", platform::Bundle::bundleWithPath(dir_.file("Model.bundle")), std::nullopt,
        platform::URL::fileURLWithPath(dir_.path()));
    return QVTServerResourceManager::initWithConnection(connection_, loader_, descriptor, clock_, capacity, 0);
  }
  bool start() {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    manager_->startWithCompletionHandler([done](auto names) { done->set_value(names.has_value()); });
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
  }
  std::string storeFile() const { return dir_.file("QVTCacheStorage-ResourceDiskCache/ResourceDiskCache.sqlite"); }
  std::string sqlite(const std::string& query) {
    manager_->waitForCompletionWithTimeout(10);
    return testing_support::runCommand("sqlite3 '" + storeFile() + "' \"" + query + "\"");
  }

  std::int64_t nowMillis() { return clock_->currentTimeMillis(); }

  // The next request sent (waits up to 10 s); null when none came.
  Ref<QVTZOMAProtobufferRequest> nextRequest() {
    for (int i = 0; i < 10000; ++i) {
      auto sent = connection_->sentRequests();
      if (sent.size() > taken_) return platform::dynamicCast<QVTZOMAProtobufferRequest>(sent[taken_++]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
  // True when no further request came within a short while.
  bool noFurtherRequest() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return connection_->sentRequests().size() == taken_;
  }
  // Waits (up to 10 s) until the fetch of `url` has reached the memory
  // cache, so the reply's time is taken before the test moves the clock.
  bool waitInMemory(const std::string& url) {
    for (int i = 0; i < 10000; ++i) {
      if (manager_->resourceFromMemCacheForKey(url)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  static QVTx_VDWResourceRequestProto* messageOf(const Ref<QVTZOMAProtobufferRequest>& request) {
    return dynamic_cast<QVTx_VDWResourceRequestProto*>(request->protobuffer().get());
  }

  static Ref<QVTx_VDWResourceResponseProto> replyWith(const std::vector<Entry>& entries, const std::string& url) {
    auto reply = QVTx_VDWResourceResponseProto::message();
    for (const Entry& e : entries) {
      auto entry = QVTx_VDWResourceResponseProto_Response::message();
      entry->setUrl(url);
      if (e.code) entry->setResponseCode(*e.code);
      if (e.contentType) entry->setContentType(*e.contentType);
      if (e.body) entry->setBody(*e.body);
      entry->setHash_p(e.hash);
      reply->responseArray()->addObject(entry.get());
    }
    return reply;
  }
  void answer(const Ref<QVTZOMAProtobufferRequest>& request, const std::vector<Entry>& entries) {
    ASSERT_TRUE(request);
    auto reply = replyWith(entries, messageOf(request)->url());
    EXPECT_TRUE(connection_->answer(request, qvt_testing::FakeZOMAConnection::frame(reply.get())));
  }
  void answer(const Ref<QVTZOMAProtobufferRequest>& request, Entry entry) {
    answer(request, std::vector<Entry>{std::move(entry)});
  }

  // One lookup answered: sends it, answers the request it makes (when
  // `entry` is given) and waits for the record.
  Ref<QVTServerResource> fetch(const std::string& url, std::optional<Entry> entry = std::nullopt) {
    Answers answers;
    manager_->requestResourceWithURLString(url, queue_, answers.callback());
    if (entry) answer(nextRequest(), *entry);
    if (!answers.waitFor(1)) return nullptr;
    return answers.at(0);
  }

  platform::TestTimeSource time_;
  testing_support::ScopedTempDir dir_;
  Ref<qvt_testing::FakeZOMAConnection> connection_;
  Ref<QVTSystemClock> clock_;
  std::shared_ptr<TestLoader> loader_;
  Ref<platform::DispatchQueue> queue_;
  Ref<QVTServerResourceManager> manager_;
  std::size_t taken_ = 0;
};

}  // namespace resource_test
