// The resource manager over the real connection and HTTP on loopback,
// against the Python map service, whose codec is written independently of
// ours: request 39 goes out once for two callers, its reply is read back,
// and the record then answers from memory and, after a restart, from disk.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/bundle.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "server/connection.h"
#include "server/connection_test_support.h"
#include "server/python_map_service_test_support.h"
#include "server/server_resource_manager.h"
#include "testing/temp_dir.h"

namespace {

using platform::Ref;
using qvt_testing::PythonMapService;

// Runs the main loop while waiting, because callbacks queued for the main thread could not arrive
// if the test simply blocked. The result is false when the time runs out first.
bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

// How many request-39 entries the service saw, over every batch.
std::size_t resourceEntries(const PythonMapService& map) {
  std::size_t n = 0;
  for (const std::string& line : map.summaries()) {
    const std::size_t at = line.find(" ids=");
    if (at == std::string::npos) continue;
    // The added commas make the search match whole ids: "15,39" becomes ",15,39,", which contains
    // ",39,", while ",139," does not. When no space follows the list, find returns npos and the
    // resulting huge length is cut by substr at the end of the line.
    const std::string ids = "," + line.substr(at + 5, line.find(' ', at + 5) - at - 5) + ",";
    // Advancing by one character keeps the comma that neighbouring entries share: ",39,39,"
    // matches at 0 and again at 3, giving 2.
    for (std::size_t p = ids.find(",39,"); p != std::string::npos; p = ids.find(",39,", p + 1)) ++n;
  }
  return n;
}

// Wires a manager to a live loopback service and a private directory. The directory is declared
// first and so is removed last, after the manager, the connection and the service process have
// gone. If the service does not start, map_ and connection_ stay null and the test has to check
// map_ before using either.
class ServerResourceConnectionTest : public ::testing::Test {
 protected:
  // The current main bundle is saved in the initializer list, before the body installs the
  // loopback one, so that the destructor can put it back.
  ServerResourceConnectionTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    map_ = PythonMapService::start();
    std::filesystem::create_directories(dir_.file("Model.bundle"));
    std::ofstream(dir_.file("Model.bundle/QVTCacheStorage.momd")) << "model";
    service_ = QVTx_PLWSessionFetcherService::service();
    service_->setAllowLocalhostRequest(true);
    if (map_) {
      connection_ = QVTZOMAConnection::initWithServerURL(
          map_->url(), QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "resources"),
          QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults()), service_,
          QVTSystemClock::create());
    }
  }
  ~ServerResourceConnectionTest() override {
    // Teardown goes from the top down: the manager finishes and is released before the connection
    // is drained, and only then are the remaining fetchers stopped.
    if (manager_) manager_->waitForCompletionWithTimeout(10);
    manager_ = nullptr;
    if (connection_) {
      // A zero timeout makes each check a poll, leaving the waiting to pumpUntil, which keeps the
      // main loop running in between.
      EXPECT_TRUE(pumpUntil([&] { return connection_->waitOnCurrentStreamingConnectionsWithTimeout(0); }));
    }
    service_->stopAllFetchers();
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // Each call uses the same store name and directory, so a second manager finds what the first one
  // wrote. That is how the test imitates a restart.
  Ref<QVTServerResourceManager> startManager() {
    auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
        "ResourceDiskCache", platform::Bundle::bundleWithPath(dir_.file("Model.bundle")), std::nullopt,
        platform::URL::fileURLWithPath(dir_.path()));
    auto manager = QVTServerResourceManager::initWithConnection(connection_, nullptr, descriptor,
                                                                QVTSystemClock::create(), 50, 0);
    // The handler shares ownership of the flag, so a callback that arrives after the wait has
    // timed out still writes to live memory.
    auto started = std::make_shared<std::atomic<bool>>(false);
    manager->startWithCompletionHandler([started](auto) { *started = true; });
    EXPECT_TRUE(pumpUntil([&] { return started->load(); }));
    return manager;
  }
  // Looks `url` up `times` times at once; the records in arrival order.
  std::vector<Ref<QVTServerResource>> lookUp(const std::string& url, int times = 1) {
    // Callbacks are delivered on the main queue, the same thread that pumps and reads the vector,
    // so it needs no lock. All requests are issued before any pumping, so the second caller asks
    // before the first has been answered. After a timeout the vector is shorter than `times`.
    auto records = std::make_shared<std::vector<Ref<QVTServerResource>>>();
    for (int i = 0; i < times; ++i) {
      manager_->requestResourceWithURLString(url, platform::DispatchQueue::main(),
                                             [records](Ref<QVTServerResource> r) { records->push_back(r); });
    }
    EXPECT_TRUE(pumpUntil([&] { return records->size() >= static_cast<std::size_t>(times); }));
    return *records;
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<PythonMapService> map_;
  Ref<QVTx_PLWSessionFetcherService> service_;
  Ref<QVTZOMAConnection> connection_;
  Ref<QVTServerResourceManager> manager_;

 private:
  Ref<platform::Bundle> savedBundle_;
};

TEST_F(ServerResourceConnectionTest, OneRequestForTwoCallersThenMemoryThenDiskAfterRestart) {
  ASSERT_TRUE(map_);
  // The plan is in place before the manager exists, so even the first batch is answered from it.
  map_->setPlan(R"([{"cookie": 7007}])");
  const std::string url = "https://maps.test/icons/pin.png";
  manager_ = startManager();

  auto records = lookUp(url, 2);
  ASSERT_EQ(records.size(), 2u);
  // Comparing pointers shows that both callers got one shared record, not two equal ones.
  EXPECT_EQ(records[0].get(), records[1].get());
  // The service answers 200 "image/png" with the URL's bytes and hash 1.
  EXPECT_EQ(records[0]->type(), QVTServerResourceTypeImage);
  EXPECT_EQ(records[0]->data(), platform::Bytes::fromString(url));
  EXPECT_EQ(records[0]->serverHash(), 1);
  EXPECT_EQ(resourceEntries(*map_), 1u);
  bool sawRequest = false;
  // Both fields must appear in the same log line, so a match cannot be pieced together from two
  // batches.
  for (const std::string& line : map_->log()) {
    sawRequest = sawRequest || (line.find("\"referer\": \"serverResManInitial\"") != std::string::npos &&
                                line.find("\"url\": \"" + url + "\"") != std::string::npos);
  }
  EXPECT_TRUE(sawRequest) << "the service decoded the request message";

  // The same pointer means the record itself was kept. If the lookup timed out, at(0) throws
  // instead of reading past the end.
  EXPECT_EQ(lookUp(url).at(0).get(), records[0].get());
  EXPECT_EQ(resourceEntries(*map_), 1u) << "from memory";

  // Waiting lets the first manager finish its outstanding work before another opens the same
  // store. The old manager is released only once startManager() has returned and the assignment
  // takes place.
  manager_->waitForCompletionWithTimeout(10);
  manager_ = startManager();
  auto fromDisk = lookUp(url);
  ASSERT_EQ(fromDisk.size(), 1u);
  EXPECT_EQ(fromDisk[0]->data(), platform::Bytes::fromString(url));
  // A new fetch would carry its own request time, so an equal one shows that the archived value
  // came back.
  EXPECT_EQ(fromDisk[0]->requestTime(), records[0]->requestTime());
  EXPECT_EQ(resourceEntries(*map_), 1u) << "from disk";
}

}  // namespace
