// The client parameters over the real connection and HTTP on loopback,
// against the Python map service (its codec is written independently of
// ours): a fresh start fetches, saves and announces; a restart with the
// saved file sends nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_io_queue.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "server/client_parameters.h"
#include "server/connection.h"
#include "server/connection_test_support.h"
#include "server/python_map_service_test_support.h"
#include "testing/codec_oracle.h"
#include "testing/temp_dir.h"

namespace {

using qvt_testing::PythonMapService;

// Replies, timers and the start-up handler all arrive on the main queue, so the test has to run
// the main loop while it waits; a plain sleep would hold them back.
bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sets up a map service, a connection and a notification recorder for each test. The file
// directory and the connection outlive a single QVTClientParameters, which lets one test play both
// a first start and a restart.
class ClientParametersConnectionTest : public ::testing::Test {
 protected:
  // The main bundle is process-wide, so the old one is kept before useLoopbackBundle replaces it
  // and is put back in the destructor.
  ClientParametersConnectionTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    state_ = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults());
    service_ = QVTx_PLWSessionFetcherService::service();
    service_->setAllowLocalhostRequest(true);
    // Records the group types of each notification in the order the dictionary gives them. That is
    // text order, so "16" comes before "2".
    observer_ = platform::NotificationCenter::defaultCenter()->addObserver(
        kQVTClientParametersUpdated, nullptr, nullptr, [this](const platform::Notification& n) {
          std::vector<std::string> types;
          for (const auto& entry : n.userInfo) types.push_back(entry.first);
          notifications_.push_back(types);
        });
    map_ = PythonMapService::start();
    // A constructor can't use a fatal assertion, so a service that did not start leaves map_ and
    // connection_ empty. The test asserts map_ first, and the destructor checks connection_.
    if (!map_) return;
    // The service answers 75 with the groups asked for, here with hashes and
    // two switches.
    map_->setPlan(R"([{"client_parameters": {"hashes": {"2": 258, "3": 259, "16": 272},
                                             "switches": {"bicycling": false, "location_sharing": true}}}])");
    auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "test-channel");
    connection_ = QVTZOMAConnection::initWithServerURL(map_->url(), description, state_, service_,
                                                       QVTSystemClock::create());
  }
  ~ClientParametersConnectionTest() override {
    // Tears down in order: the parameters go first so no timer or retry sends again, then the
    // connection drains. The file queue is emptied before the temporary directory is removed with
    // the members, and the observer goes because its callback captures this fixture.
    parameters_ = nullptr;
    if (connection_) {
      EXPECT_TRUE(pumpUntil([&] { return connection_->waitOnCurrentStreamingConnectionsWithTimeout(0); }));
    }
    service_->stopAllFetchers();
    QVTWaitForFileIOQueueWithTimeout(10);
    platform::NotificationCenter::defaultCenter()->removeObserver(observer_);
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // Starts a new client parameters on the file; answers the handler's calls.
  std::vector<std::optional<platform::Error>>* start() {
    // Calling this again acts as a restart: the new object shares only the file and the connection
    // with the one it replaces. The returned pointer stays the same, but the calls recorded
    // earlier are cleared.
    handlerCalls_.clear();
    parameters_ = QVTClientParameters::initWithConnection(connection_, dir_.file("params.pb"), QVTSystemClock::create());
    parameters_->startWithCompletionHandler(
        [this](std::optional<platform::Error> error) { handlerCalls_.push_back(std::move(error)); });
    return &handlerCalls_;
  }

  // The service's decoded bodies that carry a request 75.
  std::vector<std::string> bodiesWith75() const {
    std::vector<std::string> out;
    for (const std::string& line : map_->log()) {
      if (contains(line, "\"id\": 75")) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<PythonMapService> map_;
  platform::Ref<platform::Bundle> savedBundle_;
  platform::Ref<QVTZOMAClientState> state_;
  platform::Ref<QVTx_PLWSessionFetcherService> service_;
  platform::Ref<QVTZOMAConnection> connection_;
  testing_support::ScopedTempDir dir_;
  platform::Ref<QVTClientParameters> parameters_;
  platform::Ref<platform::ObserverToken> observer_;
  std::vector<std::vector<std::string>> notifications_;
  std::vector<std::optional<platform::Error>> handlerCalls_;
};

TEST_F(ClientParametersConnectionTest, AFreshStartFetchesOverTheConnectionAndARestartUsesTheSavedFile) {
  ASSERT_TRUE(map_);
  auto* calls = start();
  ASSERT_TRUE(pumpUntil([&] { return !calls->empty(); }));
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_FALSE((*calls)[0]) << (*calls)[0]->description();
  // The first entry is the announcement at start, when all three groups are still empty; the
  // second comes from the accepted reply.
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{{"16", "2", "3"}, {"16", "2", "3"}}));
  EXPECT_FALSE(parameters_->enableFeaturesParams()->bicycling());
  EXPECT_TRUE(parameters_->enableFeaturesParams()->locationSharing());
  // The plan does not mention this switch, so true is the message's default, carried over by the
  // merge.
  EXPECT_TRUE(parameters_->enableFeaturesParams()->iAmHere());

  // As the service read it: one request 75 naming the three groups, with
  // the request info.
  auto bodies = bodiesWith75();
  ASSERT_EQ(bodies.size(), 1u);
  // No hashes appear, because nothing was loaded before this request. The types follow the numeric
  // order of the map, unlike the text order in the notifications.
  EXPECT_TRUE(contains(bodies[0], R"("parameter_group": [{"type": 2}, {"type": 3}, {"type": 16}])")) << bodies[0];
  EXPECT_TRUE(contains(bodies[0], R"("request_info": {"full_base_zoom_table_supported": true, )"
                                  R"("opengl_es_1x_supported": false, "opengl_es_2x_supported": true})"))
      << bodies[0];

  // The saved file, read by Debian's protocol-buffer library.
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  auto bytes = platform::FileManager::defaultManager()->contentsAtPath(dir_.file("params.pb"));
  ASSERT_TRUE(bytes);
  testing_support::CodecOracle oracle("client_parameters_oracle.py");
  std::size_t i = oracle.add("response", bytes->toString());
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(i));
  // Only the two planned switches are in the file. The merged object has all the steered switches
  // set, so this also shows that the group is saved as received.
  EXPECT_EQ(oracle.output(i),
            R"({"parameter_group": [{"enable_features": {"bicycling": false, "location_sharing": true}, )"
            R"("hash": "258", "type": 2}, {"hash": "259", "type": 3}, {"hash": "272", "type": 16}]})");

  // A second run within three hours: ready at once, nothing sent.
  notifications_.clear();
  calls = start();
  ASSERT_TRUE(pumpUntil([&] { return !calls->empty(); }));
  EXPECT_FALSE((*calls)[0]);
  // One announcement this time, from the loaded file. A second would mean that a reply had come
  // in.
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{{"16", "2", "3"}}));
  EXPECT_TRUE(parameters_->enableFeaturesParams()->locationSharing());
  bool later = false;
  // A request that is not sent can only be shown by waiting. The short delay lets anything queued
  // by the restart reach the service before the counts are checked.
  platform::DispatchQueue::main()->after(0.3, [&] { later = true; });
  ASSERT_TRUE(pumpUntil([&] { return later; }));
  EXPECT_EQ(bodiesWith75().size(), 1u);
  EXPECT_EQ(map_->batchCount(), 1u);
}

}  // namespace
