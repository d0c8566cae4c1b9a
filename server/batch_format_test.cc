/*
 * Checks the batch body and the reply reader against a separate codec script and a few
 * hand-written byte arrays. The fixture supplies a fake connection, a fresh client state and a
 * fixed bundle; the request helpers record what each handler receives in an Outcomes. A test
 * builds a body first, which also puts the connection's own requests on the list, and then reads a
 * reply over that same list. Protocol-buffer handlers run on the main queue, so the tests pump it
 * before they look at the outcomes.
 */
#include "server/batch_format.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/client_state.h"
#include "server/connection_fake.h"
#include "server/protobuffer_request.h"
#include "testing/codec_oracle.h"
#include "testing/console_capture.h"
#include "testing/main_loop.h"

namespace {

using qvt_testing::FakeZOMAConnection;
using qvtcore::utils::JavaDataInput;
using qvtcore::utils::PtrDataInputProvider;
using qvtcore::zoma::BatchContext;
using qvtcore::zoma::Requests;

// Goes by size and not by a terminator, since bodies contain zero bytes.
std::string toString(const platform::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
platform::Bytes toBytes(const std::string& text) { return platform::Bytes(text.data(), text.size()); }

// Finds `"key": value` in the oracle's JSON text (sort_keys, no nesting
// needed by the callers) -- enough to compare single fields.
std::string jsonField(const std::string& json, const std::string& key) {
  // The opening quote in the needle keeps a key from matching the tail of a longer one: "id" does
  // not match inside "bundle_id".
  const std::string needle = "\"" + key + "\": ";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return "<missing>";
  std::size_t end = at + needle.size();
  // A quoted value runs to its next quote, quotes included; any other value stops at the first
  // comma or closing brace. A list is therefore cut short: [7, 9] comes back as "[7".
  if (json[end] == '"') {
    end = json.find('"', end + 1) + 1;
  } else {
    while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  }
  return json.substr(at + needle.size(), end - at - needle.size());
}

// Outcomes of protocol-buffer requests, by request id, collected on the main
// queue.
struct Outcomes {
  // Counts every call, while the two maps below keep only the latest one, so a second outcome for
  // the same request shows here.
  std::map<std::int32_t, int> calls;
  std::map<std::int32_t, std::optional<platform::Error>> errors;
  std::map<std::int32_t, platform::Ref<QVTx_PBGeneratedMessage>> responses;
  // Sums repeats too: one request answered twice counts as 2.
  int total() const {
    int n = 0;
    for (const auto& [id, count] : calls) n += count;
    return n;
  }
};

platform::Ref<QVTZOMAProtobufferRequest> request(std::int32_t id, platform::Ref<QVTx_PBGeneratedMessage> message,
                                                 const QVTx_PBMessageClass* replyClass, Outcomes* outcomes) {
  // The handler keeps a plain pointer to the Outcomes, which must live until the main queue has
  // run it. Tests that cause outcomes wait for them before the object leaves scope.
  return QVTZOMAProtobufferRequest::requestWithID(
      id, std::move(message), replyClass, platform::DispatchQueue::main(),
      [outcomes, id](platform::Ref<QVTx_PBGeneratedMessage> response, std::optional<platform::Error> error) {
        ++outcomes->calls[id];
        outcomes->errors[id] = std::move(error);
        outcomes->responses[id] = std::move(response);
      });
}

// Asks for one parameter group per type, so {2, 16, 3} puts three groups in the message.
platform::Ref<QVTZOMAProtobufferRequest> parametersRequest(Outcomes* outcomes, std::vector<int> groupTypes) {
  auto message = QVTx_VDWClientParametersRequestProto::message();
  for (int type : groupTypes) {
    auto group = QVTx_VDWParameterGroupProto::message();
    group->setType(type);
    message->parameterGroupArray()->addObject(group.get());
  }
  return request(75, message, QVTx_VDWClientParametersResponseProto::messageClass(), outcomes);
}

platform::Ref<QVTZOMAProtobufferRequest> resourceRequest(Outcomes* outcomes, const std::string& url) {
  auto message = QVTx_VDWResourceRequestProto::message();
  message->setUrl(url);
  return request(39, message, QVTx_VDWResourceResponseProto::messageClass(), outcomes);
}

platform::Ref<QVTZOMAProtobufferRequest> eventsRequest(Outcomes* outcomes) {
  return request(145, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass(),
                 outcomes);
}

using testing_support::drainMainQueue;
using testing_support::pumpMainUntil;

class BatchFormatTest : public ::testing::Test {
 protected:
  // The main bundle is shared by the whole process, so the old one is saved before the replacement
  // and put back by the destructor. The identifier and version set here are what the bodies are
  // later expected to carry.
  BatchFormatTest() : saved_(platform::Bundle::mainBundle()) {
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary(
        "/nonexistent/app", {{"CFBundleIdentifier", platform::Value("com.example.maps")},
                             {"CFBundleVersion", platform::Value("4.2")}}));
  }
  ~BatchFormatTest() override { platform::Bundle::setMainBundle(saved_); }

  platform::Ref<FakeZOMAConnection> connection(std::uint64_t cookie, std::uint64_t tokens = 0,
                                               std::optional<std::string> sdk = std::nullopt) {
    // Six bytes with a zero inside: f, r, the two bytes of an accented e, the zero and x. The
    // explicit length is needed, because a plain literal would end at the zero.
    const std::string language("fr\xc3\xa9\0x", 6);
    // The version, key and their companion are given together or not at all, so one argument
    // switches between an SDK client and a plain application.
    auto description = QVTZOMAClientDescription::initWithLanguages({language}, tokens, "channel-1", sdk,
                                                                   sdk ? std::optional<std::string>("core-1") : std::nullopt,
                                                                   sdk ? std::optional<std::string>("key-1") : std::nullopt,
                                                                   false);
    // Each call replaces the state, held in memory only, so a cookie or cohort from one case does
    // not reach the next.
    state_ = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::inMemoryUserDefaults());
    state_->updateUserCookie(cookie);
    return FakeZOMAConnection::create(description, state_);
  }

  BatchContext context(FakeZOMAConnection* fake) {
    BatchContext c;
    c.connection = fake;
    // Only the voice flag is raised; the data flag keeps its false default, so a mix-up of the two
    // would show.
    c.hasCellularVoice = true;
    // Counts into the fixture, which outlives a loop pass, so looping tests that wait on the count
    // set it back to zero.
    c.clientPropertiesHandled = [this] { ++propertiesHandled_; };
    return c;
  }

  platform::Ref<QVTZOMAClientState> state_;
  int propertiesHandled_ = 0;

 private:
  platform::Ref<platform::Bundle> saved_;
};

TEST_F(BatchFormatTest, BodiesDecodeIndependentlyWithTheConnectionsOwnRequestsFirst) {
  struct Case {
    const char* name;
    std::uint64_t cookie;
    bool suppress;
    const char* cookieOnWire;
    const char* ids;  // the entries' ids as the oracle reads them
  } cases[] = {
      {"cookie held", 5, false, "5", "[62, 75, 39, 145]"},
      {"no cookie", 0, false, "0", "[15, 62, 75, 39, 145]"},
      {"user state suppressed", 5, true, "0", "[62, 75, 39, 145]"},
  };
  // Work is queued with add, done by one run, and then looked up through the index that add
  // returned.
  testing_support::CodecOracle oracle("zoma_codec.py");
  std::vector<std::size_t> index;
  std::vector<platform::Bytes> bodies;
  for (const Case& c : cases) {
    auto fake = connection(c.cookie);
    fake->setSuppressUserState(c.suppress);
    fake->setExperimentIDs({7, 9});
    Outcomes outcomes;
    Requests requests = {parametersRequest(&outcomes, {2, 16, 3}), resourceRequest(&outcomes, "https://r/1"),
                         eventsRequest(&outcomes)};
    bodies.push_back(qvtcore::zoma::BuildServerPayload(requests, context(fake.get())));
    // The caller's three requests plus 62 make four; 15 joins them only for the case with no
    // cookie and user state not suppressed, which makes five.
    EXPECT_EQ(requests.size(), c.cookie == 0 && !c.suppress ? 5u : 4u) << c.name;
    index.push_back(oracle.add("decode", toString(bodies.back())));
  }
  ASSERT_TRUE(oracle.run());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(oracle.failed(index[i]));
    const std::string json = oracle.output(index[i]);
    EXPECT_EQ(jsonField(json, "version"), "24");
    EXPECT_EQ(jsonField(json, "cookie"), cases[i].cookieOnWire);
    // The script prints the accented letter and the zero as escapes, so this shows that neither
    // was lost nor ended the string early.
    EXPECT_EQ(jsonField(json, "language"), "\"fr\\u00e9\\u0000x\"");
    EXPECT_EQ(jsonField(json, "channel"), "\"channel-1\"");
    EXPECT_EQ(jsonField(json, "software"), "\"4.2\"");
    std::string ids = "[";
    // Collects the entry ids in the order they were written. The needle is six characters long,
    // hence the offset: from "id": 62 followed by a comma it takes 62.
    for (std::size_t at = json.find("\"id\": "); at != std::string::npos; at = json.find("\"id\": ", at + 1)) {
      if (ids.size() > 1) ids += ", ";
      ids += json.substr(at + 6, json.find_first_of(",}", at + 6) - at - 6);
    }
    EXPECT_EQ(ids + "]", cases[i].ids);
    // The client-properties message as the independent decoder reads it.
    EXPECT_EQ(jsonField(json, "application_name"), "\"com.example.maps\"");
    EXPECT_EQ(jsonField(json, "bundle_id"), "\"com.example.maps\"");
    // No SDK version was given to the fixture, so there is no key to send, while the bundle id
    // above is still there.
    EXPECT_EQ(jsonField(json, "api_key"), "<missing>");
    // The list sent is [7, 9]; jsonField stops at the comma, so only its start is compared.
    EXPECT_EQ(jsonField(json, "experiment_id"), "[7");
    EXPECT_EQ(jsonField(json, "gzip_enabled"), "true");
    // Checks both directions at once: the field must be missing when user state is suppressed and
    // present when it is not.
    EXPECT_EQ(jsonField(json, "os_version") == "<missing>", cases[i].suppress);
    EXPECT_EQ(jsonField(json, "voice_cellular_device") == "<missing>", cases[i].suppress);
  }
  // The exact start of the "cookie held" body.
  const std::vector<std::uint8_t> start = {0x00, 0x18, 0, 0, 0, 0, 0, 0, 0, 5};
  // Two bytes of version, 0x0018 for 24, then eight bytes of cookie with the highest first, ten in
  // all.
  EXPECT_EQ(std::vector<std::uint8_t>(bodies[0].data(), bodies[0].data() + 10), start);
}

TEST_F(BatchFormatTest, ClientPropertiesCarryTheSDKAndTokenFieldsOnlyWhenTheyApply) {
  // Turns on one token option only, so the other option's fields must stay absent. The SDK
  // argument brings the key and base version along.
  auto fake = connection(5, kQVTZOMATokenOptionDunmerryToken, "9.9");
  Requests requests;
  qvtcore::zoma::BuildServerPayload(requests, context(fake.get()));
  // The list started empty and a cookie is held, so 62 is the first entry, with no 15 before it.
  auto* message = static_cast<QVTx_VDWClientPropertiesRequestProto*>(
      static_cast<QVTZOMAProtobufferRequest*>(requests.at(0).get())->protobuffer().get());
  // The expected text is the version of the fixture's bundle, not the 9.9 handed to the
  // description.
  EXPECT_EQ(message->apiApplicationVersion(), "4.2");
  EXPECT_EQ(message->basedOnVdwVersion(), "core-1");
  EXPECT_EQ(message->iosApiAppFingerprint()->apiKey(), "key-1");
  // Asks whether the field is present, not whether it is true: it is set whenever there is a key.
  EXPECT_TRUE(message->hasEnterpriseApi());
  EXPECT_TRUE(message->dunmerryTokenEnabled());
  EXPECT_TRUE(message->hasDunmerryToken());  // an empty token while none is held
  EXPECT_FALSE(message->hasHamselCookieEnabled());
  EXPECT_TRUE(message->voiceCellularDevice());
  EXPECT_FALSE(message->dataCellularDevice());
}

TEST_F(BatchFormatTest, RepliesBuiltIndependentlyAreReadInEveryFraming) {
  for (const char* framing : {"plain", "zlib", "gzip"}) {
    SCOPED_TRACE(framing);
    // Starting without a cookie puts 15 in the body, which gives the reply a cookie to deliver.
    auto fake = connection(0);
    Outcomes outcomes;
    Requests requests = {parametersRequest(&outcomes, {2, 16, 3}), resourceRequest(&outcomes, "https://r/1"),
                         eventsRequest(&outcomes)};
    const platform::Bytes body = qvtcore::zoma::BuildServerPayload(requests, context(fake.get()));
    testing_support::CodecOracle oracle("zoma_codec.py");
    // The script gets one line of JSON settings, a line break and then the raw body, and makes its
    // reply from the body that was really built.
    const std::size_t i = oracle.add(
        "answer", std::string("{\"cookie\": 987654321, \"framing\": \"") + framing +
                      "\", \"client_properties\": {\"cohort\": \"c-1\", \"legal_country\": \"DE\"}}\n" + toString(body));
    ASSERT_TRUE(oracle.run());
    ASSERT_FALSE(oracle.failed(i));
    const platform::Bytes reply = toBytes(oracle.output(i));
    PtrDataInputProvider provider(reply);
    JavaDataInput input(&provider);
    // The list now holds five requests, the two the builder added included, as the reply answers
    // all of them in order.
    auto outcome = qvtcore::zoma::ReadBatchReply(&input, "application/binary", std::nullopt, requests, fake.get());
    EXPECT_TRUE(outcome.headerGood);
    EXPECT_FALSE(outcome.error);
    // Every byte was consumed, so each framing was read to its exact end.
    EXPECT_TRUE(provider.IsAtEnd());
    // Reading has finished, but the handlers are still waiting on the main queue. The total covers
    // only the test's three requests; 62 shows through the other counter.
    ASSERT_TRUE(pumpMainUntil([&] { return outcomes.total() == 3 && propertiesHandled_ == 1; }));
    // Entry 15 was read first, so its update was queued ahead of the handlers waited for above.
    EXPECT_EQ(state_->userCookie(), 987654321u);
    EXPECT_EQ(state_->clientCohort(), "c-1");
    EXPECT_EQ(state_->legalCountry(), "DE");
    for (std::int32_t id : {75, 39, 145}) EXPECT_FALSE(outcomes.errors[id]) << id;
    // Looking up an absent id gives a null entry, hence the check before it is used.
    auto* parameters = static_cast<QVTx_VDWClientParametersResponseProto*>(outcomes.responses[75].get());
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->parameterGroupArray()->count(), 3u);
    auto* resources = static_cast<QVTx_VDWResourceResponseProto*>(outcomes.responses[39].get());
    ASSERT_TRUE(resources);
    EXPECT_EQ(resources->responseArray()->count(), 1u);
    // The counter belongs to the fixture; left at 1, the next pass would reach 2 and its wait for
    // exactly 1 could fail.
    propertiesHandled_ = 0;
  }
}

// Each reply fault, read over the body [62, 75, 39, 145] of a connection with
// a cookie: what each of the three requests of the test gets.
TEST_F(BatchFormatTest, EveryReplyFaultGivesEachRequestOneOutcomeWithItsCode) {
  testing_support::ConsoleCapture console;
  // Two kinds of entry failure are told apart. Code 100 means the place in the stream is lost, so
  // each later request gets 100 as well. Code 101 stays with the one request whose message could
  // not be used, and the entries after it are still answered.
  struct Case {
    const char* name;
    std::string spec;  // entries after 62's; "" keeps the good ones
    const char* contentType;
    std::optional<platform::Error> transport;
    bool headerGood;
    std::int64_t code75, code39, code145;  // 0: answered
  } cases[] = {
      {"good", "", "application/binary", std::nullopt, true, 0, 0, 0},
      {"content type with a charset", "", "application/binary; charset=utf-8", std::nullopt, false, 100, 100, 100},
      {"no content type", "", nullptr, std::nullopt, false, 100, 100, 100},
      {"transport error", "", "application/binary", platform::Error("com.quenlo.HTTPStatus", 404), false, 404, 404,
       404},
      {"version 23", "\"version\": 23, ", "application/binary", std::nullopt, false, 100, 100, 100},
      {"ends after the first entry", "\"entries\": [{\"id\": 62}, {\"id\": 75, \"groups\": [2]}]", "application/binary",
       std::nullopt, true, 0, 100, 100},
      {"second entry carries the third id",
       "\"entries\": [{\"id\": 62}, {\"id\": 75}, {\"id\": 39, \"wire_id\": 145}, {\"id\": 145}]", "application/binary",
       std::nullopt, true, 0, 100, 100},
      {"a message that does not parse", "\"entries\": [{\"id\": 62}, {\"id\": 75, \"garbage\": true}, {\"id\": 39}, {\"id\": 145}]",
       "application/binary", std::nullopt, true, 101, 0, 0},
      {"gzip behind a positive length",
       "\"entries\": [{\"id\": 62}, {\"id\": 75}, {\"id\": 39, \"framing\": \"gzip\", \"positive\": true}, {\"id\": 145}]",
       "application/binary", std::nullopt, true, 0, 101, 0},
      {"a frame that runs short", "\"entries\": [{\"id\": 62}, {\"id\": 75}, {\"id\": 39, \"raw\": \"0000000a0102\"}]",
       "application/binary", std::nullopt, true, 0, 100, 100},
      {"extra trailing bytes", "\"trailing\": \"0102030405\", ", "application/binary", std::nullopt, true, 0, 0, 0},
  };
  testing_support::CodecOracle oracle("zoma_codec.py");
  std::vector<std::size_t> index;
  for (const Case& c : cases) {
    std::string spec = c.spec;
    // A spec that changes only the header or the tail ends in a comma and a space, so the good
    // entries can be added behind it: the version case becomes a version of 23 followed by four
    // entries.
    if (spec.find("\"entries\"") == std::string::npos) {
      spec += "\"entries\": [{\"id\": 62}, {\"id\": 75}, {\"id\": 39}, {\"id\": 145}]";
    }
    index.push_back(oracle.add("reply", "{" + spec + "}"));
  }
  ASSERT_TRUE(oracle.run());
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(oracle.failed(index[k]));
    // With a cookie held, the list begins with 62, just as the entries of each spec do.
    auto fake = connection(5);
    Outcomes outcomes;
    Requests requests = {parametersRequest(&outcomes, {2}), resourceRequest(&outcomes, "https://r/1"),
                         eventsRequest(&outcomes)};
    // The bytes are not needed here; the call is made because it puts 62 on the list that the
    // reply is read against.
    qvtcore::zoma::BuildServerPayload(requests, context(fake.get()));
    const platform::Bytes reply = toBytes(oracle.output(index[k]));
    PtrDataInputProvider provider(reply);
    JavaDataInput input(&provider);
    auto outcome = qvtcore::zoma::ReadBatchReply(
        &input, c.contentType ? std::optional<std::string>(c.contentType) : std::nullopt, c.transport, requests,
        fake.get());
    EXPECT_EQ(outcome.headerGood, c.headerGood);
    // The callback for 62 is expected in every case, the failing ones included, because its
    // handler runs it with or without a response.
    ASSERT_TRUE(pumpMainUntil([&] { return outcomes.total() == 3 && propertiesHandled_ == 1; }));
    // Runs whatever is still queued, so a late second outcome would be counted before the checks
    // for exactly one call.
    EXPECT_TRUE(drainMainQueue());
    const std::pair<std::int32_t, std::int64_t> expected[] = {{75, c.code75}, {39, c.code39}, {145, c.code145}};
    for (const auto& [id, code] : expected) {
      EXPECT_EQ(outcomes.calls[id], 1) << id;
      // An answered request must have a response and no error; for the others only the code is
      // compared.
      if (code == 0) {
        EXPECT_FALSE(outcomes.errors[id]) << id;
        EXPECT_TRUE(outcomes.responses[id]) << id;
      } else {
        ASSERT_TRUE(outcomes.errors[id]) << id;
        EXPECT_EQ(outcomes.errors[id]->code(), code) << id;
      }
    }
    propertiesHandled_ = 0;
  }
}

// A request whose reader gives up is failed by the batch's reader, once.
class GivingUpRequest : public QVTZOMAConnectionRequest {
 public:
  // The flag chooses between the two ways of giving up, throwing or answering false, which the
  // batch reader must treat alike.
  GivingUpRequest(std::int32_t id, bool throws) : QVTZOMAConnectionRequest(id), throws_(throws) {}
  void asyncSerializeRequestData(qvtcore::utils::JavaDataOutput*, QVTZOMAConnectionProtocol*) override {}
  bool asyncReadResponse(JavaDataInput* input, QVTZOMAConnectionProtocol*) override {
    // Takes one byte first, so the entry is given up after its id was accepted and with part of
    // its data consumed.
    input->provider()->ReadUnsignedByte();
    // A standard exception, not one of the platform's or the stream's own, so only a handler that
    // catches everything stops it.
    if (throws_) throw std::runtime_error("gave up");
    return false;
  }
  void asyncRequestFailed(const platform::Error& error, QVTZOMAConnectionProtocol*) override {
    // Recorded directly during the call, so the test using this class needs no main-queue pumping.
    failures.push_back(error.code());
  }
  std::vector<std::int64_t> failures;

 private:
  bool throws_;
};

TEST_F(BatchFormatTest, AReaderThatGivesUpIsFailedOnceAndTheRestAfterIt) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    auto first = platform::make<GivingUpRequest>(300, throws);
    auto second = platform::make<GivingUpRequest>(301, false);
    Requests requests = {first, second};
    // Version 24, then two entries of an id and one data byte: 0x012c is 300 and 0x012d is 301.
    // The second entry is well placed, yet it is not read once the first has given up.
    const std::uint8_t reply[] = {0x00, 0x18, 0x01, 0x2c, 0xff, 0x01, 0x2d, 0xff};
    PtrDataInputProvider provider(reply, sizeof reply);
    JavaDataInput input(&provider);
    // No connection is needed: the batch reader only passes the pointer on, and these requests
    // ignore it.
    auto outcome = qvtcore::zoma::ReadBatchReply(&input, "application/binary", std::nullopt, requests, nullptr);
    EXPECT_TRUE(outcome.headerGood);
    // A list of exactly one code proves both the code and that the failure was reported once.
    EXPECT_EQ(first->failures, std::vector<std::int64_t>{100});
    EXPECT_EQ(second->failures, std::vector<std::int64_t>{100});
  }
}

TEST_F(BatchFormatTest, ABodyWithAStringTooLongFailsEveryRequestOnceAndCarriesNone) {
  // The language is 70,000 bytes, above the 65,535 that a counted string can hold. It is the first
  // string of the header, so writing stops before any request is serialized.
  auto description = QVTZOMAClientDescription::initWithLanguages({std::string(70000, 'a')}, 0, "channel");
  auto fake = FakeZOMAConnection::create(description, QVTZOMAClientState::init());
  Outcomes outcomes;
  Requests requests = {parametersRequest(&outcomes, {2}), eventsRequest(&outcomes)};
  const platform::Bytes body = qvtcore::zoma::BuildServerPayload(requests, context(fake.get()));
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(requests.empty());
  // The builder had already put 62 on the list, so it is failed with the caller's two requests and
  // its callback runs once.
  ASSERT_TRUE(pumpMainUntil([&] { return outcomes.total() == 2 && propertiesHandled_ == 1; }));
  EXPECT_TRUE(drainMainQueue());
  for (std::int32_t id : {75, 145}) {
    EXPECT_EQ(outcomes.calls[id], 1);
    ASSERT_TRUE(outcomes.errors[id]);
    EXPECT_EQ(outcomes.errors[id]->code(), 100);
  }
}

TEST_F(BatchFormatTest, TheCookieReplyKeepsTheFirstCookie) {
  auto fake = connection(0);
  Requests requests;
  qvtcore::zoma::BuildServerPayload(requests, context(fake.get()));
  // The caller's list was empty, so both entries come from the builder, with the cookie request in
  // front.
  ASSERT_EQ(requests.at(0)->requestID(), 15);
  // Negative on the wire, handed over as unsigned.
  const std::uint8_t reply[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  PtrDataInputProvider provider(reply, sizeof reply);
  JavaDataInput input(&provider);
  // Calls the request's reader directly, so the bytes hold neither version nor id. The eight bytes
  // are -2 when read as signed, and the same bits as unsigned are the value expected below.
  EXPECT_TRUE(requests[0]->asyncReadResponse(&input, fake.get()));
  // The reader only queues the update, so the state still holds 0 until the main queue has run.
  ASSERT_TRUE(pumpMainUntil([&] { return state_->userCookie() != 0; }));
  EXPECT_EQ(state_->userCookie(), 0xfffffffffffffffeull);
}

}  // namespace
