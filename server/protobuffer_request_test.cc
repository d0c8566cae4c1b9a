/*
 * Checks the frame format byte by byte and the request's behaviour through a fake connection that
 * answers or fails it. Handlers mostly run on the main queue, so an outcome becomes visible when
 * the test pumps or drains that queue. Retry delays are driven by a test time source that is
 * advanced by hand. Frame limits and response hooks are process-wide, so a scope object and a
 * fixture put them back after use. The last test uses real threads and a serial queue of its own.
 */
#include "server/protobuffer_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "base/zlib_data.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/time_source.h"
#include "platform/url_error.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "server/connection_fake.h"
#include "server/data_stream.h"
#include "server/protobuffer_framing.h"
#include "testing/console_capture.h"
#include "testing/main_loop.h"
#include "transport/session_fetcher.h"

namespace {

using qvt_testing::FakeZOMAConnection;
using qvtcore::utils::JavaDataInput;
using qvtcore::utils::JavaDataOutput;
using qvtcore::utils::PtrDataInputProvider;
using qvtcore::zoma::FrameLimits;
using qvtcore::zoma::JavaDataInputPBSupport;
using Reply = QVTx_VDWClientPropertiesResponseProto;

platform::Ref<Reply> reply(const std::string& cohort) {
  auto m = Reply::message();
  m->setNewCohort(cohort);
  return m;
}

// The length is written as given and not compared with the bytes, so a test can build frames that
// are negative, too long or cut short.
platform::Bytes frameWithLength(std::int32_t length, const platform::Bytes& bytes) {
  JavaDataOutput out;
  out.WriteInt(length);
  out.WriteData(bytes);
  return out.data();
}

platform::Bytes concat(const platform::Bytes& a, const platform::Bytes& b) {
  JavaDataOutput out;
  out.WriteData(a);
  out.WriteData(b);
  return out.data();
}

// The outcome a handler saw, collected on the main queue.
struct Outcome {
  // Counted rather than flagged, so that a second delivery shows up as 2.
  int calls = 0;
  platform::Ref<QVTx_PBGeneratedMessage> response;
  std::optional<platform::Error> error;
};

// The handler keeps the raw pointer, so the outcome must outlive the delivery. It needs no lock,
// because the handler runs on the main queue that the test itself pumps. Passing a null class
// makes the request skip its reply.
platform::Ref<QVTZOMAProtobufferRequest> makeRequest(Outcome* outcome,
                                                     const QVTx_PBMessageClass* cls = Reply::messageClass()) {
  auto message = QVTx_VDWClientPropertiesRequestProto::message();
  message->setApplicationName("demo");
  return QVTZOMAProtobufferRequest::requestWithID(
      62, message, cls, platform::DispatchQueue::main(),
      [outcome](platform::Ref<QVTx_PBGeneratedMessage> response, std::optional<platform::Error> error) {
        ++outcome->calls;
        outcome->response = std::move(response);
        outcome->error = std::move(error);
      });
}

using testing_support::drainMainQueue;
using testing_support::pumpMainUntil;

// Restores the earlier limits even when a failed ASSERT leaves the test early; otherwise the small
// limits would carry over into later tests.
class FrameLimitsScope {
 public:
  // The old limits are saved in the initializer list, which runs before the body installs the new
  // ones.
  explicit FrameLimitsScope(FrameLimits limits) : saved_(FrameLimits::current()) { FrameLimits::setCurrent(limits); }
  ~FrameLimitsScope() { FrameLimits::setCurrent(saved_); }

 private:
  FrameLimits saved_;
};

TEST(QVTZOMAProtobufferFraming, WritesTheLengthThenTheBytesAndNothingAfterAnEmptyMessage) {
  JavaDataOutput out;
  qvtcore::zoma::JavaDataOutputPBSupport writer(&out);
  writer.WriteProtocolBuffer(Reply::message().get());
  writer.WriteProtocolBuffer(reply("ab").get());
  // The first four zeros are the whole frame of the empty message. Then comes length 4 and the
  // message: 0x0a is field 1 with wire type 2, 2 is the string length, and the two letters follow.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 4, 0x0a, 2, 'a', 'b'};
  EXPECT_EQ(std::vector<std::uint8_t>(out.buffer().begin(), out.buffer().end()), expected);
}

TEST(QVTZOMAProtobufferFraming, ReadsPlainZlibAndGzipFramesAndSkipsWithoutInflating) {
  const platform::Bytes message = reply("cohort-7")->data();
  struct Case {
    const char* name;
    platform::Bytes frame;
  } cases[] = {
      {"plain", frameWithLength(static_cast<std::int32_t>(message.size()), message)},
      {"zlib", FakeZOMAConnection::compressedFrame(reply("cohort-7").get(), false)},
      {"gzip", FakeZOMAConnection::compressedFrame(reply("cohort-7").get(), true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One copy is parsed and the other skipped. Reaching the end afterwards shows that both ways
    // consume exactly one frame, compressed or not.
    const platform::Bytes twice = concat(c.frame, c.frame);
    PtrDataInputProvider provider(twice);
    JavaDataInput input(&provider);
    JavaDataInputPBSupport reader(&input);
    platform::Error error;
    auto parsed = reader.ReadProtocolBufferOfClass(Reply::messageClass(), nullptr, &error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(static_cast<Reply*>(parsed.get())->newCohort(), "cohort-7");
    reader.SkipSubdata();
    EXPECT_TRUE(provider.IsAtEnd());
  }
}

TEST(QVTZOMAProtobufferFraming, RefusesOverlongFramesBeforeReadingThemAndCapsInflation) {
  testing_support::ConsoleCapture console;
  // Frames up to 1024 bytes and inflated messages up to 64, small enough to be exceeded with
  // little data.
  FrameLimitsScope limits(FrameLimits{1024, 64});
  // The most negative length has an absolute value (in 64 bits) and is far
  // past the limit: the stream ends there, nothing is allocated for it.
  for (std::int32_t length : {INT32_MIN, 1025, -1025}) {
    SCOPED_TRACE(length);
    // Three bytes follow whatever the length claims. The exact exception type matters below: a
    // reader that went for the bytes first would run short and throw the base type instead.
    const platform::Bytes frame = frameWithLength(length, platform::Bytes("abc", 3));
    PtrDataInputProvider provider(frame);
    JavaDataInput input(&provider);
    JavaDataInputPBSupport reader(&input);
    EXPECT_THROW(reader.DataForSubdata(), qvtcore::zoma::FrameTooLongException);
  }
  // 200 bytes compress well below the frame limit but inflate past the
  // inflated limit: an error, and the frame is consumed whole.
  const std::string text(200, 'x');
  const platform::Bytes big(text.data(), text.size());
  const platform::Bytes packed = *QVTx_plw_dataByDeflatingData(big);
  // The minus sign marks the bytes as compressed; the length is that of the packed bytes, not of
  // the 200 they inflate to.
  const platform::Bytes frame = frameWithLength(-static_cast<std::int32_t>(packed.size()), packed);
  PtrDataInputProvider provider(frame);
  JavaDataInput input(&provider);
  platform::Error error;
  EXPECT_FALSE(JavaDataInputPBSupport(&input).DataForSubdata(&error));
  EXPECT_EQ(error.code(), qvtcore::zoma::kInflatedFrameTooLongErrorCode);
  // The whole frame is gone although inflating failed, so a following frame could still be read.
  EXPECT_TRUE(provider.IsAtEnd());
}

TEST(QVTZOMAProtobufferRequest, IsRefusedWithoutAHandlerQueueAndStartsWithTheRetryDefaults) {
  EXPECT_FALSE(QVTZOMAProtobufferRequest::requestWithID(62, Reply::message(), Reply::messageClass(), nullptr,
                                                        nullptr));
  Outcome outcome;
  auto request = makeRequest(&outcome);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->retryEnabled());
  EXPECT_EQ(request->retryFactor(), 2.0);
  EXPECT_EQ(request->maxRetries(), 2u);
  // Both bounds are inclusive because the random start can be exactly 1.0 or 2.0.
  EXPECT_GE(request->startingRetryInterval(), 1.0);
  EXPECT_LE(request->startingRetryInterval(), 2.0);
  EXPECT_EQ(request->nextRetryInterval(), 0.0);  // retry is off
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(request->description().rfind("QVTZOMAProtobufferRequest 0x", 0), 0u) << request->description();
  EXPECT_NE(request->description().find(": protobuf:"), std::string::npos);

  JavaDataOutput out;
  // Serializing does not use the connection, so null will do here.
  request->asyncSerializeRequestData(&out, nullptr);
  const platform::Bytes written = out.data();
  PtrDataInputProvider provider(written);
  JavaDataInput input(&provider);
  auto echoed = JavaDataInputPBSupport(&input).ReadProtocolBufferOfClass(
      QVTx_VDWClientPropertiesRequestProto::messageClass(), nullptr);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(static_cast<QVTx_VDWClientPropertiesRequestProto*>(echoed.get())->applicationName(), "demo");
}

TEST(QVTZOMAProtobufferRequest, GivesEachReplyOutcomeOnceWithItsCode) {
  testing_support::ConsoleCapture console;
  const platform::Bytes message = reply("c")->data();
  // A gzip stream starts with 0x1f, whose low three bits give wire type 7, which protocol buffers
  // do not define. The same bytes therefore parse after inflating, behind a negative length, but
  // fail behind a positive one.
  const platform::Bytes gzip = *QVTx_plw_dataByGzippingData(message);
  struct Case {
    const char* name;
    platform::Bytes reply;
    bool withClass;
    // False goes with the two short cases: asyncReadResponse then returns without dispatching, and
    // the failure reaches the handler as code 100 by the other route.
    bool answer;
    std::optional<std::int64_t> code;  // nullopt: a parsed reply (or none without a class)
    // True where the frame was there in full but its content was bad: the inflate or parse error
    // is then kept underneath code 101.
    bool underlying;
  } cases[] = {
      {"plain", FakeZOMAConnection::frame(reply("c").get()), true, true, std::nullopt, false},
      {"empty frame is the empty message", frameWithLength(0, {}), true, true, std::nullopt, false},
      {"gzip behind a negative length", frameWithLength(-static_cast<std::int32_t>(gzip.size()), gzip), true, true,
       std::nullopt, false},
      {"gzip behind a positive length", frameWithLength(static_cast<std::int32_t>(gzip.size()), gzip), true, true,
       101, true},
      {"garbage behind a negative length", frameWithLength(-3, platform::Bytes("xyz", 3)), true, true, 101, true},
      {"short frame", frameWithLength(10, platform::Bytes("ab", 2)), true, false, 100, false},
      {"short length", platform::Bytes("\0\0", 2), true, false, 100, false},
      {"no class skips the frame", FakeZOMAConnection::frame(reply("c").get()), false, true, std::nullopt, false},
  };
  auto connection = FakeZOMAConnection::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    auto request = makeRequest(&outcome, c.withClass ? Reply::messageClass() : nullptr);
    EXPECT_EQ(connection->answer(request, c.reply), c.answer);
    ASSERT_TRUE(pumpMainUntil([&] { return outcome.calls > 0; }));
    // Waiting stops at the first call; draining afterwards gives a wrong second delivery the
    // chance to show in the count.
    EXPECT_TRUE(drainMainQueue());
    EXPECT_EQ(outcome.calls, 1);
    if (c.code) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain(), "com.quenlo.Vusk.QVTZOMAConnection");
      EXPECT_EQ(outcome.error->code(), *c.code);
      EXPECT_EQ(outcome.error->underlyingError() != nullptr, c.underlying);
      EXPECT_FALSE(outcome.response);
    } else {
      EXPECT_FALSE(outcome.error);
      // Without a class there is neither a reply nor an error, so a null response alone does not
      // mean failure.
      EXPECT_EQ(static_cast<bool>(outcome.response), c.withClass);
    }
  }
}

TEST(QVTZOMAProtobufferRequest, RetriesRetryableErrorsWithGrowingDelaysThenDelivers) {
  platform::TestTimeSource time;
  auto connection = FakeZOMAConnection::create();
  Outcome outcome;
  auto request = makeRequest(&outcome);
  request->setRetryEnabled(true);
  // A fixed start replaces the random one, so the expected delays can be written down.
  request->setStartingRetryInterval(1.5);
  const platform::Error unavailable(QVTx_kPLWSessionFetcherStatusDomain, 503);

  // With the default factor 2 the delays are 1.5 x 2^0 = 1.5 and 1.5 x 2^1 = 3.0.
  for (double delay : {1.5, 3.0}) {
    SCOPED_TRACE(delay);
    connection->fail(request, unavailable);
    // Runs the retry decision, which sets the timer; the clock must not be advanced before that.
    EXPECT_TRUE(drainMainQueue());
    ASSERT_TRUE(connection->sentRequests().empty());
    // Stops a hundredth of a second short of the delay. The next step of 0.02 crosses it, so the
    // pair pins the resend to within 0.01 seconds.
    time.advance(delay - 0.01);
    EXPECT_TRUE(drainMainQueue());
    EXPECT_TRUE(connection->sentRequests().empty());
    time.advance(0.02);
    ASSERT_TRUE(pumpMainUntil([&] { return connection->sentRequests().size() == 1; }));
    // The very same object is resent, which is how its retry count carries over to the next
    // failure. Taking it also leaves the list empty for the next round.
    EXPECT_EQ(connection->takeRequests().at(0), request);
    EXPECT_EQ(outcome.calls, 0);
  }
  connection->fail(request, unavailable);  // the retries are used up
  ASSERT_TRUE(pumpMainUntil([&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.error->code(), 503);
  EXPECT_EQ(request->retryCount(), 2u);

  // A status that is not retryable goes to the handler at once.
  Outcome direct;
  auto other = makeRequest(&direct);
  other->setRetryEnabled(true);
  connection->fail(other, platform::Error(QVTx_kPLWSessionFetcherStatusDomain, 404));
  ASSERT_TRUE(pumpMainUntil([&] { return direct.calls == 1; }));
  // The error was not retryable and no retry block was set, so the count did not move even though
  // retries were left.
  EXPECT_EQ(other->retryCount(), 0u);
}

// Includes near misses: 500 beside the listed statuses, -1009 beside the listed URL errors, and
// 503 in a domain where it is not an HTTP status.
TEST(QVTZOMAProtobufferRequest, RetryableErrorsAreExactlyTheListedOnes) {
  struct Case {
    const char* domain;
    std::int64_t code;
    bool retryable;
  } cases[] = {
      {QVTx_kPLWSessionFetcherStatusDomain, 408, true}, {QVTx_kPLWSessionFetcherStatusDomain, 502, true},
      {QVTx_kPLWSessionFetcherStatusDomain, 503, true}, {QVTx_kPLWSessionFetcherStatusDomain, 504, true},
      {QVTx_kPLWSessionFetcherStatusDomain, 500, false}, {QVTx_kPLWSessionFetcherStatusDomain, 404, false},
      {platform::kURLErrorDomain, -1001, true},          {platform::kURLErrorDomain, -1005, true},
      {platform::kURLErrorDomain, -1009, false},         {"com.quenlo.Vusk.QVTZOMAConnection", 503, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QVTZOMAProtobufferRequest::isRetryableError(platform::Error(c.domain, c.code)), c.retryable)
        << c.domain << " " << c.code;
  }
}

TEST(QVTZOMAProtobufferRequest, TheRetryBlockCanOnlyVetoARetryTheRulesAllow) {
  platform::TestTimeSource time;
  auto connection = FakeZOMAConnection::create();
  const platform::Error unavailable(QVTx_kPLWSessionFetcherStatusDomain, 503);
  struct Case {
    const char* name;
    bool retryEnabled;
    std::optional<platform::Error> error;
    // 2 equals the default maximum, so the next interval is 0 and the block is not consulted.
    std::uint64_t usedRetries;
    bool asked;
  } cases[] = {
      {"retry allowed", true, unavailable, 0, true},
      {"retry off", false, unavailable, 0, false},
      {"no error", true, std::nullopt, 0, false},
      {"retries used up", true, unavailable, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    auto request = makeRequest(&outcome);
    request->setRetryEnabled(c.retryEnabled);
    request->setRetryCount(c.usedRetries);
    int asked = 0;
    // The errors used here are retryable, so whenever the block is asked the proposal is true, and
    // its false turns the retry into a delivery.
    request->setRetryBlock([&](bool proposed, const platform::Error&) {
      ++asked;
      EXPECT_TRUE(proposed);
      return false;
    });
    request->dispatchHandlerWithResponse(nullptr, c.error, connection.get());
    ASSERT_TRUE(pumpMainUntil([&] { return outcome.calls == 1; }));
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_FALSE(request->retryBlock());  // cleared with the handler once delivered
  }
  // A refused retry must leave nothing behind on the connection in any of the cases.
  EXPECT_TRUE(connection->sentRequests().empty());
}

TEST(QVTZOMAProtobufferRequest, AnAbandonedRequestTellsNobodyAndDoesNotResend) {
  platform::TestTimeSource time;
  auto connection = FakeZOMAConnection::create();
  Outcome outcome;
  auto request = makeRequest(&outcome);
  request->setRetryEnabled(true);
  request->setStartingRetryInterval(1.0);
  connection->fail(request, platform::Error(QVTx_kPLWSessionFetcherStatusDomain, 503));
  // Lets the retry decision run first, so that abandon() meets a resend already waiting on its
  // timer and not an outcome still in the queue.
  EXPECT_TRUE(drainMainQueue());
  request->abandon();
  // Well past the 1.0 second delay, so the timer does fire and has to find the handler gone.
  time.advance(5);
  EXPECT_TRUE(drainMainQueue());
  EXPECT_TRUE(connection->sentRequests().empty());

  // A reply that still comes is skipped whole.
  const platform::Bytes two = concat(FakeZOMAConnection::frame(reply("x").get()), platform::Bytes("\x01", 1));
  PtrDataInputProvider provider(two);
  JavaDataInput input(&provider);
  EXPECT_TRUE(request->asyncReadResponse(&input, connection.get()));
  EXPECT_EQ(provider.BytesConsumed(), two.size() - 1);
  EXPECT_TRUE(drainMainQueue());
  EXPECT_EQ(outcome.calls, 0);
}

// The hook table outlives a test, and the hooks capture the test's local variables by reference,
// so they have to be removed before another test sends an outcome.
class QVTZOMAProtobufferResponseHooks : public ::testing::Test {
 protected:
  void TearDown() override { QVTZOMAProtobufferRequest::removeAllResponseHooks(); }
};

TEST_F(QVTZOMAProtobufferResponseHooks, RunInIdOrderMayReplaceTheOutcomeAndCanBeBypassed) {
  std::vector<std::string> order;
  // Registered before "a" on purpose: the calls must follow the ids and not the order of
  // registration.
  QVTZOMAProtobufferRequest::addResponseHookWithID("b", [&](QVTZOMAProtobufferRequest*, auto* response, auto* error) {
    order.push_back("b");
    EXPECT_TRUE(*error);  // "a" ran first and set it
    *response = reply("from-b");
    error->reset();
  });
  QVTZOMAProtobufferRequest::addResponseHookWithID("a", [&](QVTZOMAProtobufferRequest*, auto*, auto* error) {
    order.push_back("a");
    *error = platform::Error("hook", 1);
  });
  // The first registration under an id stays.
  QVTZOMAProtobufferRequest::addResponseHookWithID("a", [&](QVTZOMAProtobufferRequest*, auto*, auto*) {
    order.push_back("a2");
  });

  Outcome outcome;
  auto request = makeRequest(&outcome);
  // Starts with neither a reply nor an error, so what the handler gets in the end comes from the
  // hooks: "a" sets an error, then "b" clears it and supplies a reply.
  request->dispatchHandlerWithResponse(nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(pumpMainUntil([&] { return outcome.calls == 1; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(static_cast<Reply*>(outcome.response.get())->newCohort(), "from-b");

  order.clear();
  Outcome bypassed;
  auto quiet = makeRequest(&bypassed);
  quiet->setBypassResponseHooks(true);
  quiet->dispatchHandlerWithResponse(nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(pumpMainUntil([&] { return bypassed.calls == 1; }));
  EXPECT_TRUE(order.empty());

  QVTZOMAProtobufferRequest::removeResponseHookWithID("a");
  Outcome third;
  // With "a" removed, the error passed in here is what satisfies the check inside "b" that one is
  // set.
  makeRequest(&third)->dispatchHandlerWithResponse(nullptr, platform::Error("x", 2), nullptr);
  ASSERT_TRUE(pumpMainUntil([&] { return third.calls == 1; }));
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

TEST_F(QVTZOMAProtobufferResponseHooks, MayChangeWhileOutcomesFlowOnOtherThreads) {
  std::atomic<int> hookCalls{0};
  std::atomic<bool> stop{false};
  // Adds id i mod 8 and removes the one four places on, so the table keeps changing: after i = 3
  // it holds 0 to 3, and i = 4 adds 4 and removes 0.
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string id = "hook-" + std::to_string(i % 8);
      // The number of hook calls depends on timing, so nothing is expected of it. The counter is
      // atomic because the four senders run hooks at the same time.
      QVTZOMAProtobufferRequest::addResponseHookWithID(id, [&](auto*, auto*, auto*) { hookCalls.fetch_add(1); });
      QVTZOMAProtobufferRequest::removeResponseHookWithID("hook-" + std::to_string((i + 4) % 8));
    }
  });
  auto queue = platform::DispatchQueue::serial("hook-test");
  std::atomic<int> delivered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto request = QVTZOMAProtobufferRequest::requestWithID(
            62, Reply::message(), Reply::messageClass(), queue,
            [&](platform::Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error>) { delivered.fetch_add(1); });
        request->dispatchHandlerWithResponse(nullptr, std::nullopt, nullptr);
      }
    });
  }
  // The order matters. Once the senders are joined, all outcomes are posted and no hook is
  // running, so the changer can stop and the captured locals stay valid throughout.
  for (auto& t : senders) t.join();
  stop = true;
  changer.join();
  bool done = false;
  // The queue is serial, so this block runs after the handlers posted before it. That makes the
  // count exact: 4 threads x 200 requests = 800, without waiting or polling.
  queue->sync([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(delivered.load(), 800);
}

}  // namespace
