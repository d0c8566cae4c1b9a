// The connection end to end against the Python map service, whose codec is
// written independently of ours.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "base/clock.h"
#include "platform/run_loop.h"
#include "platform/url_error.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/connection.h"
#include "server/connection_test_support.h"
#include "server/protobuffer_request.h"
#include "server/python_map_service_test_support.h"
#include "testing/console_capture.h"

namespace {

using qvt_testing::BearerAuthorizer;
using qvt_testing::PythonMapService;

// Completions are delivered on the main queue, which the test's own thread has to run, so a wait
// here turns the run loop instead of blocking. A blocking wait would hold up the very callbacks it
// waits for.
bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
  return platform::RunLoop::main()->runUntil(condition, seconds);
}

// The time-out of 0 makes each call a poll, so the run loop keeps turning between two checks.
bool settle(const platform::Ref<QVTZOMAConnection>& connection) {
  return pumpUntil([&] { return connection->waitOnCurrentStreamingConnectionsWithTimeout(0); });
}

// The value of `key=` in a summary line.
std::string field(const std::string& line, const std::string& key) {
  // The leading space makes a key match only as a whole word, and the space put before the line on
  // the next step lets the first field match as well.
  const std::string needle = " " + key + "=";
  const std::size_t at = (" " + line).find(needle);
  if (at == std::string::npos) return "<missing>";
  // `at` counts in the padded copy, one place ahead of `line`, hence the minus 1. For "cookie=0
  // ids=15" and key "ids", `at` is 9 and the needle has 5 characters, so the value starts at 13.
  // The last field has no space after it; the count is then larger than what is left, and substr
  // stops at the end of the line.
  const std::size_t start = at + needle.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

// `calls` is kept beside the error so that a completion that ran twice, or not at all, can be told
// from a plain success.
struct Outcome {
  int calls = 0;
  std::optional<platform::Error> error;
};

// Defaults, state and fetcher service are made anew for each test, so a cookie saved in one does
// not reach the next. The main bundle is shared by the process instead: the initialiser list saves
// it before the body calls useLoopbackBundle, and the destructor puts it back.
class ConnectionRoadTest : public ::testing::Test {
 protected:
  ConnectionRoadTest() : savedBundle_(platform::Bundle::mainBundle()) {
    qvt_testing::useLoopbackBundle();
    map_ = PythonMapService::start();
    defaults_ = platform::UserDefaults::inMemoryUserDefaults();
    state_ = QVTZOMAClientState::initWithDefaults(defaults_);
    service_ = QVTZOMAConnection::fetcherServiceWithUserAgent(
        QVTZOMAConnection::userAgentForBundle(platform::Bundle::mainBundle(), "RoadTest/1.0"));
    service_->setAllowLocalhostRequest(true);
  }
  ~ConnectionRoadTest() override {
    // The connection is settled before the fetchers are stopped, so that the last replies are read
    // to their end and not cut off. This is an EXPECT because gtest's ASSERT macros cannot be used
    // in a destructor, and the clean-up below has to run even if settling fails.
    if (connection_) {
      EXPECT_TRUE(settle(connection_));
    }
    service_->stopAllFetchers();
    platform::Bundle::setMainBundle(savedBundle_);
  }

  // The fixture keeps a reference too, since its destructor settles the connection after the test
  // body has let go of its own.
  platform::Ref<QVTZOMAConnection> connect() {
    auto description = QVTZOMAClientDescription::initWithLanguages({"de"}, 0, "road");
    connection_ = QVTZOMAConnection::initWithServerURL(map_->url(), description, state_, service_,
                                                       QVTSystemClock::create());
    return connection_;
  }

  // The callback and outcomes_ share one record per request. `total_` goes up last, so a wait on
  // it ends only once the record is filled in.
  platform::Ref<QVTZOMAProtobufferRequest> request(std::int32_t id = 145) {
    auto outcome = std::make_shared<Outcome>();
    auto r = QVTZOMAProtobufferRequest::requestWithID(
        id, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass(),
        platform::DispatchQueue::main(),
        [this, outcome](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error> error) {
          ++outcome->calls;
          outcome->error = std::move(error);
          ++total_;
        });
    // Assignment replaces an older record, so a new request that happens to get the address of a
    // freed one starts from zero calls.
    outcomes_[r.get()] = outcome;
    return r;
  }
  const Outcome& outcome(const platform::Ref<QVTZOMAProtobufferRequest>& r) { return *outcomes_.at(r.get()); }

  std::unique_ptr<PythonMapService> map_;
  platform::Ref<platform::UserDefaults> defaults_;
  platform::Ref<QVTZOMAClientState> state_;
  platform::Ref<QVTx_PLWSessionFetcherService> service_;
  platform::Ref<QVTZOMAConnection> connection_;
  std::map<const void*, std::shared_ptr<Outcome>> outcomes_;
  int total_ = 0;

 private:
  platform::Ref<platform::Bundle> savedBundle_;
};

platform::Ref<QVTx_LOCULocationDescriptor> descriptor(int producer, const std::string& loc, int radius) {
  auto d = QVTx_LOCULocationDescriptor::message();
  d->setProducer(producer);
  d->setLoc(loc);
  if (radius) d->setRadius(static_cast<float>(radius));
  return d;
}

TEST_F(ConnectionRoadTest, AFreshStartGetsACookieFirstThenBatchesOfFiftyUnderEachAccount) {
  ASSERT_TRUE(map_);
  map_->setPlan(R"([{"cookie": 9001, "client_properties": {"cohort": "road-cohort", "legal_country": "AT"}}])");
  auto connection = connect();
  connection->setLocationDescriptors({descriptor(1, "device", 25)});
  auto alice = platform::make<BearerAuthorizer>("alice");
  auto bob = platform::make<BearerAuthorizer>("bob");

  // Fresh state: the first batch asks for the cookie; the second waits for it.
  auto first = request();
  first->setAuthorizer(alice);
  auto second = request();
  second->setAuthorizer(bob);
  second->addLocationDescriptorOverride(descriptor(3, "override", 0));
  connection->sendRequest(first);
  connection->sendRequest(second);
  ASSERT_TRUE(pumpUntil([&] { return total_ == 2; }));
  ASSERT_TRUE(settle(connection));
  EXPECT_FALSE(outcome(first).error);
  EXPECT_FALSE(outcome(second).error);
  EXPECT_EQ(state_->userCookie(), 9001u);
  EXPECT_EQ(state_->clientCohort(), "road-cohort");
  EXPECT_EQ(state_->legalCountry(), "AT");

  std::vector<std::string> lines = map_->summaries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], "cookie"), "0");
  // Id 15 goes along only while there is no cookie: the second batch, sent with cookie 9001, has
  // just 62 and its own 145.
  EXPECT_EQ(field(lines[0], "ids"), "15,62,145");
  EXPECT_EQ(field(lines[0], "auth"), "Bearer_alice");
  EXPECT_EQ(field(lines[0], "lang"), "de");
  EXPECT_EQ(field(lines[0], "xgeo"), "1:device:25");
  EXPECT_EQ(field(lines[0], "ua"), "yes");
  EXPECT_EQ(field(lines[1], "cookie"), "9001");
  EXPECT_EQ(field(lines[1], "ids"), "62,145");
  EXPECT_EQ(field(lines[1], "auth"), "Bearer_bob");
  EXPECT_EQ(field(lines[1], "xgeo"), "1:device:25;3:override:0");
  EXPECT_EQ(field(lines[1], "chunked"), "1");

  // With the cookie: 120 requests give three bodies of 50, 50 and 20, the
  // last filled up with queued requests.
  std::vector<platform::Ref<QVTZOMAProtobufferRequest>> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(request(1001));
    connection->enqueueRequest(many.back());
  }
  for (int i = 0; i < 120; ++i) {
    many.push_back(request());
    connection->sendRequest(many.back());
  }
  // 20 of the 120 sent requests land in the last body, which leaves 50 - 20 = 30 places for queued
  // ones. That makes 120 + 30 = 150 completions on top of the 2 from before.
  ASSERT_TRUE(pumpUntil([&] { return total_ == 2 + 150; }));
  ASSERT_TRUE(settle(connection));
  int failures = 0;
  for (const auto& r : many) failures += outcome(r).calls == 1 && !outcome(r).error ? 0 : 1;
  EXPECT_EQ(failures, 10);  // the 10 queued requests that found no room are still waiting
  EXPECT_EQ(connection->pendingEnqueueCount(), 10u);
  lines = map_->summaries();
  ASSERT_EQ(lines.size(), 5u);
  // The three bodies may arrive in any order, so their contents are compared as a multiset.
  std::multiset<std::pair<int, int>> shapes;
  for (std::size_t i = 2; i < 5; ++i) {
    const std::string ids = field(lines[i], "ids");
    EXPECT_EQ(field(lines[i], "cookie"), "9001");
    // A backward search limited to position 0 tests whether the text starts with "62,".
    EXPECT_EQ(ids.rfind("62,", 0), 0u) << ids;
    int events = 0, queued = 0;
    for (std::size_t at = 0; (at = ids.find("145", at)) != std::string::npos; ++at) ++events;
    for (std::size_t at = 0; (at = ids.find("1001", at)) != std::string::npos; ++at) ++queued;
    shapes.insert({events, queued});
  }
  EXPECT_EQ(shapes, (std::multiset<std::pair<int, int>>{{50, 0}, {50, 0}, {20, 30}}));

  // The byte counts are what the service saw going out.
  std::int64_t outgoing = 0;
  connection->getOutgoingByteCount(&outgoing, nullptr);
  std::int64_t logged = 0;
  const std::regex size(R"("body_size": (\d+))");
  for (const std::string& line : map_->log()) {
    std::smatch m;
    if (std::regex_search(line, m, size)) logged += std::stoll(m[1]);
  }
  EXPECT_EQ(outgoing, logged);
  std::int64_t incoming = 0;
  connection->getOutgoingByteCount(nullptr, &incoming);
  EXPECT_GT(incoming, 5 * 2);

  // A new state over the same defaults starts with the saved cookie.
  EXPECT_EQ(QVTZOMAClientState::initWithDefaults(defaults_)->userCookie(), 9001u);
}

// Each fault the service can put into a reply, over a batch [62, 145, 1001,
// 1002]: what the three requests get.
TEST_F(ConnectionRoadTest, EveryReplyFaultGivesEachRequestOneOutcomeWithItsCode) {
  ASSERT_TRUE(map_);
  testing_support::ConsoleCapture console;
  // With a cookie stored the batch has no 15 in front, so the entry positions in the replies below
  // count from 62 at 0. Position 2 is then 1001, the second request, which is why garbage there
  // gives {0, 101, 0}. A bad message spoils only its own entry, while a cut reply fails what comes
  // after the cut: with 62 and 145 intact, just the first request is answered.
  state_->updateUserCookie(5);
  struct Case {
    const char* name;
    const char* answer;
    std::string domain;     // of the failures; "" when all three are answered
    std::int64_t codes[3];  // 0: answered
    bool shortTimeout = false;
  } cases[] = {
      {"good", R"({})", "", {0, 0, 0}},
      {"gzip frames", R"({"framing": "gzip"})", "", {0, 0, 0}},
      {"chunked reply split inside frames", R"({"chunked": true, "chunks": [3, 5, 9], "chunk_delay": 0.05})", "",
       {0, 0, 0}},
      {"a bounded stall", R"({"stall": 0.3})", "", {0, 0, 0}},
      {"404 with an HTML page", R"({"status": 404, "content_type": "text/html", "html": "<p>no</p>"})",
       "com.quenlo.HTTPStatus", {404, 404, 404}},
      {"503", R"({"status": 503})", "com.quenlo.HTTPStatus", {503, 503, 503}},
      {"408", R"({"status": 408})", "com.quenlo.HTTPStatus", {408, 408, 408}},
      {"a charset after the content type", R"({"content_type": "application/binary; charset=utf-8"})", QVTZOMAConnectionErrorDomain,
       {100, 100, 100}},
      {"version 23", R"({"version": 23})", QVTZOMAConnectionErrorDomain, {100, 100, 100}},
      {"truncated after two entries", R"({"truncate_after": 2})", QVTZOMAConnectionErrorDomain, {0, 100, 100}},
      {"swapped ids", R"({"swap_ids": 1})", QVTZOMAConnectionErrorDomain, {100, 100, 100}},
      {"garbage message bytes", R"({"garbage": 2})", QVTZOMAConnectionErrorDomain, {0, 101, 0}},
      {"gzip behind a positive length", R"({"positive_gzip": 1})", QVTZOMAConnectionErrorDomain, {101, 0, 0}},
      {"closed inside the first frame", R"({"close_after": 9})", QVTZOMAConnectionErrorDomain, {100, 100, 100}},
      {"a stall past the time-out", R"({"stall": 6})", platform::kURLErrorDomain, {-1001, -1001, -1001}, true},
  };
  std::string plan = "[";
  // The opening bracket alone has size 1, so the first answer gets no comma. Replies are matched
  // to cases by order alone, so each case has to send exactly one batch; the batch count at the
  // end of the test checks that.
  for (const Case& c : cases) plan += std::string(plan.size() > 1 ? ", " : "") + c.answer;
  map_->setPlan(plan + "]");
  auto connection = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::Ref<QVTZOMAProtobufferRequest>> rs = {request(145), request(1001), request(1002)};
    const int before = total_;
    // A batch does not time out sooner than the connection's minimum, so both that and the
    // requests' own time-out have to drop below the 6 second stall. The minimum stays lowered on
    // this shared connection, so a case added after this one would run with it too.
    if (c.shortTimeout) connection->setMinimumBatchTimeout(1.0);
    for (const auto& r : rs) {
      if (c.shortTimeout) r->setHttpTimeout(1.0);
      connection->sendRequest(r);
    }
    ASSERT_TRUE(pumpUntil([&] { return total_ == before + 3; }));
    ASSERT_TRUE(settle(connection));
    for (std::size_t i = 0; i < rs.size(); ++i) {
      const Outcome& o = outcome(rs[i]);
      EXPECT_EQ(o.calls, 1) << i;
      if (c.codes[i] == 0) {
        EXPECT_FALSE(o.error) << i << " " << (o.error ? o.error->description() : "");
      } else {
        ASSERT_TRUE(o.error) << i;
        EXPECT_EQ(o.error->domain(), c.domain) << i;
        EXPECT_EQ(o.error->code(), c.codes[i]) << i;
        if (c.codes[i] == 101) {
          EXPECT_TRUE(o.error->underlyingError()) << i;
        }
      }
    }
    if (std::string(c.name) == "404 with an HTML page") {
      const platform::Bytes* page = outcome(rs[0]).error->userInfo().at("data").data();
      ASSERT_TRUE(page);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(page->data()), page->size()), "<p>no</p>");
    }
    EXPECT_EQ(connection->numberOfConnectionsInProgress(), 0);
  }
  EXPECT_EQ(map_->batchCount(), std::size(cases));
}

}  // namespace
