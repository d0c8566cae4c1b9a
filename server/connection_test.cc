/*
 * Runs a connection against a map service in the same process and checks what each batch carries
 * and what each request gets back. The fixture gives the connection a state, a fetcher service and
 * the URL of map_, which decodes and records the bodies it receives; completions return on the
 * main queue and are written to outcomes_. A test therefore scripts the answer, sends, and pumps
 * the run loop until the expected outcomes are in, then lets the reply readers finish before it
 * reads what they still change. A stored user cookie lets batches run side by side; without one
 * they go singly.
 */
#include "server/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/string_encoding.h"
#include "platform/application.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/url_error.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/connection_test_support.h"
#include "server/protobuffer_request.h"
#include "server/streaming.h"
#include "testing/console_capture.h"

namespace {

using qvt_testing::BearerAuthorizer;
using qvt_testing::DecodedBatch;
using qvt_testing::InProcessMapService;

// The default of 20 seconds is shorter than the 30 second reply delay that two tests script, so
// those tests cannot pass just by waiting for the answer.
bool pumpUntil(const std::function<bool()>& condition, double seconds = 20) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

// Until every reply reader of the connection finished. The readers wait for
// their fetch's end, which arrives on the main queue: pump it meanwhile.
bool settle(const platform::Ref<QVTZOMAConnection>& connection) {
  // A time-out of 0 only asks whether the readers are done. A longer one would block the main
  // queue they depend on.
  return pumpUntil([&] { return connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
}

// Outcomes of many requests, by request, on the main queue.
struct Outcomes {
  // Keyed by the request's address, so the records say something only while the test keeps its
  // requests alive.
  std::map<const void*, int> calls;
  std::map<const void*, std::optional<platform::Error>> errors;
  int total = 0;
};

// The connection, its state and its service are held here so that they outlive the test body and
// can be wound down in order by the destructor. The main bundle belongs to the whole process, so
// the one found at the start is saved and put back at the end.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    defaults_ = platform::UserDefaults::inMemoryUserDefaults();
    state_ = QVTZOMAClientState::initWithDefaults(defaults_);
    service_ = loopbackService();
  }

  // Separate from the constructor because a test that has stopped one service builds a second one
  // with the same setting.
  static platform::Ref<QVTx_PLWSessionFetcherService> loopbackService() {
    auto service = QVTx_PLWSessionFetcherService::service();
    service->setAllowLocalhostRequest(true);
    return service;
  }
  ~ConnectionTest() override {
    // Settling comes before stopAllFetchers so that replies still under way end normally. Only the
    // connection made last is known here; a test that connects more than once has to settle the
    // earlier ones itself.
    if (connection_) {
      EXPECT_TRUE(settle(connection_));
    }
    service_->stopAllFetchers();
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // `tokens` switches on client tokens, which can prolong the wait for cookies. With the default
  // of 0, a stored cookie alone is enough to end that wait.
  platform::Ref<QVTZOMAConnection> connect(std::uint64_t tokens = 0) {
    auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, tokens, "test-channel");
    connection_ = QVTZOMAConnection::initWithServerURL(map_.url(), description, state_, service_, QVTSystemClock::create());
    return connection_;
  }

  // `n` requests whose outcomes are recorded under the request's address.
  std::vector<platform::Ref<QVTZOMAProtobufferRequest>> requests(std::size_t n, std::int32_t id = 145) {
    std::vector<platform::Ref<QVTZOMAProtobufferRequest>> out;
    for (std::size_t i = 0; i < n; ++i) {
      // The callback points at the fixture's own member, so a test can clear the results by
      // assigning a fresh Outcomes to it and later callbacks still find the right place.
      Outcomes* outcomes = &outcomes_;
      // The callback has to be handed over before the request exists, so it gets a shared cell
      // that is filled with the address afterwards. The cell holds a bare pointer, because a
      // counted reference would make the request keep itself alive through its own callback.
      auto holder = std::make_shared<const void*>(nullptr);
      auto r = QVTZOMAProtobufferRequest::requestWithID(
          id, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass(),
          platform::DispatchQueue::main(),
          [outcomes, holder](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error> error) {
            ++outcomes->total;
            ++outcomes->calls[*holder];
            outcomes->errors[*holder] = std::move(error);
          });
      *holder = r.get();
      out.push_back(r);
    }
    return out;
  }

  // Every request got exactly one outcome; answers the error codes seen.
  std::multiset<std::int64_t> expectOneOutcomeEach(const std::vector<platform::Ref<QVTZOMAProtobufferRequest>>& rs) {
    // Success is entered as code 0, which lets a caller compare answers and failures in a single
    // multiset.
    std::multiset<std::int64_t> codes;
    for (const auto& r : rs) {
      // Looking up a request that was not completed creates a count of 0, so the check fails with
      // a message rather than an exception.
      EXPECT_EQ(outcomes_.calls[r.get()], 1);
      const auto& error = outcomes_.errors[r.get()];
      codes.insert(error ? error->code() : 0);
    }
    return codes;
  }

  InProcessMapService map_;
  platform::Ref<platform::UserDefaults> defaults_;
  platform::Ref<QVTZOMAClientState> state_;
  platform::Ref<QVTx_PLWSessionFetcherService> service_;
  platform::Ref<QVTZOMAConnection> connection_;
  Outcomes outcomes_;

 private:
  platform::Ref<platform::Bundle> savedBundle_;
};

TEST_F(ConnectionTest, IsRefusedWithoutAnyOfItsPartsAndStartsIdle) {
  auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "c");
  auto clock = QVTSystemClock::create();
  // Each call leaves out one of the five parts in turn, and the factory has to answer null for it.
  EXPECT_FALSE(QVTZOMAConnection::initWithServerURL(nullptr, description, state_, service_, clock));
  EXPECT_FALSE(QVTZOMAConnection::initWithServerURL(map_.url(), nullptr, state_, service_, clock));
  EXPECT_FALSE(QVTZOMAConnection::initWithServerURL(map_.url(), description, nullptr, service_, clock));
  EXPECT_FALSE(QVTZOMAConnection::initWithServerURL(map_.url(), description, state_, nullptr, clock));
  EXPECT_FALSE(QVTZOMAConnection::initWithServerURL(map_.url(), description, state_, service_, nullptr));
  auto connection = connect();
  // -1 stands for a connection that has not carried anything yet; after a batch has ended the
  // value is 0 or more.
  EXPECT_EQ(connection->connectionIdleTimeMS(), -1);
  EXPECT_TRUE(connection->isWaitingForCookies());
  EXPECT_EQ(connection->batchSize(), 50u);
  EXPECT_TRUE(platform::ClassRegistry::shared().getProtocol("QVTZOMAConnection"));

  const std::string agent = QVTZOMAConnection::userAgentForBundle(platform::Bundle::mainBundle(), "");
  // An empty addition must not leave its two separating spaces side by side.
  EXPECT_EQ(agent.find("  "), std::string::npos) << agent;
  // " (gzip)" is seven characters long, counting the space in front.
  EXPECT_EQ(agent.substr(agent.size() - 7), " (gzip)");
  EXPECT_NE(QVTZOMAConnection::userAgentForBundle(platform::Bundle::mainBundle(), "sdk/1").find(" sdk/1 "),
            std::string::npos);
}

TEST_F(ConnectionTest, ManyRequestsGoInBodiesOfFiftyAndQueuedOnesFillTheLastOne) {
  // The cookie is stored before connect(), so the connection does not start out waiting and may
  // run its batches side by side.
  state_->updateUserCookie(5);
  auto connection = connect();
  ASSERT_FALSE(connection->isWaitingForCookies());
  auto queued = requests(40, 39);
  for (const auto& r : queued) connection->enqueueRequest(r);
  auto sent = requests(120);
  for (const auto& r : sent) connection->sendRequest(r);
  // Checked before the run loop has turned: 120 requests already count as three batches, although
  // the last has only 20 of its own and takes in queued ones later.
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 3);
  // The last body has 50 - 20 = 30 free places, so 30 of the 40 queued requests are answered along
  // with the 120 sent. The other 10 stay in the queue.
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 150; }));
  const std::vector<std::int64_t> zeros(120, 0);
  EXPECT_EQ(expectOneOutcomeEach(sent), std::multiset<std::int64_t>(zeros.begin(), zeros.end()));
  EXPECT_EQ(connection->pendingEnqueueCount(), 10u);
  ASSERT_TRUE(settle(connection));

  std::vector<DecodedBatch> batches = map_.batches();
  ASSERT_EQ(batches.size(), 3u);
  // The bodies travel at the same time and may arrive in any order, so only the set of shapes is
  // fixed.
  std::multiset<std::pair<std::size_t, std::size_t>> shapes;  // (145s, 39s)
  std::int64_t bodyBytes = 0, replyBytes = 0;
  for (const DecodedBatch& b : batches) {
    EXPECT_EQ(b.cookie, 5);
    EXPECT_EQ(b.count(15), 0u);
    EXPECT_EQ(b.ids.front(), 62);
    EXPECT_EQ(b.request.header("Content-Type"), "application/binary");
    EXPECT_FALSE(b.request.header("X-Geo"));
    shapes.insert({b.count(145), b.count(39)});
    bodyBytes += static_cast<std::int64_t>(b.request.body.size());
    // The service used its standard answer here, so building the reply again from the decoded
    // batch gives the size that was sent.
    replyBytes += static_cast<std::int64_t>(qvt_testing::replyFor(b).size());
  }
  EXPECT_EQ(shapes, (std::multiset<std::pair<std::size_t, std::size_t>>{{50, 0}, {50, 0}, {20, 30}}));
  std::int64_t outgoing = 0, incoming = 0;
  connection->getOutgoingByteCount(&outgoing, &incoming);
  EXPECT_EQ(outgoing, bodyBytes);
  EXPECT_EQ(incoming, replyBytes);
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  EXPECT_GE(connection->connectionIdleTimeMS(), 0);
}

TEST_F(ConnectionTest, WithoutACookieOneBatchAtATimeAndTheNextCarriesTheSavedCookie) {
  auto connection = connect();
  auto first = requests(1);
  auto second = requests(1);
  // Another account keeps the second request out of the first one's batch; otherwise one body
  // would carry both and there would be no wait to observe.
  second[0]->setAuthorizer(platform::make<BearerAuthorizer>("other"));
  map_.setAnswer([](const DecodedBatch& b) {
    auto script = InProcessMapService::ok(b, 777);
    // The delay keeps the first batch open while the count below is taken.
    script.delayBeforeHeaders = 0.2;
    return script;
  });
  connection->sendRequest(first[0]);
  connection->sendRequest(second[0]);
  // The second batch has been sent but is held back until the first reply brings the cookie.
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 1);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 2; }));
  EXPECT_EQ(expectOneOutcomeEach(first), std::multiset<std::int64_t>{0});
  EXPECT_EQ(expectOneOutcomeEach(second), std::multiset<std::int64_t>{0});
  ASSERT_TRUE(settle(connection));
  auto batches = map_.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].cookie, 0);
  // Id 15 is present only in the body that goes out without a cookie.
  EXPECT_EQ(batches[0].ids, (std::vector<std::uint16_t>{15, 62, 145}));
  EXPECT_EQ(batches[1].cookie, 777);
  EXPECT_EQ(batches[1].ids, (std::vector<std::uint16_t>{62, 145}));
  EXPECT_EQ(batches[1].request.header("Authorization"), "Bearer other");
  EXPECT_EQ(state_->userCookie(), 777u);
  // A new state over the same defaults reads the saved record.
  EXPECT_EQ(QVTZOMAClientState::initWithDefaults(defaults_)->userCookie(), 777u);
}

TEST_F(ConnectionTest, AuthorizersSplitBatchesAndQueuedRequestsKeepTheirAccountAndCellularSetting) {
  state_->updateUserCookie(5);
  auto connection = connect();
  auto alice = platform::make<BearerAuthorizer>("alice");
  auto aliceAgain = platform::make<BearerAuthorizer>("alice");  // equal, but another object
  auto queuedForAlice = requests(1, 39);
  queuedForAlice[0]->setAuthorizer(alice);
  auto queuedNoCellular = requests(1, 75);
  // The same account as the first queued request, so only the cellular setting can keep this one
  // out of the bodies.
  queuedNoCellular[0]->setAuthorizer(alice);
  queuedNoCellular[0]->setAllowsCellularAccess(false);
  auto queuedForBob = requests(1, 76);
  queuedForBob[0]->setAuthorizer(platform::make<BearerAuthorizer>("bob"));
  for (const auto& q : {queuedForAlice[0], queuedNoCellular[0], queuedForBob[0]}) connection->enqueueRequest(q);

  auto a = requests(1);
  a[0]->setAuthorizer(alice);
  auto b = requests(1);
  // Although the two authorizers are equal, each object gets a batch of its own, as the count of
  // two bodies shows.
  b[0]->setAuthorizer(aliceAgain);
  connection->sendRequest(a[0]);
  connection->sendRequest(b[0]);
  // The two sent requests and the one queued request that fits in make three outcomes.
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 3; }));
  ASSERT_TRUE(settle(connection));
  auto batches = map_.batches();
  ASSERT_EQ(batches.size(), 2u);
  std::multiset<std::vector<std::uint16_t>> bodies;
  for (const auto& batch : batches) {
    EXPECT_EQ(batch.request.header("Authorization"), "Bearer alice");
    bodies.insert(batch.ids);
  }
  // Only one of the two bodies took the queued request of the same account;
  // the one that forbids cellular and Bob's stay queued.
  EXPECT_EQ(bodies, (std::multiset<std::vector<std::uint16_t>>{{62, 145}, {62, 145, 39}}));
  EXPECT_EQ(connection->pendingEnqueueCount(), 2u);
}

TEST_F(ConnectionTest, SuspendedRequestsAreSentInTheirOrderOnResume) {
  state_->updateUserCookie(5);
  auto connection = connect();
  connection->suspendSending();
  std::vector<platform::Ref<QVTZOMAProtobufferRequest>> all;
  // The ids run from 1000 to 1050, so each request can be recognised in the bodies. 51 is one more
  // than a batch holds, which forces a second one.
  for (int i = 0; i < 51; ++i) {
    auto r = requests(1, 1000 + i);
    connection->sendRequest(r[0]);
    all.push_back(r[0]);
  }
  EXPECT_EQ(connection->numberOfBatchesInSuspension(), 2u);
  // Requests held by the suspension are already sorted into batches and no longer count as
  // pending.
  EXPECT_EQ(connection->pendingRequestCount(), 0u);
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  connection->resumeSending();
  EXPECT_EQ(connection->numberOfBatchesInSuspension(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 51; }));
  ASSERT_TRUE(settle(connection));
  std::vector<std::uint16_t> order;
  auto batches = map_.batches();
  // Both batches leave together on resume, so arrival says nothing about order. The larger body,
  // with 50 requests and 62, holds the earlier ones and is put first.
  std::sort(batches.begin(), batches.end(), [](const auto& x, const auto& y) { return x.ids.size() > y.ids.size(); });
  for (const auto& batch : batches) {
    for (std::uint16_t id : batch.ids) {
      if (id != 62) order.push_back(id);
    }
  }
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i < 51; ++i) EXPECT_EQ(order[i], 1000 + i);
}

TEST_F(ConnectionTest, EveryHTTPFaultGivesEachRequestOneOutcome) {
  testing_support::ConsoleCapture console;
  state_->updateUserCookie(5);
  // An empty domain means that only the presence of an error is checked; the code is then ignored.
  struct Case {
    const char* name;
    std::function<testing_support::HTTPResponseScript(const DecodedBatch&)> answer;
    std::string domain;
    std::int64_t code;
  } cases[] = {
      {"404 with an HTML page",
       [](const DecodedBatch&) {
         testing_support::HTTPResponseScript s;
         s.status = 404;
         s.headers = {{"Content-Type", "text/html"}};
         s.body = "<html>gone</html>";
         return s;
       },
       "com.quenlo.HTTPStatus", 404},
      {"503", [](const DecodedBatch&) { testing_support::HTTPResponseScript s; s.status = 503; s.body = "x"; return s; },
       "com.quenlo.HTTPStatus", 503},
      {"wrong content type",
       [](const DecodedBatch& b) {
         auto s = InProcessMapService::ok(b);
         s.headers = {{"Content-Type", "text/plain"}};
         return s;
       },
       "com.quenlo.Vusk.QVTZOMAConnection", 100},
      {"closed half way through",
       [](const DecodedBatch& b) {
         auto s = InProcessMapService::ok(b);
         s.closeAfterBodyBytes = 5;
         // With its length announced, a reply that ends after 5 bytes is recognisably cut short.
         s.omitContentLength = false;
         return s;
       },
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of the last case are gone and their addresses may be used again, so old counts have
    // to be cleared first.
    outcomes_ = Outcomes();
    map_.setAnswer(c.answer);
    auto connection = connect();
    auto rs = requests(3);
    for (const auto& r : rs) connection->sendRequest(r);
    ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 3; }));
    expectOneOutcomeEach(rs);
    for (const auto& r : rs) {
      const auto& error = outcomes_.errors[r.get()];
      ASSERT_TRUE(error);
      if (!c.domain.empty()) {
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
      }
    }
    if (c.code == 404) {
      const auto& error = *outcomes_.errors[rs[0].get()];
      const platform::Bytes* page = error.userInfo().at("data").data();
      ASSERT_TRUE(page);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(page->data()), page->size()), "<html>gone</html>");
    }
    ASSERT_TRUE(settle(connection));
    EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  }
}

TEST_F(ConnectionTest, AStoppedOrStalledTransferEndsTheBatch) {
  state_->updateUserCookie(5);
  map_.setAnswer([](const DecodedBatch& b) {
    auto s = InProcessMapService::ok(b);
    // Longer than any wait in this test, so the outcomes can come only from the stop or from the
    // time-out.
    s.delayBeforeHeaders = 30;
    return s;
  });
  {
    auto connection = connect();
    auto rs = requests(2);
    for (const auto& r : rs) connection->sendRequest(r);
    // Waiting for the server to have the request makes sure that the stop hits a transfer already
    // under way.
    ASSERT_TRUE(pumpUntil([&] { return map_.server().requestCount() >= 1; }));
    service_->stopAllFetchers();
    ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 2; }));
    EXPECT_EQ(expectOneOutcomeEach(rs), (std::multiset<std::int64_t>{100, 100}));
    ASSERT_TRUE(settle(connection));
    EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  }
  {
    outcomes_ = Outcomes();
    // The first service has been stopped, so the second half starts with a new one.
    service_ = loopbackService();
    auto connection = connect();
    // The connection's minimum would override a shorter request time-out, so both are set to half
    // a second.
    connection->setMinimumBatchTimeout(0.5);
    auto rs = requests(2);
    for (const auto& r : rs) {
      r->setHttpTimeout(0.5);
      connection->sendRequest(r);
    }
    ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 2; }));
    for (const auto& r : rs) {
      ASSERT_TRUE(outcomes_.errors[r.get()]);
      EXPECT_EQ(outcomes_.errors[r.get()]->domain(), platform::kURLErrorDomain);
    }
    ASSERT_TRUE(settle(connection));
    EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  }
}

// An empty `loc` and a radius of 0 leave their fields unset, which lets an override name only what
// it changes.
platform::Ref<QVTx_LOCULocationDescriptor> descriptor(int producer, const std::string& loc, int radius) {
  auto d = QVTx_LOCULocationDescriptor::message();
  d->setProducer(producer);
  if (!loc.empty()) d->setLoc(loc);
  if (radius) d->setRadius(radius);
  return d;
}

TEST_F(ConnectionTest, TheXGeoHeaderMergesOverridesIntoTheDevicesDescriptors) {
  state_->updateUserCookie(5);
  auto connection = connect();
  connection->setLocationDescriptors({descriptor(1, "device", 10), descriptor(2, "other", 0)});
  auto r = requests(1);
  // Has the producer of a device descriptor but no radius. The merge goes field by field: the
  // result takes the new loc and keeps the device's radius, giving "1:override:10".
  r[0]->addLocationDescriptorOverride(descriptor(1, "override", 0));
  // No device descriptor has producer 5, so this one is added at the end.
  r[0]->addLocationDescriptorOverride(descriptor(5, "extra", 0));
  auto plain = requests(1);
  connection->sendRequest(r[0]);
  connection->sendRequest(plain[0]);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 2; }));
  ASSERT_TRUE(settle(connection));
  auto batches = map_.batches();
  ASSERT_EQ(batches.size(), 2u);  // the request with overrides has a batch of its own
  auto decoder = QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding();
  decoder->setDoPad(false);
  std::vector<std::vector<std::string>> headers;
  for (const auto& b : batches) {
    std::optional<std::string> header = b.request.header("X-Geo");
    ASSERT_TRUE(header);
    std::vector<std::string> items;
    std::size_t at = 0;
    // The header is a row of items, each "w ", then a descriptor in web-safe base64 without
    // padding, with a space between items. After the last one find gives npos, which min cuts down
    // to the header's size; `at` then lands past the end and the loop stops.
    while (at < header->size()) {
      ASSERT_EQ(header->compare(at, 2, "w "), 0) << *header;
      const std::size_t end = std::min(header->find(' ', at + 2), header->size());
      auto bytes = decoder->decode(header->substr(at + 2, end - at - 2));
      ASSERT_TRUE(bytes);
      auto d = QVTx_LOCULocationDescriptor::parseFromData(*bytes);
      items.push_back(std::to_string(d->producer()) + ":" + d->loc() + ":" + std::to_string(static_cast<int>(d->radius())));
      at = end + 1;
    }
    headers.push_back(items);
  }
  // The batches arrive in either order; sorting puts the plain one first, as "1:device" comes
  // before "1:override".
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers, (std::vector<std::vector<std::string>>{{"1:device:10", "2:other:0"},
                                                            {"1:override:10", "2:other:0", "5:extra:0"}}));

  // Suppressed user state sends none.
  map_.setAnswer(nullptr);
  connection->setSuppressUserState(true);
  auto quiet = requests(1);
  connection->sendRequest(quiet[0]);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 3; }));
  ASSERT_TRUE(settle(connection));
  EXPECT_FALSE(map_.batches().back().request.header("X-Geo"));
}

TEST_F(ConnectionTest, AConnectionCheckCarriesOnlyTheConnectionsOwnRequestsAndReportsTheHeader) {
  state_->updateUserCookie(5);
  auto connection = connect();
  // Being optional, it tells a check that has not answered yet from one that answered false.
  std::optional<bool> answer;
  connection->checkConnection([&](bool ok) { answer = ok; });
  ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  map_.setAnswer([](const DecodedBatch& b) {
    auto s = InProcessMapService::ok(b);
    // The reply is otherwise a good one, so the content type alone makes the check fail.
    s.headers = {{"Content-Type", "application/octet-stream"}};
    return s;
  });
  // Without the reset the next wait would end at once on the first check's answer.
  answer.reset();
  connection->checkConnection([&](bool ok) { answer = ok; });
  ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  ASSERT_TRUE(settle(connection));
  for (const auto& b : map_.batches()) EXPECT_EQ(b.ids, std::vector<std::uint16_t>{62});
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
}

TEST_F(ConnectionTest, SettingTheServerURLPostsAndLaterBatchesUseIt) {
  auto connection = connect();
  int posts = 0;
  // The observer is tied to this connection, so a post from another one would not be counted.
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kZOMAConnectionServerURLChanged, connection.get(), nullptr, [&](const platform::Notification&) { ++posts; });
  // Lives only as long as this test body, while the fixture holds the connection for longer. The
  // batch is therefore settled below, before this service goes away.
  InProcessMapService other;
  connection->setServerURL(other.url());
  EXPECT_EQ(posts, 1);
  state_->updateUserCookie(5);
  // The cookie was stored after the connection had been made, so the connection has to be told to
  // look at the state again.
  connection->updateWaitingForCookies();
  auto r = requests(1);
  connection->sendRequest(r[0]);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 1; }));
  ASSERT_TRUE(settle(connection));
  EXPECT_EQ(other.batches().size(), 1u);
  EXPECT_TRUE(map_.batches().empty());
}

}  // namespace

namespace {

TEST_F(ConnectionTest, ABatchFetchesWithItsGroupsTimeOutCellularSettingAndAuthorizer) {
  state_->updateUserCookie(5);
  auto connection = connect();
  map_.setAnswer([](const DecodedBatch& b) {
    auto s = InProcessMapService::ok(b);
    s.delayBeforeHeaders = 0.3;  // long enough to look at the fetchers in flight
    return s;
  });
  auto alice = platform::make<BearerAuthorizer>("alice");
  struct Case {
    std::vector<double> timeouts;
    bool cellular;
    double expectedTimeout;
  } cases[] = {{{10, 30}, true, 30}, {{10, 10}, true, 15}, {{5}, false, 15}};
  std::vector<platform::Ref<QVTZOMAProtobufferRequest>> all;
  for (const Case& c : cases) {
    for (double t : c.timeouts) {
      auto r = requests(1);
      r[0]->setHttpTimeout(t);
      r[0]->setAllowsCellularAccess(c.cellular);
      r[0]->setAuthorizer(alice);
      all.push_back(r[0]);
    }
  }
  // One group per case: the cellular-off request has its own anyway; the
  // others are split by new location descriptors.
  std::size_t next = 0;
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.timeouts.size(); ++i) connection->sendRequest(all[next++]);
    // `next` is 2, 4 and 5 after the three cases, so the producer differs each time and the
    // descriptors really change.
    connection->setLocationDescriptors({descriptor(static_cast<int>(next), "", 0)});
  }
  std::vector<platform::Ref<QVTx_PLWSessionFetcher>> fetchers;
  // The fetchers have to be caught while all three are issued at once. The copied list keeps them
  // alive for the checks below, even if their replies arrive meanwhile.
  ASSERT_TRUE(pumpUntil([&] {
    auto issued = service_->issuedFetchers();
    if (issued && issued->size() == std::size(cases)) fetchers = *issued;
    return fetchers.size() == std::size(cases);
  }));
  std::multiset<std::pair<double, bool>> seen;
  for (const auto& f : fetchers) {
    seen.insert({f->request()->timeoutInterval(), f->request()->allowsCellularAccess()});
    EXPECT_FALSE(f->isRetryEnabled());
    EXPECT_EQ(f->authorizer(), alice);
    EXPECT_FALSE(f->propertyForKey(QVTx_kZOMAFetcherConnectionKey).isNull());
    EXPECT_TRUE(f->propertyForKey(QVTx_kZOMAFetcherIsConnectionCheck).isNull());
    EXPECT_EQ(f->request()->valueForHTTPHeaderField("Content-Type"), "application/binary");
  }
  EXPECT_EQ(seen, (std::multiset<std::pair<double, bool>>{{30, true}, {15, true}, {15, false}}));
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == static_cast<int>(all.size()); }));
  EXPECT_EQ(expectOneOutcomeEach(all).count(0), all.size());
}

TEST_F(ConnectionTest, TheBodyIsBuiltOnItsFirstReadAndTakesNothingFromAnUnknownGroup) {
  state_->updateUserCookie(5);
  auto connection = connect();
  // A group the connection does not hold: only the connection's own request
  // goes in, and nothing is counted down.
  auto body = QVTZOMAStreamingBody::initWithConnection(
      connection, QVTZOMARequestGroupID::create(nullptr, 12345), /*ignoreRequests=*/false);
  body->open();
  // Large enough for the whole body, which is why the stream is at its end after a single read.
  std::vector<std::uint8_t> buffer(1 << 16);
  const ssize_t n = body->read(buffer.data(), buffer.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(body->streamStatus(), platform::StreamStatus::AtEnd);
  EXPECT_EQ(body->read(buffer.data(), buffer.size()), 0);
  testing_support::HTTPRequestRecord record;
  record.body.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  auto decoded = qvt_testing::decodeBatch(record);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ids, std::vector<std::uint16_t>{62});
  EXPECT_EQ(body->sentRequests().size(), 1u);
  // Read before further bodies are built, so that the count can be compared with this one alone.
  std::int64_t outgoing = 0;
  connection->getOutgoingByteCount(&outgoing, nullptr);
  EXPECT_EQ(outgoing, n);

  // Read in small steps, the body gives the same bytes.
  auto stepped = QVTZOMAStreamingBody::initWithConnection(connection, nullptr, /*ignoreRequests=*/true);
  stepped->open();
  std::string joined;
  // Seven bytes at a time make the reads stop in the middle of frames, which must not change the
  // bytes that come out.
  std::uint8_t small[7];
  for (ssize_t k; (k = stepped->read(small, sizeof small)) > 0;) joined.append(reinterpret_cast<char*>(small), k);
  EXPECT_EQ(joined, record.body);

  // A body whose requests were asked for before it was read (the transfer
  // failed first) sends nothing.
  auto failedFirst = QVTZOMAStreamingBody::initWithConnection(connection, nullptr, /*ignoreRequests=*/true);
  EXPECT_TRUE(failedFirst->sentRequests().empty());
  failedFirst->open();
  EXPECT_EQ(failedFirst->read(buffer.data(), buffer.size()), 0);
}

}  // namespace

namespace {

TEST_F(ConnectionTest, ABackgroundTaskCoversTheStartOfEachBatchOnly) {
  state_->updateUserCookie(5);
  auto connection = connect();
  int starts = 0;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kZOMAConnectionStartingSendNotification, connection.get(), nullptr,
      [&](const platform::Notification&) { ++starts; });
  auto countTasks = [] {
    int n = 0;
    for (const std::string& name : platform::Application::shared()->openBackgroundTaskNames()) n += name == "QVTZOMAConnection";
    return n;
  };
  // The application object is shared by the process and may have such tasks open already, so the
  // checks compare with this starting count.
  const int before = countTasks();
  auto rs = requests(60);  // two batches
  for (const auto& r : rs) connection->sendRequest(r);
  EXPECT_EQ(countTasks(), before + 2);  // begun with the start, before the main queue runs it
  ASSERT_TRUE(pumpUntil([&] { return starts == 2; }));
  EXPECT_EQ(countTasks(), before);  // ended once the fetch has begun
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 60; }));
}

}  // namespace

namespace {

TEST_F(ConnectionTest, StoppingEverythingAlsoEndsBatchesTheServiceHeldBack) {
  state_->updateUserCookie(5);
  // With one running fetch per host, the other two batches wait inside the service, where a stop
  // must reach them as well.
  service_->setMaxRunningFetchersPerHost(1);
  map_.setAnswer([](const DecodedBatch& b) {
    auto s = InProcessMapService::ok(b);
    s.delayBeforeHeaders = 30;
    return s;
  });
  auto connection = connect();
  auto rs = requests(120);  // three batches: one runs, two wait for the host
  for (const auto& r : rs) connection->sendRequest(r);
  // Both halves are needed: one transfer has reached the server and two are held back, so the stop
  // meets both kinds at once.
  ASSERT_TRUE(pumpUntil([&] { return map_.server().requestCount() >= 1 && service_->numberOfDelayedFetchers() == 2; }));
  service_->stopAllFetchers();
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 120; }));
  const auto codes = expectOneOutcomeEach(rs);
  // Held-back batches fail with the same code as the running one, and no request is left without
  // an outcome.
  EXPECT_EQ(codes.count(100), 120u);
  ASSERT_TRUE(settle(connection));
  EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  EXPECT_EQ(connection->pendingRequestCount(), 0u);
}

}  // namespace

namespace {

TEST_F(ConnectionTest, TheCookieWaitAlsoCoversAnEnabledTokenUntilTheServiceIssuesIt) {
  state_->updateUserCookie(5);
  auto connection = connect(kQVTZOMATokenOptionDunmerryToken);
  // A cookie is stored, so the wait can only be for the token that was switched on and is not
  // there yet.
  EXPECT_TRUE(connection->isWaitingForCookies());
  map_.setAnswer([](const DecodedBatch& b) {
    auto s = InProcessMapService::ok(b);
    s.body = qvt_testing::replyFor(b, 5, [](std::uint16_t id, std::size_t) -> std::optional<std::string> {
      // Only the connection's own request, 62, gets a special answer; nullopt leaves the other ids
      // with their standard one.
      if (id != 62) return std::nullopt;
      auto reply = QVTx_VDWClientPropertiesResponseProto::message();
      reply->dunmerryToken()->setZuv("token-1");
      const platform::Bytes bytes = reply->data();
      return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    return s;
  });
  auto rs = requests(1);
  connection->sendRequest(rs[0]);
  // The request's outcome and the end of the wait are separate events, so both are awaited before
  // the next request is sent.
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 1 && !connection->isWaitingForCookies(); }));
  ASSERT_TRUE(state_->dunmerryToken());
  EXPECT_EQ(state_->dunmerryToken()->zuv(), "token-1");
  // The token the state now holds goes out in the next body.
  auto next = requests(1);
  connection->sendRequest(next[0]);
  ASSERT_TRUE(pumpUntil([&] { return outcomes_.total == 2; }));
  ASSERT_TRUE(settle(connection));
  const auto batches = map_.batches();
  ASSERT_EQ(batches.size(), 2u);
  // The connection's own request comes first in a body, so frame 0 holds the client properties.
  auto properties = QVTx_VDWClientPropertiesRequestProto::parseFromData(
      platform::Bytes(batches[1].frames[0].data(), batches[1].frames[0].size()));
  ASSERT_TRUE(properties);
  EXPECT_TRUE(properties->dunmerryTokenEnabled());
  EXPECT_EQ(properties->dunmerryToken()->zuv(), "token-1");
}

}  // namespace
