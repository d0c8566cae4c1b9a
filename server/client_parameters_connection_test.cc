// The client parameters over the real connection and HTTP on loopback: a
// fresh start fetches, saves and announces; a restart with the saved file
// sends nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_io_queue.h"
#include "platform/bundle.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "protobuf/runtime/message_file.h"
#include "server/client_parameters.h"
#include "server/connection.h"
#include "server/connection_test_support.h"
#include "testing/temp_dir.h"

namespace {

using qvt_testing::DecodedBatch;
using qvt_testing::InProcessMapService;
using Group = QVTx_VDWParameterGroupProto;
using Request = QVTx_VDWClientParametersRequestProto;
using Response = QVTx_VDWClientParametersResponseProto;

bool pumpUntil(const std::function<bool()>& condition, double seconds = 20) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

platform::Ref<Response> serverReply() {
  auto reply = Response::message();
  auto features = Group::message();
  features->setType(2);
  features->setHash_p(0xfeed);
  features->enableFeatures()->setBicycling(false);
  features->enableFeatures()->setLocationSharing(true);
  auto setting = Group::message();
  setting->setType(3);
  setting->setHash_p(0xbeef);
  setting->serverSetting()->setVdwServerUrl("https://maps.test/vusk");
  auto logging = Group::message();
  logging->setType(16);
  logging->setHash_p(0xcafe);
  logging->logging()->setEventExpirationMinutes(60);
  for (auto* g : {features.get(), setting.get(), logging.get()}) reply->parameterGroupArray()->addObject(g);
  return reply;
}

class ClientParametersConnectionTest : public ::testing::Test {
 protected:
  ClientParametersConnectionTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    state_ = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults());
    service_ = QVTx_PLWSessionFetcherService::service();
    service_->setAllowLocalhostRequest(true);
    auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "test-channel");
    connection_ = QVTZOMAConnection::initWithServerURL(map_.url(), description, state_, service_,
                                                       QVTSystemClock::create());
    map_.setAnswer([](const DecodedBatch& batch) {
      testing_support::HTTPResponseScript script = InProcessMapService::ok(batch);
      script.body = qvt_testing::replyFor(batch, 424242, [](std::uint16_t id, std::size_t) -> std::optional<std::string> {
        if (id != 75) return std::nullopt;
        return serverReply()->data().toString();
      });
      return script;
    });
    observer_ = platform::NotificationCenter::defaultCenter()->addObserver(
        kQVTClientParametersUpdated, nullptr, nullptr, [this](const platform::Notification& n) {
          std::vector<std::string> types;
          for (const auto& entry : n.userInfo) types.push_back(entry.first);
          notifications_.push_back(types);
        });
  }
  ~ClientParametersConnectionTest() override {
    parameters_ = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return connection_->waitOnCurrentStreamingConnectionsWithTimeout(0); }));
    service_->stopAllFetchers();
    QVTWaitForFileIOQueueWithTimeout(10);
    platform::NotificationCenter::defaultCenter()->removeObserver(observer_);
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // Starts a new client parameters on the file; answers the handler's calls.
  std::vector<std::optional<platform::Error>>* start() {
    handlerCalls_.clear();
    parameters_ = QVTClientParameters::initWithConnection(connection_, dir_.file("params.pb"), QVTSystemClock::create());
    parameters_->startWithCompletionHandler(
        [this](std::optional<platform::Error> error) { handlerCalls_.push_back(std::move(error)); });
    return &handlerCalls_;
  }

  std::size_t requests75() const {
    std::size_t n = 0;
    for (const DecodedBatch& batch : map_.batches()) n += batch.count(75);
    return n;
  }

  InProcessMapService map_;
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
  auto* calls = start();
  ASSERT_TRUE(pumpUntil([&] { return !calls->empty(); }));
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_FALSE((*calls)[0]) << (*calls)[0]->description();
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{{"16", "2", "3"}, {"16", "2", "3"}}));
  EXPECT_TRUE(parameters_->enableFeaturesParams()->locationSharing());
  EXPECT_EQ(parameters_->serverSettingParams()->vdwServerUrl(), "https://maps.test/vusk");
  EXPECT_EQ(parameters_->loggingParams()->eventExpirationMinutes(), 60);

  // The body carried one request 75 naming the three groups.
  ASSERT_EQ(requests75(), 1u);
  for (const DecodedBatch& batch : map_.batches()) {
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
      if (batch.ids[i] != 75) continue;
      auto sent = Request::parseFromData(platform::Bytes::fromString(batch.frames[i]));
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->parameterGroupArray()->count(), 3u);
    }
  }
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  auto saved = QVTLoadProto(Response::messageClass(), dir_.file("params.pb"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->isEqual(serverReply().get()));

  // A second run within three hours: ready at once, nothing sent.
  notifications_.clear();
  calls = start();
  ASSERT_TRUE(pumpUntil([&] { return !calls->empty(); }));
  EXPECT_FALSE((*calls)[0]);
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{{"16", "2", "3"}}));
  EXPECT_TRUE(parameters_->enableFeaturesParams()->locationSharing());
  bool later = false;
  platform::DispatchQueue::main()->after(0.3, [&] { later = true; });
  ASSERT_TRUE(pumpUntil([&] { return later; }));
  EXPECT_EQ(requests75(), 1u);
}

}  // namespace
