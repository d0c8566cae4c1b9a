/*
 * Drives the client parameters service against a fake connection and a test time source, so that
 * hours of refreshes and retries pass without real waiting. A test starts the service, answers or
 * fails requests by number, moves the time forward, and then checks the notifications, handler
 * calls, scheduled tasks and saved file that the fixture has collected. Results arrive on the main
 * queue, so the helpers pump it before anything is asserted. Saving runs on a separate file queue,
 * which has to be waited for before the file is inspected. The merge of feature switches is tested
 * at the end without the fixture.
 */
#include "server/client_parameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_io_queue.h"
#include "base/network_monitor.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "protobuf/runtime/field_accessors.h"
#include "protobuf/runtime/message_file.h"
#include "server/connection_fake.h"
#include "server/protobuffer_request.h"
#include "testing/codec_oracle.h"
#include "testing/console_capture.h"
#include "testing/main_loop.h"
#include "testing/temp_dir.h"

namespace {

using qvt_testing::FakeZOMAConnection;
using Features = QVTx_VDWEnableFeatureParametersProto;
using Group = QVTx_VDWParameterGroupProto;
using Request = QVTx_VDWClientParametersRequestProto;
using Response = QVTx_VDWClientParametersResponseProto;

// Wall time at the start of each test, in seconds since 1970. A file saved with an age of 7200
// before any time has passed is dated 1799992800.
constexpr double kWallStart = 1800000000.0;

// The system clock on the test's time source, with a record of every task
// scheduled on it and every cancellation.
class RecordingClock : public QVTTimingClock {
 public:
  // What the caller asked for, in the order of the calls. An entry stays after its task has fired
  // or been cancelled, so tests can address tasks by index.
  struct Task {
    double interval;
    bool repeats;
    double tolerance;
    // The same object the caller received, so it can be compared with the entries of `cancelled`
    // and asked whether it is still valid.
    platform::Ref<platform::Object> token;
  };

  std::int64_t currentTimeMillis() override { return inner_->currentTimeMillis(); }
  std::int64_t relativeTimeMillis() override { return inner_->relativeTimeMillis(); }
  std::int64_t uptimeMillis() override { return inner_->uptimeMillis(); }
  std::int64_t appStartTimeMillis() override { return inner_->appStartTimeMillis(); }
  platform::Ref<platform::Object> scheduleTaskAfterTimeInterval(double interval, TaskBlock block) override {
    auto token = inner_->scheduleTaskAfterTimeInterval(interval, std::move(block));
    // The one-shot call has no tolerance argument, so 0 is recorded.
    tasks.push_back({interval, false, 0, token});
    return token;
  }
  platform::Ref<platform::Object> scheduleRepeatingTaskWithTimeInterval(double interval, double tolerance,
                                                                       TaskBlock block) override {
    auto token = inner_->scheduleRepeatingTaskWithTimeInterval(interval, tolerance, std::move(block));
    tasks.push_back({interval, true, tolerance, token});
    return token;
  }
  void cancelTask(const platform::Ref<platform::Object>& token) override {
    // A null token is passed on but not recorded, so `cancelled` holds real tokens only.
    if (token) cancelled.push_back(token);
    inner_->cancelTask(token);
  }
  // A fired or cancelled timer is no longer valid. A token that is not a timer counts as not
  // pending.
  bool isPending(const Task& task) const {
    auto* timer = dynamic_cast<platform::Timer*>(task.token.get());
    return timer && timer->isValid();
  }
  // Counts live tasks, where `tasks.size()` counts all that were scheduled. After a one-shot task
  // has fired and a repeating one has replaced it, the size is 2 and this is 1.
  std::size_t pendingCount() const {
    std::size_t n = 0;
    for (const Task& t : tasks) n += isPending(t) ? 1 : 0;
    return n;
  }

  std::vector<Task> tasks;
  std::vector<platform::Ref<platform::Object>> cancelled;

 private:
  // Does the real scheduling, so recorded tasks fire as the test time advances.
  platform::Ref<QVTSystemClock> inner_ = QVTSystemClock::create();
};

using testing_support::pumpMainUntil;

// Lets the main queue and due timers run for a few turns, so that "nothing
// else happens" can be asserted.
void settle() {
  // Each turn queues a block and pumps until it has run, which also runs what was queued before
  // it. Further turns catch work that was queued by that work.
  for (int i = 0; i < 3; ++i) {
    bool done = false;
    platform::DispatchQueue::main()->async([&] { done = true; });
    ASSERT_TRUE(pumpMainUntil([&] { return done; }));
  }
}

// Without a hash the field stays unset, which is different from a hash of zero: the service treats
// such a group as unchanged.
platform::Ref<Group> group(std::int32_t type, std::optional<std::uint64_t> hash) {
  auto g = Group::message();
  g->setType(type);
  if (hash) g->setHash_p(*hash);
  return g;
}

// A reply carrying the three groups, each with a hash and some content.
platform::Ref<Response> fullReply(bool bicycling = false, std::uint64_t hashBase = 0x100) {
  // Each hash is the base plus the group type, so the default base 0x100 gives 0x102, 0x103 and,
  // for type 16, 0x110.
  auto reply = Response::message();
  auto features = group(2, hashBase + 2);
  features->enableFeatures()->setBicycling(bicycling);
  features->enableFeatures()->setIAmHere(false);
  auto setting = group(3, hashBase + 3);
  setting->serverSetting()->setVdwServerUrl("https://maps.test/api");
  auto logging = group(16, hashBase + 16);
  logging->logging()->setMinimumUe3LoggingIntervalSeconds(30);
  for (auto* g : {features.get(), setting.get(), logging.get()}) reply->parameterGroupArray()->addObject(g);
  return reply;
}

// A reply of `types` groups without hashes: nothing in it counts as changed.
platform::Ref<Response> unchangedReply(std::vector<std::int32_t> types = {2, 3, 16}) {
  auto reply = Response::message();
  for (std::int32_t type : types) reply->parameterGroupArray()->addObject(group(type, std::nullopt).get());
  return reply;
}

// Reduces the notification's dictionary to its keys, which are group types written as text, and
// checks in passing that each value is a boolean.
std::vector<std::string> keys(const platform::Dictionary& info) {
  std::vector<std::string> out;
  for (const auto& [key, value] : info) {
    EXPECT_EQ(value.type(), platform::Value::Type::Bool);
    out.push_back(key);
  }
  return out;
}

class ClientParametersTest : public ::testing::Test {
 protected:
  ClientParametersTest() : time_(kWallStart) {
    clock_ = platform::Ref<RecordingClock>(new RecordingClock());
    connection_ = FakeZOMAConnection::create();
    path_ = dir_.file("client_parameters.pb");
    settle();  // the test thread becomes the main thread, as the service expects
    // Registered before any service exists, because the first announcement is made during the
    // start call itself.
    observer_ = platform::NotificationCenter::defaultCenter()->addObserver(
        kQVTClientParametersUpdated, nullptr, nullptr, [this](const platform::Notification& n) {
          EXPECT_TRUE(platform::isMainThread());
          // Holds only if `parameters_` is set before the service starts. A test that builds its
          // own service has to assign it there too.
          EXPECT_EQ(n.object.get(), parameters_.get());
          notifications_.push_back(keys(n.userInfo));
        });
  }
  ~ClientParametersTest() override {
    // The service goes first so that it queues no more saves. Waiting for the file queue then lets
    // the last save finish while the temporary directory still exists, since members are destroyed
    // after this body.
    parameters_ = nullptr;
    QVTWaitForFileIOQueueWithTimeout(10);
    // The observer's block captures `this`, so it must not outlive the fixture.
    platform::NotificationCenter::defaultCenter()->removeObserver(observer_);
  }

  void start(std::optional<std::string> path) {
    // Creation and start are separate steps so that `parameters_` is already set when the start
    // call posts its notification.
    parameters_ = QVTClientParameters::initWithConnection(connection_, std::move(path), clock_);
    parameters_->startWithCompletionHandler([this](std::optional<platform::Error> error) {
      EXPECT_TRUE(platform::isMainThread());
      // One entry per call, with nullopt for success, so the size tells how often the handler ran.
      handlerErrors_.push_back(error);
    });
  }
  void start() { start(path_); }

  // A saved file of `reply`, dated `age` seconds before now.
  void saveFile(const platform::Ref<Response>& reply, double age) {
    ASSERT_TRUE(QVTSaveProto(reply.get(), path_));
    // Dated after the save, since writing the file gives it a new modification date. A negative
    // age puts the date in the future.
    QVTClientParameters::setLastUpdateTimestamp(platform::Date{kWallStart + time_.elapsed() - age}, path_);
  }

  // Waits for request number `n` (from 1) and answers it.
  platform::Ref<QVTZOMAProtobufferRequest> request(std::size_t n) {
    // Hands the request back without replying; answer() and fail() build on it to do that. Numbers
    // count from the start of the test or from the last `takeRequests()`.
    EXPECT_TRUE(pumpMainUntil([&] { return connection_->sentRequests().size() >= n; })) << "request " << n;
    auto sent = connection_->sentRequests();
    // The expectation above does not stop the function, so after a timeout the index below would
    // be out of range. Callers assert on the null result.
    if (sent.size() < n) return nullptr;
    return platform::Ref<QVTZOMAProtobufferRequest>(dynamic_cast<QVTZOMAProtobufferRequest*>(sent[n - 1].get()));
  }
  void answer(std::size_t n, const platform::Ref<Response>& reply) {
    auto r = request(n);
    ASSERT_TRUE(r);
    connection_->answer(r, FakeZOMAConnection::frame(reply.get()));
    // Lets the reply be processed, so that its effects can be checked as soon as this returns.
    settle();
  }
  void fail(std::size_t n, const platform::Error& error) {
    auto r = request(n);
    ASSERT_TRUE(r);
    connection_->fail(r, error);
    settle();
  }
  std::size_t sentCount() {
    // Settling first means that a request still waiting on the main queue is counted, and that an
    // unchanged count really shows nothing was sent.
    settle();
    return connection_->sentRequests().size();
  }
  void advance(double seconds) {
    // Timers that fall due in this step run in the settling that follows, before the call returns.
    time_.advance(seconds);
    settle();
  }
  // Age by the test's clock, not the machine's. A missing file or date gives NAN, which equals
  // nothing, so a comparison with it fails.
  double fileAge() {
    auto attributes = platform::FileManager::defaultManager()->attributesOfItemAtPath(path_);
    if (!attributes) return NAN;
    const platform::Date* date = (*attributes)[platform::kFileModificationDate].date();
    return date ? kWallStart + time_.elapsed() - date->secondsSince1970 : NAN;
  }

  // Declared first, so it is constructed before the clock and the service and destroyed after
  // them.
  platform::TestTimeSource time_;
  testing_support::ScopedTempDir dir_;
  std::string path_;
  platform::Ref<RecordingClock> clock_;
  platform::Ref<FakeZOMAConnection> connection_;
  platform::Ref<QVTClientParameters> parameters_;
  platform::Ref<platform::ObserverToken> observer_;
  std::vector<std::vector<std::string>> notifications_;
  std::vector<std::optional<platform::Error>> handlerErrors_;
};

// In text order, not numeric order: "16" sorts before "2".
const std::vector<std::string> kAllGroups = {"16", "2", "3"};

TEST_F(ClientParametersTest, FreshStartSendsTheThreeGroupsAnnouncesThemAndSavesTheReply) {
  start();
  // Only the first start counts. The handler of a second one must not be called, and it brings no
  // second announcement or request.
  parameters_->startWithCompletionHandler([](std::optional<platform::Error>) { ADD_FAILURE() << "second start"; });
  // Checked without pumping the main queue: the announcement is made within the start call.
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups}));
  // Until a reply comes: empty feature and server-setting groups, no logging.
  ASSERT_TRUE(parameters_->enableFeaturesParams());
  EXPECT_TRUE(parameters_->enableFeaturesParams()->isEqual(Features::message().get()));
  ASSERT_TRUE(parameters_->serverSettingParams());
  EXPECT_FALSE(parameters_->serverSettingParams()->hasVdwServerUrl());
  EXPECT_FALSE(parameters_->loggingParams());
  EXPECT_FALSE(parameters_->areParamsFresh());

  auto sent = request(1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->requestID(), 75);
  EXPECT_EQ(sent->responseProtoClass(), Response::messageClass());
  EXPECT_TRUE(parameters_->isRequestInFlight());
  auto* message = dynamic_cast<Request*>(sent->protobuffer().get());
  ASSERT_TRUE(message);
  ASSERT_EQ(message->parameterGroupArray()->count(), 3u);
  std::vector<std::int32_t> types;
  for (platform::Object* o : message->parameterGroupArray()->objects()) {
    auto* g = static_cast<Group*>(o);
    types.push_back(g->type());
    // Nothing is held yet, so the groups are named by type alone.
    EXPECT_FALSE(g->hasHash_p());
  }
  EXPECT_EQ(types, (std::vector<std::int32_t>{2, 3, 16}));
  ASSERT_TRUE(message->hasRequestInfo());
  // An unset field would also read false below, so presence is checked separately to show that
  // false was sent explicitly.
  EXPECT_TRUE(message->requestInfo()->hasOpenglEs1XSupported());
  EXPECT_FALSE(message->requestInfo()->openglEs1XSupported());
  EXPECT_TRUE(message->requestInfo()->openglEs2XSupported());
  EXPECT_TRUE(message->requestInfo()->fullBaseZoomTableSupported());
  // The request is out but unanswered, so the handler has to stay silent.
  settle();
  EXPECT_TRUE(handlerErrors_.empty());

  answer(1, fullReply());
  ASSERT_EQ(handlerErrors_.size(), 1u);
  EXPECT_FALSE(handlerErrors_[0]);
  EXPECT_FALSE(parameters_->isRequestInFlight());
  EXPECT_TRUE(parameters_->areParamsFresh());
  // The first entry comes from the start, the second from the reply, in which all three hashes are
  // new.
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups, kAllGroups}));
  EXPECT_FALSE(parameters_->enableFeaturesParams()->bicycling());
  EXPECT_EQ(parameters_->serverSettingParams()->vdwServerUrl(), "https://maps.test/api");
  ASSERT_TRUE(parameters_->loggingParams());
  EXPECT_EQ(parameters_->loggingParams()->minimumUe3LoggingIntervalSeconds(), 30);

  // The file: owner-only, out of backups, dated now, readable by Debian's
  // protocol-buffer library.
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(platform::FileManager::defaultManager()->isExcludedFromBackup(path_));
  EXPECT_DOUBLE_EQ(fileAge(), 0);
  auto bytes = platform::FileManager::defaultManager()->contentsAtPath(path_);
  ASSERT_TRUE(bytes);
  testing_support::CodecOracle oracle("client_parameters_oracle.py");
  std::size_t i = oracle.add("response", bytes->toString());
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(i));
  // The hashes are 64-bit values, written as quoted decimals: 0x100 + 2 is 258, 0x100 + 3 is 259
  // and 0x100 + 16 is 272.
  EXPECT_EQ(oracle.output(i),
            "{\"parameter_group\": ["
            "{\"enable_features\": {\"bicycling\": false, \"i_am_here\": false}, \"hash\": \"258\", \"type\": 2}, "
            "{\"hash\": \"259\", \"server_setting\": {\"vdw_server_url\": \"https://maps.test/api\"}, \"type\": 3}, "
            "{\"hash\": \"272\", \"logging\": {\"minimum_ue3_logging_interval_seconds\": 30}, \"type\": 16}]}");
  // No more calls of the handler, whatever follows.
  advance(10800);
  // Request 2 is the refresh that the three hours above made due.
  answer(2, unchangedReply());
  EXPECT_EQ(handlerErrors_.size(), 1u);
}

TEST_F(ClientParametersTest, RestartWithAStoredFileSendsOnlyWhenItIsStaleOrFromTheFuture) {
  // The refresh period is 10800 seconds. A fresh file leaves the rest of it: 10800 - 7200 = 3600.
  // For 10799.5 the rest is 0.5, which is raised to 1. A stale or future date means a request at
  // once and a full period until the next refresh.
  struct Case {
    const char* name;
    double age;  // seconds; negative: in the future
    bool sends;
    double firstRefresh;
  } cases[] = {
      {"two hours old", 7200, false, 3600},
      {"just under three hours", 10799.5, false, 1},
      {"four hours old", 14400, true, 10800},
      {"an hour in the future", -3600, true, 10800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service of the previous case goes first. Clearing the records then makes request numbers
    // start again at 1 and task indexes at 0.
    parameters_ = nullptr;
    clock_->tasks.clear();
    connection_->takeRequests();
    notifications_.clear();
    handlerErrors_.clear();
    // A base and a switch value that differ from the defaults, so that values read from the file
    // can be told from those of a default reply.
    saveFile(fullReply(/*bicycling=*/true, 0x500), c.age);

    testing_support::ConsoleCapture console;
    start();
    settle();
    // The stored groups count as ready at once.
    ASSERT_EQ(handlerErrors_.size(), 1u);
    EXPECT_FALSE(handlerErrors_[0]);
    EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups}));
    EXPECT_TRUE(parameters_->enableFeaturesParams()->bicycling());
    EXPECT_EQ(parameters_->loggingParams()->minimumUe3LoggingIntervalSeconds(), 30);
    // Stored groups are usable whatever their age, but they count as fresh only when no request is
    // needed.
    EXPECT_EQ(parameters_->areParamsFresh(), !c.sends);
    ASSERT_EQ(clock_->tasks.size(), 1u);
    EXPECT_FALSE(clock_->tasks[0].repeats);
    EXPECT_DOUBLE_EQ(clock_->tasks[0].interval, c.firstRefresh);
    ASSERT_EQ(sentCount(), c.sends ? 1u : 0u);
    if (!c.sends) continue;

    // The request names the stored hashes, and a failure has 7 retries left.
    auto* message = dynamic_cast<Request*>(request(1)->protobuffer().get());
    ASSERT_TRUE(message);
    std::vector<std::uint64_t> hashes;
    for (platform::Object* o : message->parameterGroupArray()->objects()) hashes.push_back(static_cast<Group*>(o)->hash_p());
    // 0x500 plus the types 2, 3 and 16, which is 0x10.
    EXPECT_EQ(hashes, (std::vector<std::uint64_t>{0x502, 0x503, 0x510}));
    fail(1, platform::Error(platform::kURLErrorDomain, platform::kURLErrorTimedOut));
    ASSERT_FALSE(console.lines().empty());
    // No group arrived where three were expected. `rfind` with position 0 tests for a prefix, as
    // the error's own text follows.
    EXPECT_EQ(console.lines().back().rfind("ClientParametersRequest failed, 7 attempts remaining (0 vs 3). ", 0), 0u);
    // The handler already ran for the stored groups, so a later failure does not call it again.
    EXPECT_EQ(handlerErrors_.size(), 1u);
  }
}

TEST_F(ClientParametersTest, AFileThatCannotBeReadCountsAsNoFile) {
  // Each of these bytes has the varint continuation bit set, so the first protocol-buffer tag
  // never ends and parsing fails.
  platform::writeFileAtomically(path_, platform::Bytes::fromString("\xff\xff\xff"), 0600);
  start();
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups}));
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_TRUE(handlerErrors_.empty());
  EXPECT_FALSE(parameters_->loggingParams());
}

TEST_F(ClientParametersTest, RefreshesAfterThreeHoursThenEveryThreeHoursAndUnchangedGroupsOnlyRenewTheDate) {
  start();
  answer(1, fullReply());
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  // Kept to show later that an unchanged reply leaves the contents alone and renews only the date.
  const auto savedBytes = platform::FileManager::defaultManager()->contentsAtPath(path_);
  ASSERT_EQ(clock_->tasks.size(), 1u);
  EXPECT_DOUBLE_EQ(clock_->tasks[0].interval, 10800);
  notifications_.clear();

  // One second short of the period, then exactly at it, to pin down the moment of the refresh.
  advance(10799);
  EXPECT_EQ(sentCount(), 1u);
  advance(1);
  auto refresh = request(2);
  ASSERT_TRUE(refresh);
  // The refresh names the hashes now held.
  std::vector<std::uint64_t> hashes;
  for (platform::Object* o : static_cast<Request*>(refresh->protobuffer().get())->parameterGroupArray()->objects()) {
    hashes.push_back(static_cast<Group*>(o)->hash_p());
  }
  EXPECT_EQ(hashes, (std::vector<std::uint64_t>{0x102, 0x103, 0x110}));
  // The one-shot task gave way to a repeating one.
  ASSERT_EQ(clock_->tasks.size(), 2u);
  EXPECT_TRUE(clock_->tasks[1].repeats);
  EXPECT_DOUBLE_EQ(clock_->tasks[1].interval, 10800);
  EXPECT_DOUBLE_EQ(clock_->tasks[1].tolerance, 300);
  // The one-shot task has fired and is no longer valid, so only the repeating one counts.
  EXPECT_EQ(clock_->pendingCount(), 1u);

  answer(2, unchangedReply());
  EXPECT_TRUE(notifications_.empty());
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  // Three hours have passed since the save, so without a new date the age would be 10800.
  EXPECT_DOUBLE_EQ(fileAge(), 0);
  EXPECT_EQ(platform::FileManager::defaultManager()->contentsAtPath(path_), savedBytes);
  EXPECT_FALSE(parameters_->enableFeaturesParams()->bicycling());

  // A timer refresh that fails is not retried.
  advance(10800);
  fail(3, platform::Error(platform::kURLErrorDomain, platform::kURLErrorTimedOut));
  // 127 is 1 + 2 + 4 + 8 + 16 + 32 + 64, the sum of all retry waits, so any retry would have shown
  // by now.
  advance(127);
  EXPECT_EQ(sentCount(), 3u);
  // Completes the period, and the repeating task fires again without a new one being scheduled.
  advance(10800 - 127);
  EXPECT_EQ(sentCount(), 4u);
  EXPECT_EQ(clock_->tasks.size(), 2u);

  // Going away cancels the pending task.
  auto pending = clock_->tasks[1].token;
  parameters_ = nullptr;
  ASSERT_FALSE(clock_->cancelled.empty());
  EXPECT_EQ(clock_->cancelled.back(), pending);
}

TEST_F(ClientParametersTest, AFailedFirstFetchRetriesWithGrowingWaitsThenWaitsForTheNetworkOrActivation) {
  testing_support::ConsoleCapture console;
  start();
  // The wrong number of groups is a failure like any other.
  answer(1, unchangedReply({2, 16}));
  // Two groups came where three were expected. The reply itself arrived, so there is no error to
  // print and "(null)" stands in its place.
  EXPECT_EQ(console.lines().at(0), "ClientParametersRequest failed, 7 attempts remaining (2 vs 3). (null)");
  std::size_t n = 1;
  // Each wait is double the one before. With the first request, the seven retries make eight
  // attempts.
  for (double wait : {1, 2, 4, 8, 16, 32, 64}) {
    SCOPED_TRACE(wait);
    // Half a second early nothing is sent; the other half second brings the next attempt.
    advance(wait - 0.5);
    EXPECT_EQ(sentCount(), n);
    advance(0.5);
    ++n;
    // Attempts 2 to 7 get a reply with one group. The last one fails with an error of its own, so
    // that the handler's error can be recognised below.
    if (n < 8) {
      answer(n, unchangedReply({2}));
    } else {
      fail(n, platform::Error("com.quenlo.HTTPStatus", 503));
    }
    // The handler stays silent until the retries are used up, and only then reports the failure.
    EXPECT_TRUE(handlerErrors_.empty() || n == 8);
  }
  EXPECT_EQ(console.lines().back(), "ClientParametersRequest failed, 0 attempts remaining (0 vs 3). " +
                                        platform::Error("com.quenlo.HTTPStatus", 503).description());
  ASSERT_EQ(handlerErrors_.size(), 1u);
  ASSERT_TRUE(handlerErrors_[0]);
  EXPECT_EQ(handlerErrors_[0]->domain(), "com.quenlo.HTTPStatus");
  EXPECT_EQ(handlerErrors_[0]->code(), 503);
  // An hour without a request: neither a retry nor a periodic refresh is pending now.
  advance(3600);
  EXPECT_EQ(sentCount(), 8u);

  // Last resort: one attempt per network-found notification or activation.
  platform::NotificationCenter::defaultCenter()->post(kQVTNetworkMonitorNetworkFound);
  fail(9, platform::Error(platform::kURLErrorDomain, platform::kURLErrorNetworkConnectionLost));
  // Longer than all the retry waits together (127 seconds), so this failure has started no new
  // series.
  advance(200);
  EXPECT_EQ(sentCount(), 9u);
  platform::Application::shared()->resignActive();
  platform::Application::shared()->becomeActive();
  // Request 10 was set off by the activation. The reply has three groups, so it is accepted
  // although none carries a hash.
  answer(10, unchangedReply());
  EXPECT_EQ(handlerErrors_.size(), 1u);
  // The first accepted reply after the last resort announces every group.
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups, kAllGroups}));
  EXPECT_TRUE(parameters_->areParamsFresh());
  // After an accepted reply the network notification no longer causes a request.
  platform::NotificationCenter::defaultCenter()->post(kQVTNetworkMonitorNetworkFound);
  EXPECT_EQ(sentCount(), 10u);
}

TEST_F(ClientParametersTest, ResigningActivePausesTheRefreshAndBecomingActiveUpdatesIfDue) {
  start();
  answer(1, fullReply());
  platform::Application::shared()->resignActive();
  settle();
  EXPECT_EQ(clock_->pendingCount(), 0u);
  // Longer than the three-hour period, yet nothing is sent while the application is inactive.
  advance(4 * 3600);
  EXPECT_EQ(sentCount(), 1u);

  // Due: a request at once, and a new refresh task three hours out.
  platform::Application::shared()->becomeActive();
  answer(2, unchangedReply());
  ASSERT_EQ(clock_->pendingCount(), 1u);
  EXPECT_DOUBLE_EQ(clock_->tasks.back().interval, 10800);

  // Not due: no request, a task for the rest of the period.
  platform::Application::shared()->resignActive();
  advance(3600);
  platform::Application::shared()->becomeActive();
  EXPECT_EQ(sentCount(), 2u);
  ASSERT_EQ(clock_->pendingCount(), 1u);
  // One hour of the three has passed since the last reply, so 10800 - 3600 = 7200 remain.
  EXPECT_DOUBLE_EQ(clock_->tasks.back().interval, 7200);
}

TEST_F(ClientParametersTest, ARefetchGoesOutWhileARequestIsInFlightAndAnnouncesEveryGroup) {
  start();
  answer(1, fullReply());
  notifications_.clear();
  advance(10800);
  ASSERT_TRUE(request(2));  // the timer's refresh, unanswered
  parameters_->refetchClientParameters();
  // A forced send goes out beside it; an unforced one waits its turn.
  EXPECT_EQ(sentCount(), 3u);
  // The later request is answered first. Its groups are all unchanged, and they are announced
  // anyway because a refetch was asked for.
  answer(3, unchangedReply());
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{kAllGroups}));
  // The late reply to the timer's refresh is accepted too, but it changes nothing and so announces
  // nothing.
  answer(2, unchangedReply());
  EXPECT_EQ(notifications_.size(), 1u);
  // The repeating task from the timer has been replaced by a one-shot task for a full period.
  EXPECT_EQ(clock_->pendingCount(), 1u);
  EXPECT_DOUBLE_EQ(clock_->tasks.back().interval, 10800);
  EXPECT_FALSE(clock_->tasks.back().repeats);
}

TEST_F(ClientParametersTest, OnlyGroupsWithATypeAndAHashChangeAnything) {
  start();
  answer(1, fullReply());
  notifications_.clear();
  advance(10800);
  auto reply = Response::message();
  auto features = group(2, 0x900);
  features->enableFeatures()->setIAmHere(true);
  features->enableFeatures()->setBicycling(true);  // an AND switch: stays off
  // The content differs from what is held, but without a hash the group is ignored, so the old
  // address must remain.
  auto noHash = group(3, std::nullopt);
  noHash->serverSetting()->setVdwServerUrl("https://other.test/");
  auto unknown = group(40, 0x901);  // a type the client parameters do not keep
  for (auto* g : {features.get(), noHash.get(), unknown.get()}) reply->parameterGroupArray()->addObject(g);
  answer(2, reply);
  EXPECT_EQ(notifications_, (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(parameters_->enableFeaturesParams()->iAmHere());
  // The group held has it off, and false AND true stays false.
  EXPECT_FALSE(parameters_->enableFeaturesParams()->bicycling());
  EXPECT_EQ(parameters_->serverSettingParams()->vdwServerUrl(), "https://maps.test/api");

  // The file now holds the new feature group beside the other two.
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  auto saved = QVTLoadProto(Response::messageClass(), path_);
  ASSERT_TRUE(saved);
  std::vector<std::uint64_t> hashes;
  for (platform::Object* o : static_cast<Response*>(saved.get())->parameterGroupArray()->objects()) {
    hashes.push_back(static_cast<Group*>(o)->hash_p());
  }
  // Only the first hash is new. The others are from the first reply, and the group of type 40 was
  // not saved.
  EXPECT_EQ(hashes, (std::vector<std::uint64_t>{0x900, 0x103, 0x110}));
}

TEST_F(ClientParametersTest, WithoutAPathNothingIsReadOrWrittenAndWithoutAClockNothingIsScheduled) {
  parameters_ = QVTClientParameters::initWithConnection(connection_, std::nullopt, nullptr);
  int calls = 0;
  parameters_->startWithCompletionHandler([&](std::optional<platform::Error> error) {
    ++calls;
    EXPECT_FALSE(error);
  });
  answer(1, fullReply());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(parameters_->areParamsFresh());
  // A save that was wrongly queued would be finished by now, so the missing file below is
  // conclusive.
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  EXPECT_FALSE(platform::FileManager::defaultManager()->fileExistsAtPath(path_));
  EXPECT_TRUE(clock_->tasks.empty());
}

TEST_F(ClientParametersTest, TheGroupPropertiesMayBeReadFromAnotherThreadWhileRepliesArrive) {
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Each property is fetched once and held in a local, so the null check and the read concern
      // the same object even when a reply replaces the group in between.
      if (auto features = parameters_->enableFeaturesParams()) (void)features->iAmHere();
      if (auto logging = parameters_->loggingParams()) (void)logging->minimumUe3LoggingIntervalSeconds();
      if (auto setting = parameters_->serverSettingParams()) (void)setting->hasVdwServerUrl();
      ++reads;
    }
  });
  for (std::size_t n = 1; n <= 5; ++n) {
    // The base changes with each reply, from 0x100 to 0x500, so each one replaces all three
    // groups. The refetch below then sends the request that the next round answers.
    answer(n, fullReply(n % 2 == 0, 0x100 * n));
    parameters_->refetchClientParameters();
  }
  // Makes sure the reader has completed at least one pass before it is stopped.
  EXPECT_TRUE(pumpMainUntil([&] { return reads.load() > 0; }));
  stop = true;
  // Joined before the fatal assertion below: leaving the test with a joinable thread would end the
  // process.
  reader.join();
  ASSERT_TRUE(QVTWaitForFileIOQueueWithTimeout(10));
  EXPECT_EQ(parameters_->loggingParams()->minimumUe3LoggingIntervalSeconds(), 30);
}

// A subclass that finds every set of parameters wanting.
class AlwaysRefetching : public QVTClientParameters {
 public:
  AlwaysRefetching(platform::Ref<QVTZOMAConnectionProtocol> connection, std::string path,
                   platform::Ref<QVTTimingClock> clock)
      : QVTClientParameters(std::move(connection), std::move(path), std::move(clock)) {}

 protected:
  bool needsRefetch() override { return true; }
  // Keeps the bare pointer without owning it. It is used only for a comparison, while the request
  // that holds the object is alive.
  void updateClientProperties(QVTx_HXRNativeClientProperties* properties) override { offered = properties; }

 public:
  QVTx_HXRNativeClientProperties* offered = nullptr;
};

TEST_F(ClientParametersTest, ASubclassThatNeedsARefetchMakesAFreshFileUndatedAndRetriesAcceptedReplies) {
  // At 60 seconds old this file would normally be fresh and cause no request for hours.
  saveFile(fullReply(), 60);
  testing_support::ConsoleCapture console;
  platform::Ref<AlwaysRefetching> sub(new AlwaysRefetching(connection_, path_, clock_));
  // The fixture's observer compares the notification's object with `parameters_`, so it has to be
  // set before the start. `sub` keeps the subclass type for access to `offered`.
  parameters_ = sub;
  sub->startWithCompletionHandler([this](std::optional<platform::Error> error) { handlerErrors_.push_back(error); });
  auto sent = request(1);
  ASSERT_TRUE(sent);
  // The hook receives the very object inside the request, so what a subclass sets there is sent.
  EXPECT_EQ(sub->offered, static_cast<Request*>(sent->protobuffer().get())->requestInfo()->brolvexClientProperties());
  answer(1, fullReply());
  // The count is right, three of three; the reply is turned down because the subclass still wants
  // a refetch.
  EXPECT_EQ(console.lines().at(0), "ClientParametersResponse contains invalid parameters, 7 attempts remaining (3 vs 3). (null)");
  EXPECT_TRUE(handlerErrors_.empty());
  // The first retry wait is one second, the same as after a failed request.
  advance(1);
  EXPECT_EQ(sentCount(), 2u);
}

TEST(QVTClientParametersMerge, SeventeenSwitchesNeedBothAndTwelveFollowTheNewGroup) {
  // Names of the switches that end up on only if both groups have them on. The lambdas below turn
  // them into selectors: "bicycling" becomes "setBicycling:" and "hasBicycling".
  const std::vector<std::string> both = {
      "activePlaceSuggestions", "bicycling", "checkinAddPlace", "downloadMapArea", "ostraLogin", "sornquill",
      "kmlSearch", "latitude", "plondrik", "pertile", "photoUpload", "ratingsReviewtext", "reportLocalIssue",
      "reviews", "starringSync", "tilePrefetching", "userGeneratedContent"};
  // Names of the switches that take the new group's value whatever the old one says.
  const std::vector<std::string> latest = {"iAmHere", "locationSharing", "promptToRateApp",
                                           "halvorinePersonalizedFeltorVin", "halvorinePersonalizedFeltorVinStars",
                                           "unifiedWireFormatTiles", "openHoursNextSevenDays", "enableChainLeanUi",
                                           "showRedoSearchButtonOnPan", "enableIvdwWoblinSnappingAndFetching",
                                           "imageryViewerKerraVane", "imageryViewerKerraVaneSwipe"};
  auto setter = [](const std::string& name) {
    return "set" + std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1) + ":";
  };
  auto has = [](const std::string& name) {
    return "has" + std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1);
  };
  // All four combinations are tried. With old false and new true, the first list must come out
  // false and the second true.
  for (bool oldValue : {false, true}) {
    for (bool newValue : {false, true}) {
      SCOPED_TRACE(testing::Message() << "old " << oldValue << ", new " << newValue);
      auto oldParams = Features::message();
      auto newParams = Features::message();
      for (const auto* list : {&both, &latest}) {
        for (const std::string& name : *list) {
          QVTx_PBSetValueForSelector(oldParams.get(), setter(name), platform::Value(oldValue));
          QVTx_PBSetValueForSelector(newParams.get(), setter(name), platform::Value(newValue));
        }
      }
      // Fields outside the 29 keep the old group's value or absence.
      oldParams->setOfflineMaps(false);
      newParams->setOfflineMaps(true);
      newParams->setPublicUpdate(false);
      // A snapshot of the old group, to show below that the merge builds a new message and leaves
      // its input as it was.
      const platform::Bytes oldBytes = oldParams->data();

      auto merged = QVTClientParameters::mergeEnabledFeatureParams(oldParams.get(), newParams.get());
      ASSERT_TRUE(merged);
      for (const std::string& name : both) {
        // Compared as an optional, so a missing value fails the test instead of passing for false.
        EXPECT_EQ(QVTx_PBValueForSelector(merged.get(), name).boolValue(), std::optional<bool>(oldValue && newValue)) << name;
      }
      for (const std::string& name : latest) {
        EXPECT_EQ(QVTx_PBValueForSelector(merged.get(), name).boolValue(), std::optional<bool>(newValue)) << name;
      }
      EXPECT_FALSE(merged->offlineMaps());
      EXPECT_FALSE(merged->hasPublicUpdate());
      EXPECT_EQ(oldParams->data(), oldBytes);
    }
  }
  // Unset switches read their defaults, and the result sets all 29 anyway.
  auto merged = QVTClientParameters::mergeEnabledFeatureParams(Features::message().get(), Features::message().get());
  for (const auto* list : {&both, &latest}) {
    for (const std::string& name : *list) EXPECT_EQ(QVTx_PBValueForSelector(merged.get(), has(name)).boolValue(), std::optional<bool>(true)) << name;
  }
  // On by default in both groups, so the AND gives true, while `locationSharing` follows the new
  // group's default of false.
  EXPECT_TRUE(merged->bicycling());
  EXPECT_FALSE(merged->locationSharing());
}

}  // namespace
