/*
 * Checks the user event logger by queueing events and comparing what it stores, sends and persists
 * with exact values. Fixture joins a logger to a fake clock, a fake connection and recording
 * defaults. Tests read the queue through copies, or send it, take the request off the connection
 * with sentEvents, and then answer or fail it. Completions arrive through the main loop, so a test
 * pumps that loop before it looks at an outcome. One test decodes the serialized request through a
 * Python oracle, and a second fixture runs the logger over a real connection to a loopback
 * service.
 */
#include "telemetry/user_event_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/logvisualelementlite.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/connection.h"
#include "server/connection_fake.h"
#include "server/connection_test_support.h"
#include "server/data_stream.h"
#include "server/protobuffer_request.h"
#include "server/python_map_service_test_support.h"
#include "testing/codec_oracle.h"
#include "testing/fake_timing_clock.h"
#include "testing/main_loop.h"

namespace {

using platform::Ref;
using qvt_testing::FakeZOMAConnection;
using testing_support::FakeTimingClock;
using Events = std::vector<Ref<QVTx_VDWUserEvent3>>;

// A server event id: seconds 1500000000, microseconds 250, address offset 1,
// process 77.
const std::string kServerID = "AC9oWfoBAU0=";
const std::string kOtherServerID = "AC9oWfoBAU4=";  // process 78

// Writes are only recorded; reads keep returning the constructor's values. A logger built with 7
// that hands out :7 and then :8 must therefore count in its own memory, not by reading the
// defaults again.
class RecordingDefaults : public QVTLoggerDefaults {
 public:
  RecordingDefaults(std::uint32_t next, std::optional<std::string> recent) : next_(next), recent_(std::move(recent)) {}
  std::uint32_t nextLoggerSequenceID() override { return next_; }
  void setNextLoggerSequenceID(std::uint32_t next) override {
    // Loggers may write from several threads, as the concurrency test does. The recorded vectors
    // are public and tests read them without this lock, so no other thread may be logging at that
    // point.
    std::lock_guard<std::mutex> lock(mutex_);
    nextWrites.push_back(next);
  }
  std::optional<std::string> recentServerEventID() override { return recent_; }
  void setRecentServerEventID(const std::optional<std::string>& recent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    recentWrites.push_back(recent);
  }
  std::vector<std::uint32_t> nextWrites;
  std::vector<std::optional<std::string>> recentWrites;

 private:
  std::uint32_t next_;
  std::optional<std::string> recent_;
  std::mutex mutex_;
};

// Keeps each batch it is given and runs the save completion before returning, with no error. A
// retry is merely counted, and its completion is dropped without being run.
class RecordingRetrier : public QVTUserEvent3Retrier {
 public:
  void saveUserEventsForRetrying(Events events, Completion completion) override {
    saved.push_back(std::move(events));
    // Recorded as a bool because whether the logger passes a completion is itself under test: it
    // does for an explicit save, and does not after a failed send.
    savedWithCompletion.push_back(static_cast<bool>(completion));
    if (completion) completion(std::nullopt);
  }
  void retryMostRecentUserEventsWithCompletionHandler(Completion completion) override {
    ++retries;
    // Stays true once any retry has brought a completion, so one check at the end covers the
    // earlier calls too.
    retriedWithCompletion = retriedWithCompletion || static_cast<bool>(completion);
  }
  std::vector<Events> saved;
  std::vector<bool> savedWithCompletion;
  int retries = 0;
  bool retriedWithCompletion = false;
};

// A client element that reports a fixed type; activating it gives the page that type. It is also a
// platform::Object, so a test can hold it in a Ref and drop it.
class Page : public platform::Object, public WBLQClientVisualElement {
 public:
  explicit Page(std::int32_t type) : type_(type) {}
  std::int32_t veType() override { return type_; }

 private:
  std::int32_t type_;
};

// A server element whose parts can each be left out: nullopt for the id or ved, and
// kQVTVisualElementFingerprintNone for the fingerprint, which has no optional of its own.
class Element : public platform::Object, public QVTServerVisualElement, public QVTServerVisualElementFingerprint {
 public:
  Element(std::optional<std::string> ei, std::optional<std::string> ved, std::uint64_t fprint)
      : ei_(std::move(ei)), ved_(std::move(ved)), fprint_(fprint) {}
  std::optional<std::string> ei() override { return ei_; }
  std::optional<std::string> ved() override { return ved_; }
  std::uint64_t fprint() override { return fprint_; }

 private:
  std::optional<std::string> ei_, ved_;
  std::uint64_t fprint_;
};

// The events posted with the did-queue notification.
class QueueWatcher {
 public:
  // The callback captures this, so a watcher has to stay where it was built for as long as it
  // observes.
  QueueWatcher()
      : token_(platform::NotificationCenter::defaultCenter()->addObserver(
            kQVTUserEvent3LoggerDidQueueEventNotification, nullptr, nullptr,
            [this](const platform::Notification& n) { events.push_back(n.object); })) {}
  std::vector<Ref<platform::Object>> events;

 private:
  // Declared after events on purpose of lifetime: the vector exists before the observer is
  // registered, and the token is released before the vector is destroyed.
  Ref<platform::ObserverToken> token_;
};

// One logger with its collaborators, ready for use. With the defaults the first number handed out
// is 7, there is no server id in front of it, and the clock stands at 5000.
struct Fixture {
  explicit Fixture(std::uint32_t next = 7, std::optional<std::string> recent = std::nullopt)
      : clock(FakeTimingClock::create(5000, 1234)),
        connection(FakeZOMAConnection::create()),
        defaults(new RecordingDefaults(next, std::move(recent))),
        logger(QVTUserEvent3Logger::initWithConnection(connection, clock, defaults)) {}

  // The list is a snapshot, so events added later do not show up in it. Take it after the last add
  // that a test wants to see.
  Events queued() const { return logger->queuedEventsCopy(); }
  // The events of the one request sent since the last call.
  Events sentEvents() {
    // Taking the requests also empties the connection's list, so each call sees just what was sent
    // since the one before. Call this before answer() or fail(), since both act on the lastRequest
    // set here.
    std::vector<Ref<QVTZOMAConnectionRequest>> requests = connection->takeRequests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
    // This return keeps requests[0] from being read when the count is off; lastRequest then keeps
    // its earlier value.
    if (requests.size() != 1) return {};
    lastRequest = platform::dynamicCast<QVTZOMAProtobufferRequest>(requests[0]);
    EXPECT_TRUE(lastRequest);
    EXPECT_EQ(lastRequest->requestID(), 145);
    auto message = pb_detail::downcast<QVTx_VDWUserEvent3RequestProto>(lastRequest->protobuffer());
    Events events;
    for (platform::Object* o : message->eventArray()->objects()) {
      // The cast is not checked at run time; it relies on the event array holding nothing but
      // QVTx_VDWUserEvent3 objects.
      events.push_back(Ref<QVTx_VDWUserEvent3>(static_cast<QVTx_VDWUserEvent3*>(o)));
    }
    lastSendTimestamp = message->clientSendTimestampMs();
    return events;
  }
  // Replies to lastRequest with an empty response message. The logger's completion has not run
  // when this returns, so callers pump the main loop next. It returns void because ASSERT_TRUE
  // needs that.
  void answer() {
    auto reply = QVTx_VDWUserEvent3ResponseProto::message();
    ASSERT_TRUE(connection->answer(lastRequest, FakeZOMAConnection::frame(reply.get())));
  }
  // The code 100 comes back in the completion's error, where the send test compares it.
  void fail() { connection->fail(lastRequest, platform::Error(QVTZOMAConnectionErrorDomain, 100)); }

  Ref<FakeTimingClock> clock;
  Ref<FakeZOMAConnection> connection;
  Ref<RecordingDefaults> defaults;
  // Members are initialized in the order of declaration, and this one is built from the clock,
  // connection and defaults, so it has to stay below them.
  Ref<QVTUserEvent3Logger> logger;
  Ref<QVTZOMAProtobufferRequest> lastRequest;
  std::int64_t lastSendTimestamp = 0;
};

using testing_support::pumpMainUntil;

// An id is the recent server id, if there is one, then a colon and the counter. Each number taken
// is followed at once by a write of the next one, and each numbered event becomes the parent of
// what follows.
TEST(UserEvent3LoggerTest, EventIdsChainAndPersistTheCounter) {
  Fixture f(7);
  QueueWatcher watcher;
  const std::string first = f.logger->addUserInteraction(1, 0);
  EXPECT_EQ(first, ":7");
  EXPECT_EQ(f.defaults->nextWrites, (std::vector<std::uint32_t>{8}));
  f.logger->addCameraChange(QVTx_FXLBCamera::message(), nullptr, 0);  // parent :7, takes no number
  const std::string second = f.logger->addAppEvent(QVTx_LOGVDWAppEvent::message());
  EXPECT_EQ(second, ":8");
  EXPECT_EQ(f.logger->previousEventID(), second);
  // Asking for an id uses up a number although nothing is queued. That accounts for the third
  // write, 10, while the queue below holds three events of which two are numbered.
  EXPECT_EQ(f.logger->uniqueClientEventId(), ":9");
  EXPECT_EQ(f.defaults->nextWrites, (std::vector<std::uint32_t>{8, 9, 10}));

  Events events = f.queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(watcher.events.size(), 3u);
  EXPECT_EQ(events[0]->clientEventId(), ":7");
  EXPECT_EQ(events[0]->loggedUe3()->sequenceId(), 7);
  // The first event has no parent, but its logging params were set all the same.
  EXPECT_TRUE(events[0]->hasLoggingParams());
  // Reading a sub-message creates it when it is not there, so a has check must come before the
  // first read of the same field. After this call hasLoggingParams() could not fail any more.
  EXPECT_FALSE(events[0]->loggingParams()->hasLogicalParentId());
  EXPECT_FALSE(events[1]->hasClientEventId());
  EXPECT_FALSE(events[1]->hasLoggedUe3());
  EXPECT_EQ(events[1]->loggingParams()->logicalParentId(), ":7");
  EXPECT_EQ(events[2]->clientEventId(), ":8");
  // The parent is :7 and not the camera change queued in between: that event has no id, so it
  // cannot become a link in the chain.
  EXPECT_EQ(events[2]->loggingParams()->logicalParentId(), ":7");
  for (const auto& event : events) EXPECT_EQ(event->rawClientTimestampMs(), 5000);

  // The counter wraps at 32 bits.
  Fixture wrap(0xFFFFFFFFu);
  // The largest 32-bit value is printed unsigned, 4294967295. Adding one gives 0, which is both
  // what gets persisted and the next id, :0.
  EXPECT_EQ(wrap.logger->addUserInteraction(1, 0), ":4294967295");
  EXPECT_EQ(wrap.defaults->nextWrites, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(wrap.logger->addUserInteraction(1, 0), ":0");
}

// The recent server id is the part in front of the colon. The test covers where it comes from at
// start, which new values are accepted, and when a change is written back.
TEST(UserEvent3LoggerTest, RecentServerEventIdStartsTheIds) {
  {
    Fixture f(3, kServerID);
    // Loading a valid stored id does not write it back.
    EXPECT_TRUE(f.defaults->recentWrites.empty());
    EXPECT_EQ(f.logger->addUserInteraction(1, 0), kServerID + ":3");
  }
  {
    // A stored id that is not server-generated is dropped, there too.
    Fixture f(3, ":5");
    EXPECT_EQ(f.defaults->recentWrites, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(f.logger->addUserInteraction(1, 0), ":3");
  }
  Fixture f(0, kServerID);
  for (const std::optional<std::string>& ignored :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(":5"),
        std::optional<std::string>(kServerID + ":5"), std::optional<std::string>(kServerID + ":"),
        std::optional<std::string>("not base64!"), std::optional<std::string>(kServerID)}) {
    // The last value in the list is a proper server id but equals the current one, so it is no
    // change. The others are absent or do not have the form of a server-generated id; an id with a
    // colon counts as a client id or as neither.
    f.logger->setRecentServerEventID(ignored);
  }
  EXPECT_TRUE(f.defaults->recentWrites.empty());
  f.logger->setRecentServerEventID(kOtherServerID);
  EXPECT_EQ(f.defaults->recentWrites, (std::vector<std::optional<std::string>>{kOtherServerID}));
  // Changing the server id leaves the counter alone: no number has been taken yet, so the new
  // prefix is followed by the initial 0.
  EXPECT_EQ(f.logger->addUserInteraction(1, 0), kOtherServerID + ":0");
  EXPECT_TRUE(QVTUserEvent3Logger::isServerGeneratedEI(kServerID));
  EXPECT_TRUE(QVTUserEvent3Logger::isClientGeneratedEI(kServerID + ":0"));
}

// Each way of adding a numbered event is used once or more, and the checks look both at the fields
// that are set and at those that must stay unset.
TEST(UserEvent3LoggerTest, InteractionsCarryWhatTheyAreGiven) {
  Fixture f;
  // Differs from the clock's current 5000, so an event's stamp shows which of the two times it was
  // taken from.
  f.clock->setAppStartTimeMillis(1234);
  auto params = QVTx_LOGVDWUserInteraction_Params::message();
  params->placeSheet()->setExpansionState(2);
  Ref<Element> element(new Element("ei-e", "0EAU", 99));
  Ref<Element> bare(new Element(std::nullopt, std::nullopt, kQVTVisualElementFingerprintNone));

  // The checks address events by position: the nine adds from here on become e[0] to e[8]. An add
  // put in between shifts every index after it, and the expected sequence ids with them.
  f.logger->addUserInteraction(3, 8558, params.get());
  f.logger->addUserInteraction(3, 8559);
  f.logger->addUserInteraction(3, 8557);
  f.logger->addUserInteraction(4, element.get(), 17, params.get());
  f.logger->addUserInteraction(4, bare.get());
  // Here -1 stands for no visual element type, so no client_leaf_ve may appear. The absent ved
  // still leaves an empty content_ve, as with the bare element.
  f.logger->addUserInteraction(5, std::optional<std::string>("ei-x"), std::nullopt, -1);
  f.logger->addPrimaryUserAction(6, 21);
  f.logger->addAppCheckpoint(2);
  auto session = QVTx_LOGVDWNavigationSession::message();
  session->setLengthMeters(1000);
  f.logger->addNavigationSession(session);

  Events e = f.queued();
  ASSERT_EQ(e.size(), 9u);
  auto interaction = [&](std::size_t i) { return e[i]->loggedUe3()->userInteraction(); };
  // The start-time types: the start time becomes the event's own stamp.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(e[i]->rawClientTimestampMs(), 1234);
    EXPECT_FALSE(e[i]->loggedUe3()->hasRawClientTimestampMs());
  }
  // 8557 lies next to the two start-time types but is not one of them, so it keeps the current
  // time.
  EXPECT_EQ(e[2]->rawClientTimestampMs(), 5000);
  EXPECT_EQ(interaction(0)->action(), 3);
  EXPECT_EQ(interaction(0)->clientLeafVe()->uiType(), 8558);
  EXPECT_TRUE(interaction(0)->params()->isEqual(params.get()));
  EXPECT_FALSE(interaction(1)->hasParams());

  EXPECT_EQ(interaction(3)->contentEi(), "ei-e");
  EXPECT_EQ(interaction(3)->contentVe()->serverVed(), "0EAU");
  EXPECT_EQ(interaction(3)->featureFprint(), 99);
  EXPECT_EQ(interaction(3)->clientLeafVe()->uiType(), 17);
  EXPECT_TRUE(interaction(3)->hasParams());
  // An element with nothing to say: the visual element is still there, empty.
  EXPECT_FALSE(interaction(4)->hasContentEi());
  EXPECT_TRUE(interaction(4)->hasContentVe());
  EXPECT_FALSE(interaction(4)->contentVe()->hasServerVed());
  EXPECT_FALSE(interaction(4)->hasFeatureFprint());
  EXPECT_FALSE(interaction(4)->hasClientLeafVe());
  EXPECT_EQ(interaction(5)->contentEi(), "ei-x");
  EXPECT_TRUE(interaction(5)->hasContentVe());
  EXPECT_FALSE(interaction(5)->hasClientLeafVe());
  EXPECT_EQ(interaction(6)->primaryUserAction(), 6);
  // A primary user action goes into a field of its own, and the plain action stays unset.
  EXPECT_FALSE(interaction(6)->hasAction());
  EXPECT_EQ(interaction(6)->clientLeafVe()->uiType(), 21);
  EXPECT_EQ(e[7]->loggedUe3()->appEvent()->appCheckpoint(), 2);
  EXPECT_EQ(e[8]->loggedUe3()->navigationSession()->lengthMeters(), 1000);
  // Every add took exactly one number, so the sequence ids run from 7 to 15 without a gap.
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i]->loggedUe3()->sequenceId(), static_cast<int>(7 + i));
}

// Camera changes are linked to the previous event but take no id and no number. The three calls
// cover the plain form, the caller's own logging params, and null params with no features.
TEST(UserEvent3LoggerTest, CameraChanges) {
  Fixture f;
  f.logger->setPreviousEventID(std::string("parent"));
  auto camera = QVTx_FXLBCamera::message();
  auto content = QVTx_JQZZSContent::message();
  f.logger->addCameraChange(camera, content, -1);
  auto own = QVTx_JQZZLoggingParams::message();
  own->setLogicalParentId("mine");
  auto feature = QVTx_JQZZLoggedFeature::message();
  // The same feature is passed twice and both entries are kept; the list is not reduced to
  // distinct features.
  f.logger->addMapCameraChange(camera, nullptr, own, std::vector<Ref<QVTx_JQZZLoggedFeature>>{feature, feature}, 7);
  f.logger->addMapCameraChange(nullptr, content, nullptr, std::nullopt, 8);
  Events e = f.queued();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]->loggingParams()->logicalParentId(), "parent");
  EXPECT_TRUE(e[0]->loggingParams()->clickTracking()->hasVeType());  // set even when not valid
  EXPECT_EQ(e[0]->loggingParams()->clickTracking()->veType(), -1);
  EXPECT_TRUE(e[0]->viewportUpdate()->hasSceneCamera());
  EXPECT_TRUE(e[0]->viewportUpdate()->hasSceneContent());
  // Compares pointers: the event holds the caller's params object itself, and the queue copy
  // shares it. Copying an event therefore does not clone this sub-message.
  EXPECT_EQ(e[1]->loggingParams(), own.get());
  EXPECT_EQ(own->logicalParentId(), "mine");
  EXPECT_EQ(e[1]->viewportUpdate()->loggedFeatureArray()->count(), 2u);
  EXPECT_FALSE(e[1]->viewportUpdate()->hasSceneContent());
  // Still the id set at the top, because the two camera changes before it left the previous event
  // id as it was.
  EXPECT_EQ(e[2]->loggingParams()->logicalParentId(), "parent");
  EXPECT_EQ(e[2]->loggingParams()->clickTracking()->veType(), 8);
  EXPECT_FALSE(e[2]->viewportUpdate()->hasLoggedFeatureArray());
  // No number was taken, so nothing was written to the defaults.
  EXPECT_EQ(f.defaults->nextWrites.size(), 0u);
}

// Activating a page first flushes the impressions collected so far and then queues the page event.
// The flush already uses the new page's type, so impressions gathered on page 300 end up under a
// root of type 5266.
TEST(UserEvent3LoggerTest, PagesFlushImpressionsUnderTheNewPage) {
  Fixture f;
  int willActivate = 0;
  Ref<platform::ObserverToken> token = platform::NotificationCenter::defaultCenter()->addObserver(
      kQVTUserEvent3LoggerWillActivatePageNotification, nullptr, nullptr,
      [&](const platform::Notification&) { ++willActivate; });
  Ref<Page> page(new Page(300));
  f.logger->activatePage(page.get(), 9);
  // The same page with the same activation id is no change: there is no second notification and no
  // second event.
  f.logger->activatePage(page.get(), 9);
  EXPECT_EQ(willActivate, 1);
  EXPECT_EQ(f.logger->activePageType(), 300);
  EXPECT_EQ(f.logger->activePageId(), 9);
  EXPECT_EQ(f.logger->activePage().get(), page.get());

  EXPECT_TRUE(f.logger->addImpressionVeType(11));
  EXPECT_TRUE(f.logger->addImpressionEi("ei", "0EAU", -1));
  EXPECT_TRUE(f.logger->addImpressionVeType(12, false));
  // Type 0 is refused with false and adds nothing, which leaves three pending impressions.
  EXPECT_FALSE(f.logger->addImpressionVeType(0));
  Ref<platform::Object> plain(new platform::Object);
  f.logger->activatePage(plain.get(), 10);  // not a client element: the default page type
  EXPECT_EQ(willActivate, 2);
  EXPECT_EQ(f.logger->activePageType(), 5266);
  EXPECT_EQ(f.logger->pendingImpressions()->count(), 0u);

  Events e = f.queued();
  ASSERT_EQ(e.size(), 3u);
  auto* firstPage = e[0]->loggedUe3()->pageActivatedEvent();
  EXPECT_EQ(firstPage->activationId(), 9);
  EXPECT_EQ(static_cast<QVTx_LOGVisualElementLiteProto*>(firstPage->clientVeTreeArray()->objectAtIndex(0))->uiType(), 300);
  // The impressions, under a root of the new page's type.
  const auto& impressions = e[1];
  // The order in the queue is page 9 as :7, impressions as :8, page 10 as :9. Each names the one
  // before it as its parent.
  EXPECT_EQ(impressions->loggingParams()->logicalParentId(), e[0]->clientEventId());
  ASSERT_EQ(impressions->visualElementArray()->count(), 4u);
  auto* root = static_cast<QVTx_LOGVisualElementLiteProto*>(impressions->visualElementArray()->objectAtIndex(3));
  EXPECT_EQ(root->uiType(), 5266);
  // The three impressions take indexes 0 to 2 and the root is appended as 3. Its child indexes
  // point into this same array and are listed from last to first.
  EXPECT_EQ(QVTx_MakeInt32VectorFromPBArray(root->containsElementsArray()), (std::vector<std::int32_t>{2, 1, 0}));
  ASSERT_EQ(impressions->loggedUe3()->impressions()->clientVeTreeArray()->count(), 1u);
  auto* treeRoot = static_cast<QVTx_LOGVisualElementLiteProto*>(
      impressions->loggedUe3()->impressions()->clientVeTreeArray()->objectAtIndex(0));
  EXPECT_EQ(treeRoot->uiType(), 5266);
  // The root in the impressions message has the type alone; the links to the children are kept in
  // visual_element.
  EXPECT_EQ(treeRoot->containsElementsArray()->count(), 0u);
  EXPECT_EQ(impressions->loggedUe3()->impressions()->impressionArray()->count(), 3u);
  EXPECT_EQ(e[2]->loggedUe3()->pageActivatedEvent()->activationId(), 10);
  EXPECT_EQ(e[2]->loggingParams()->logicalParentId(), impressions->clientEventId());

  // Flushing nothing queues nothing; the active page is held weakly.
  f.logger->queueImpressions();
  EXPECT_EQ(f.logger->queuedEventCount(), 3);
  // Drops the test's reference to the page object. If the logger held a strong one, activePage()
  // would still return it.
  plain = nullptr;
  EXPECT_FALSE(f.logger->activePage());
}

// For type 5 the logger remembers which ids it has queued and skips repeats; having no id counts
// as one more value to remember. Type 4 is not filtered.
TEST(UserEvent3LoggerTest, PrefetchUpgradesOfType5AreLoggedOncePerSend) {
  Fixture f;
  f.logger->addPrefetchUpgrade(5, std::optional<std::string>("a"));
  f.logger->addPrefetchUpgrade(5, std::optional<std::string>("a"));
  f.logger->addPrefetchUpgrade(5, std::optional<std::string>("b"));
  f.logger->addPrefetchUpgrade(5, std::nullopt);
  f.logger->addPrefetchUpgrade(5, std::nullopt);
  f.logger->addPrefetchUpgrade(4, std::optional<std::string>("a"));
  f.logger->addPrefetchUpgrade(4, std::optional<std::string>("a"));
  Events e = f.queued();
  // Seven calls leave five events: type 5 with a, with b and without an id, then type 4 with a
  // twice.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]->prefetchUpgrade()->type(), 5);
  EXPECT_EQ(e[0]->prefetchUpgrade()->ei(), "a");
  EXPECT_FALSE(e[2]->prefetchUpgrade()->hasEi());
  EXPECT_EQ(e[4]->prefetchUpgrade()->type(), 4);
  f.logger->sendPendingEvents();
  f.sentEvents();
  // Sending forgot the ids seen before, so a is accepted again.
  f.logger->addPrefetchUpgrade(5, std::optional<std::string>("a"));
  EXPECT_EQ(f.logger->queuedEventCount(), 1);
  f.logger->reset();
  f.logger->addPrefetchUpgrade(5, std::optional<std::string>("a"));
  // The reset emptied the queue and forgot a as well. Without the first the count would be 2,
  // without the second 0.
  EXPECT_EQ(f.logger->queuedEventCount(), 1);
}

// Follows one logger through four outcomes: success, failure with a retrier, failure without one,
// and sending an empty queue. Each completion adds one entry to outcomes, so its size tells which
// sends have finished.
TEST(UserEvent3LoggerTest, SendAndItsOutcomes) {
  Fixture f;
  auto retrier = Ref<RecordingRetrier>(new RecordingRetrier);
  f.logger->addUserInteraction(1, 0);
  f.logger->addAppCheckpoint(1);
  // The events were stamped at 5000 when they were added; the send timestamp is read from the
  // clock at sending and must be 9000.
  f.clock->setCurrentTimeMillis(9000);
  std::vector<std::optional<platform::Error>> outcomes;
  auto completion = [&](std::optional<platform::Error> error) { outcomes.push_back(error); };

  // Sent in queue order; a good answer asks the retrier to resend.
  f.logger->setRetrier(retrier);
  f.logger->sendPendingEventsWithCompletionHandler(completion);
  // The queue is emptied when the request goes out, not when the answer comes. Events added while
  // it is under way collect in a queue of their own.
  EXPECT_EQ(f.logger->queuedEventCount(), 0);
  Events sent = f.sentEvents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->clientEventId(), ":7");
  EXPECT_EQ(sent[1]->clientEventId(), ":8");
  EXPECT_EQ(f.lastSendTimestamp, 9000);
  EXPECT_TRUE(f.lastRequest->handlerQueue()->isMain());
  f.answer();
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.size() == 1; }));
  EXPECT_FALSE(outcomes[0]);
  EXPECT_EQ(retrier->retries, 1);
  EXPECT_FALSE(retrier->retriedWithCompletion);

  // A failure with a retrier: the retrier takes the events, with no completion.
  f.logger->addUserInteraction(2, 0);
  f.logger->sendPendingEventsWithCompletionHandler(completion);
  // Called for its side effect: it makes this request the lastRequest that fail() works on.
  f.sentEvents();
  f.fail();
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.size() == 2; }));
  ASSERT_TRUE(outcomes[1]);
  EXPECT_EQ(outcomes[1]->code(), 100);
  ASSERT_EQ(retrier->saved.size(), 1u);
  EXPECT_EQ(retrier->saved[0].size(), 1u);
  EXPECT_FALSE(retrier->savedWithCompletion[0]);
  // Events go to the retrier or back to the queue, not to both, so they are not sent twice by this
  // logger.
  EXPECT_EQ(f.logger->queuedEventCount(), 0);

  // Without one, the events go back behind those queued meanwhile.
  f.logger->setRetrier(nullptr);
  f.logger->addUserInteraction(3, 0);
  f.logger->sendPendingEventsWithCompletionHandler(completion);
  f.sentEvents();
  f.logger->addUserInteraction(4, 0);
  // Action 3 carries :10 and was on its way when action 4, :11, was queued. The failure appends
  // :10 behind it, so the next request holds :11 and then :10: queue order need not be id order.
  f.fail();
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.size() == 3; }));
  f.logger->sendPendingEvents();
  sent = f.sentEvents();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->loggedUe3()->userInteraction()->action(), 4);
  EXPECT_EQ(sent[1]->loggedUe3()->userInteraction()->action(), 3);

  // Nothing queued: nothing sent, and the completion still runs, later.
  f.logger->sendPendingEventsWithCompletionHandler(completion);
  // The completion must not run inside the send call, even when there is nothing to send, so the
  // count is still 3 here.
  EXPECT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.size() == 4; }));
  EXPECT_FALSE(outcomes[3]);
  EXPECT_TRUE(f.connection->takeRequests().empty());
}

// Saving moves the queue to the retrier and returns how many events were handed over.
TEST(UserEvent3LoggerTest, SavingHandsTheQueueToTheRetrier) {
  Fixture f;
  f.logger->addUserInteraction(1, 0);
  f.logger->addUserInteraction(2, 0);
  bool called = false;
  // Without a retrier the call does nothing: it returns 0, leaves the queue as it is and does not
  // run the completion.
  EXPECT_EQ(f.logger->savePendingEventsWithCompletionHandler([&](std::optional<platform::Error>) { called = true; }), 0u);
  EXPECT_FALSE(called);
  EXPECT_EQ(f.logger->queuedEventCount(), 2);
  auto retrier = Ref<RecordingRetrier>(new RecordingRetrier);
  f.logger->setRetrier(retrier);
  EXPECT_EQ(f.logger->savePendingEventsWithCompletionHandler([&](std::optional<platform::Error>) { called = true; }), 2u);
  // No pumping is needed here, because RecordingRetrier runs the completion while it saves.
  EXPECT_TRUE(called);
  ASSERT_EQ(retrier->saved.size(), 1u);
  EXPECT_EQ(retrier->saved[0].size(), 2u);
  EXPECT_EQ(f.logger->queuedEventCount(), 0);
  EXPECT_EQ(f.logger->savePendingEventsWithCompletionHandler(nullptr), 0u);
  // An empty queue is still handed over, as an empty list. A retrier has to cope with that.
  EXPECT_EQ(retrier->saved.size(), 2u);
  EXPECT_TRUE(retrier->saved[1].empty());
}

// A reset clears the queue, the pending impressions and the counter. The previous event id, the
// page type and the server id survive it.
TEST(UserEvent3LoggerTest, ResetRestartsTheCounterAndDropsWhatIsPending) {
  Fixture f(0, kServerID);
  f.logger->activatePage(nullptr, 40, 1);
  const std::string previous = f.logger->addUserInteraction(1, 0);
  f.logger->addImpressionVeType(5);
  f.logger->reset();
  EXPECT_EQ(f.defaults->nextWrites.back(), 0u);
  EXPECT_EQ(f.logger->queuedEventCount(), 0);
  EXPECT_EQ(f.logger->pendingImpressions()->count(), 0u);
  EXPECT_EQ(f.logger->previousEventID(), previous);
  EXPECT_EQ(f.logger->activePageType(), 40);
  // The page event took 0 and the interaction 1 before the reset; now 0 is given out again with
  // the same server id in front.
  EXPECT_EQ(f.logger->addUserInteraction(1, 0), kServerID + ":0");
  // Empties the queue and the connection's request list, so that the event added next is the one
  // at index 0 of the copies.
  f.logger->sendPendingEvents();
  f.connection->takeRequests();
  // Copies are copies.
  f.logger->addUserInteraction(1, 0);
  f.logger->queuedEventsCopy()[0]->setClientEventId("changed");
  EXPECT_NE(f.logger->queuedEventsCopy()[0]->clientEventId(), "changed");
}

// The id and ved are always replaced, and nullopt clears the old value. A positive type goes into
// the element tree when there is a ved and into click tracking when there is none; 0 and -1 set
// neither.
TEST(UserEvent3LoggerTest, SetLoggingParams) {
  struct Case {
    std::optional<std::string> ei, ved;
    std::int32_t veType;
    bool tree, clickType;
  };
  const Case cases[] = {
      {"e", "v", 7, true, false},
      {"e", std::nullopt, 7, false, true},
      {std::nullopt, "v", 0, false, false},
      {std::nullopt, std::nullopt, -1, false, false},
  };
  for (const Case& c : cases) {
    auto params = QVTx_JQZZLoggingParams::message();
    // Old values are put in first, so that a nullopt case shows the field being cleared and not
    // merely left unset.
    params->setEi("old");
    params->setVed("old");
    QVTSetLoggingParams(params.get(), c.ei, c.ved, c.veType);
    EXPECT_EQ(params->hasEi(), c.ei.has_value());
    EXPECT_EQ(params->hasVed(), c.ved.has_value());
    if (c.ei) {
      EXPECT_EQ(params->ei(), *c.ei);
    }
    ASSERT_EQ(params->clientVeTreeArray()->count(), c.tree ? 1u : 0u);
    if (c.tree) {
      EXPECT_EQ(static_cast<QVTx_LOGVisualElementLiteProto*>(params->clientVeTreeArray()->objectAtIndex(0))->uiType(),
                c.veType);
    }
    EXPECT_EQ(params->hasClickTracking(), c.clickType);
    if (c.clickType) {
      EXPECT_EQ(params->clickTracking()->veType(), c.veType);
    }
  }
}

// Builds one request with six events and compares its decoded bytes as text. The numbers run from
// 7 for the page to 10 for the impressions; the camera change and the prefetch upgrade take none.
TEST(UserEvent3LoggerTest, TheServiceReadsWhatTheLoggerSet) {
  Fixture f(7, kServerID);
  Ref<Page> page(new Page(300));
  f.logger->activatePage(page.get(), 1);
  f.logger->addImpressionEi("ei-1", "0EAU", 42);
  Ref<Element> element(new Element("ei-e", "0CAMQDA==", 99));
  f.logger->addUserInteraction(3, element.get(), 17);
  // The impression above was added at 5000 but is flushed after this step, so its entry keeps 5000
  // while the event around it is stamped 6000.
  f.clock->setCurrentTimeMillis(6000);
  f.logger->addUserInteraction(4, 0);
  f.logger->addCameraChange(QVTx_FXLBCamera::message(), nullptr, -1);
  f.logger->addPrefetchUpgrade(5, std::nullopt);
  f.logger->queueImpressions();
  f.clock->setCurrentTimeMillis(7000);
  f.logger->sendPendingEvents();
  f.sentEvents();
  ASSERT_TRUE(f.lastRequest);
  qvtcore::utils::JavaDataOutput out;
  f.lastRequest->asyncSerializeRequestData(&out, f.connection.get());

  testing_support::CodecOracle oracle("user_event_oracle.py");
  // The oracle works in steps: frames are added first, one run decodes them, and then the result
  // is looked up by the id returned here.
  const std::size_t id = oracle.add("frame145", out.data().toString());
  ASSERT_TRUE(oracle.run());
  ASSERT_FALSE(oracle.failed(id));
  // Parents created on the first read decide the bytes too: the first event
  // has no parent, and still an empty logging_params.
  EXPECT_EQ(oracle.output(id), R"(event {
  raw_client_timestamp_ms: 5000
  logging_params {
  }
  logged_ue3 {
    sequence_id: 7
    page_activated_event {
      client_ve_tree {
        ui_type: 300
      }
      activation_id: 1
    }
  }
  client_event_id: "AC9oWfoBAU0=:7"
}
event {
  raw_client_timestamp_ms: 5000
  logging_params {
    logical_parent_id: "AC9oWfoBAU0=:7"
  }
  logged_ue3 {
    sequence_id: 8
    user_interaction {
      action: VDWACTION_3
      client_leaf_ve {
        ui_type: 17
      }
      content_ei: "ei-e"
      content_ve {
        server_ved: "0CAMQDA=="
      }
      feature_fprint: 99
    }
  }
  client_event_id: "AC9oWfoBAU0=:8"
}
event {
  raw_client_timestamp_ms: 6000
  logging_params {
    logical_parent_id: "AC9oWfoBAU0=:8"
  }
  logged_ue3 {
    sequence_id: 9
    user_interaction {
      action: VDWACTION_4
    }
  }
  client_event_id: "AC9oWfoBAU0=:9"
}
event {
  raw_client_timestamp_ms: 6000
  logging_params {
    click_tracking {
      ve_type: -1
    }
    logical_parent_id: "AC9oWfoBAU0=:9"
  }
  viewport_update {
    scene_camera {
    }
  }
}
event {
  raw_client_timestamp_ms: 6000
  prefetch_upgrade {
    type: TYPE_5
  }
}
event {
  raw_client_timestamp_ms: 6000
  logging_params {
    logical_parent_id: "AC9oWfoBAU0=:9"
  }
  logged_ue3 {
    sequence_id: 10
    impressions {
      impression {
        ei: "ei-1"
        ve {
          server_ved: "0EAU"
        }
        raw_client_timestamp_ms: 5000
        ui_type: 42
      }
      client_ve_tree {
        ui_type: 300
      }
    }
  }
  client_event_id: "AC9oWfoBAU0=:10"
  visual_element {
    ui_type: 42
    data_element {
      reference {
        ei: "ei-1"
        ved: "0EAU"
      }
    }
  }
  visual_element {
    ui_type: 300
    contains_elements: 0
  }
}
client_send_timestamp_ms: 7000
)");
}

// The logger over the real connection, against the Python map service on
// loopback, which decodes every batch with python3-protobuf and logs it.
class UserEvent3LoggerConnectionTest : public ::testing::Test {
 protected:
  // The main bundle is saved in the initializer list because the first statement of the body
  // replaces it, and the destructor has to put the old one back.
  UserEvent3LoggerConnectionTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    map_ = qvt_testing::PythonMapService::start();
    service_ = QVTx_PLWSessionFetcherService::service();
    service_->setAllowLocalhostRequest(true);
    // If the service did not start, connection_ and logger_ stay null. Tests using this fixture
    // therefore assert map_ before they touch the logger.
    if (!map_) return;
    auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults());
    // The connection runs on the system clock, while the logger gets the fake one below, so event
    // stamps stay predictable over a real transport.
    connection_ = QVTZOMAConnection::initWithServerURL(
        map_->url(), QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "test-channel"), state, service_,
        QVTSystemClock::create());
    logger_ = QVTUserEvent3Logger::initWithConnection(connection_, clock_, defaults_);
  }
  ~UserEvent3LoggerConnectionTest() override {
    if (connection_) {
      // Polls with a zero timeout while the main loop keeps running, so open connections can
      // finish. This comes before the fetchers are stopped and the bundle is restored.
      EXPECT_TRUE(pumpMainUntil([&] { return connection_->waitOnCurrentStreamingConnectionsWithTimeout(0); }));
    }
    service_->stopAllFetchers();
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // Sends and waits for the completion.
  std::optional<platform::Error> send() {
    // The outer optional says whether the completion has run, the inner one whether it brought an
    // error; success is an engaged outer with an empty inner. It is shared so that a completion
    // arriving after the wait has given up still writes to live memory.
    auto outcome = std::make_shared<std::optional<std::optional<platform::Error>>>();
    logger_->sendPendingEventsWithCompletionHandler([outcome](std::optional<platform::Error> error) { *outcome = error; });
    EXPECT_TRUE(pumpMainUntil([&] { return outcome->has_value(); }));
    // A completion that did not come is reported as an error, so that it cannot pass for a
    // success.
    return outcome->value_or(platform::Error("no outcome", 0));
  }

  // The service's decoded view (JSON, keys sorted) of each request-145
  // entry it received, batch by batch.
  std::vector<std::string> decodedEntries() const { return map_->decodedMessages(145); }

  std::unique_ptr<qvt_testing::PythonMapService> map_;
  Ref<QVTx_PLWSessionFetcherService> service_;
  Ref<QVTZOMAConnection> connection_;
  Ref<FakeTimingClock> clock_ = FakeTimingClock::create(5000, 1234);
  Ref<RecordingDefaults> defaults_{new RecordingDefaults(0, std::nullopt)};
  Ref<QVTUserEvent3Logger> logger_;

 private:
  Ref<platform::Bundle> savedBundle_;
};

// Compares the whole decoded entry, so an extra or absent field fails the test as much as a
// changed value does.
TEST_F(UserEvent3LoggerConnectionTest, TwoEventsReachTheServiceAsOneBatchEntry) {
  ASSERT_TRUE(map_);
  Ref<Element> element(new Element("ei-e", std::nullopt, kQVTVisualElementFingerprintNone));
  logger_->addUserInteraction(3, element.get(), 17);
  logger_->addAppCheckpoint(2);
  clock_->setCurrentTimeMillis(7000);
  EXPECT_FALSE(send());
  EXPECT_EQ(logger_->queuedEventCount(), 0);
  // Sub-messages that were only read and given nothing (logging_params of
  // the first event, content_ve of an element without a ved) are there, empty.
  EXPECT_EQ(decodedEntries(),
            (std::vector<std::string>{
                R"({"client_send_timestamp_ms": "7000", "event": [)"
                R"({"client_event_id": ":0", "logged_ue3": {"sequence_id": 0, "user_interaction": {"action": 3, )"
                R"("client_leaf_ve": {"ui_type": 17}, "content_ei": "ei-e", "content_ve": {}}}, "logging_params": {}, )"
                R"("raw_client_timestamp_ms": "5000"}, )"
                R"({"client_event_id": ":1", "logged_ue3": {"app_event": {"app_checkpoint": 2}, "sequence_id": 1}, )"
                R"("logging_params": {"logical_parent_id": ":0"}, "raw_client_timestamp_ms": "5000"}]})"}));
}

TEST_F(UserEvent3LoggerConnectionTest, AFailedSendPutsTheEventsBackForTheNext) {
  ASSERT_TRUE(map_);
  // The first request is answered with status 503 and the second one normally.
  map_->setPlan(R"([{"status": 503}, {}])");
  logger_->addUserInteraction(1, 0);
  std::optional<platform::Error> error = send();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 503);
  // No retrier is set, so the logger takes the event back itself.
  EXPECT_EQ(logger_->queuedEventCount(), 1);
  logger_->addUserInteraction(2, 0);
  EXPECT_FALSE(send());
  // The service saw the failed batch, then both events in the next.
  std::vector<std::string> entries = decodedEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("\"client_event_id\": \":0\""), std::string::npos);
  EXPECT_EQ(entries[0].find("\"client_event_id\": \":1\""), std::string::npos);
  const std::size_t first = entries[1].find("\"client_event_id\": \":0\"");
  const std::size_t second = entries[1].find("\"client_event_id\": \":1\"");
  // Only this position needs a check of its own: if :0 were not found, first would be npos, the
  // largest size_t, and the comparison below would fail.
  ASSERT_NE(second, std::string::npos);
  // The failed event returned to an empty queue, so it stays ahead of the one added afterwards.
  EXPECT_LT(first, second);
}

// Taking a number, setting the parent and queueing must act as one step across threads. Otherwise
// two events could share an id or a parent.
TEST(UserEvent3LoggerConcurrencyTest, EventsFromManyThreadsGetDistinctChainedIds) {
  Fixture f(0);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        switch (i % 4) {
          case 0: f.logger->addUserInteraction(t, 0); break;
          case 1: f.logger->addImpressionVeType(100 + i); break;
          case 2: f.logger->addPrefetchUpgrade(5, "ei" + std::to_string(i)); break;
          // The pair of type and activation id differs on each call, so it is not taken for the
          // page already active. Each activation also flushes whatever impressions the threads
          // have collected by then.
          default: f.logger->activatePage(nullptr, t, i); break;
        }
        // Reads the queue while other threads add to it; the value itself is of no interest.
        if (i % 50 == 0) f.logger->queuedEventCount();
      }
    });
  }
  // Joining first means that nothing is logged any more when the queue is copied, and that the
  // threads are done with f before it is destroyed.
  for (auto& thread : threads) thread.join();
  Events e = f.queued();
  std::set<std::string> ids;
  std::set<std::string> parents;
  int processed = 0;
  for (const auto& event : e) {
    // Prefetch upgrades carry no client event id and are outside the chain.
    if (!event->hasClientEventId()) continue;
    ++processed;
    ids.insert(event->clientEventId());
    if (event->loggingParams()->hasLogicalParentId()) parents.insert(event->loggingParams()->logicalParentId());
  }
  // Compared with a count made here, because how many impression events arise depends on how the
  // threads interleave. A repeated id would make the set smaller than the count.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(processed));
  // Every parent is an id of an earlier event, and only the first has none.
  for (const auto& parent : parents) EXPECT_TRUE(ids.count(parent)) << parent;
  // In an unbroken chain each id but the last is the parent of one event, so 5 ids give 4 parents.
  // Two events with the same parent would leave fewer.
  EXPECT_EQ(parents.size(), ids.size() - 1);
}

}  // namespace
