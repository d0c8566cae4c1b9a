/*
 * Exercises the base request and the blocks request without a connection: byte streams live in
 * memory and the connection argument is nullptr throughout. Serialization is checked through a
 * helper that builds a body entry the way the batch does, id first. Reading is checked by how many
 * bytes a request consumes, since the next request's id follows directly in the same stream.
 * Failure handling is checked by recording what reaches the failure block, including the cases
 * where it must stay silent.
 */
#include "server/connection_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/exception.h"
#include "server/data_stream.h"
#include "testing/console_capture.h"

namespace {

using qvtcore::utils::DataInputProvider;
using qvtcore::utils::JavaDataInput;
using qvtcore::utils::JavaDataOutput;
using qvtcore::utils::PtrDataInputProvider;
using ByteVector = std::vector<std::uint8_t>;

// Builds a descriptor whose producer acts as the override key and whose loc text tells apart two
// descriptors with the same key.
platform::Ref<QVTx_LOCULocationDescriptor> descriptor(int producer, std::string name) {
  auto d = QVTx_LOCULocationDescriptor::message();
  d->setProducer(producer);
  d->setLoc(std::move(name));
  return d;
}

std::string nameOf(const platform::Ref<QVTx_LOCULocationDescriptor>& d) { return d->loc(); }

// The body entry of one request as the connection writes it: the low 16 bits
// of the id, then whatever the request appends.
ByteVector bodyEntry(QVTZOMAConnectionRequest& request) {
  JavaDataOutput output;
  // The cast keeps the low 16 bits, so 0x1FFFF is written as FF FF.
  output.WriteShort(static_cast<short>(request.requestID()));
  request.asyncSerializeRequestData(&output, nullptr);
  return {output.buffer().begin(), output.buffer().end()};
}

// Pins the default constants as well as a new request's settings, so a changed default fails here
// even if both were changed together.
TEST(QVTZOMAConnectionRequest, StartsWithTheDefaultsAndRefusesTheAbstractOperations) {
  EXPECT_EQ(QVTx_kZOMARequestDefaultHTTPTimeoutSeconds, 15.0);
  EXPECT_FALSE(QVTx_kZOMADefaultRetryEnabled);
  EXPECT_EQ(QVTx_kZOMADefaultRetryFactor, 2.0);
  EXPECT_EQ(QVTx_kZOMADefaultMaxRetries, 2u);
  EXPECT_EQ(QVTx_kZOMADefaultStartingRetryInterval, 0.0);

  platform::Ref<QVTZOMAConnectionRequest> request = QVTZOMAConnectionRequest::initWithRequestID(39);
  EXPECT_EQ(request->requestID(), 39);
  EXPECT_EQ(request->httpTimeout(), 15.0);
  EXPECT_TRUE(request->allowsCellularAccess());
  EXPECT_FALSE(request->authorizer());
  EXPECT_FALSE(request->locationDescriptorOverridesByProducer().has_value());
  EXPECT_EQ(request->className(), "QVTZOMAConnectionRequest");

  request->setHttpTimeout(40.5);
  request->setAllowsCellularAccess(false);
  platform::Ref<PLWFetcherAuthorizationProtocol> authorizer = QVTStubAuthProvider::provider();
  request->setAuthorizer(authorizer);
  EXPECT_EQ(request->httpTimeout(), 40.5);
  EXPECT_FALSE(request->allowsCellularAccess());
  EXPECT_EQ(request->authorizer(), authorizer);

  JavaDataOutput output;
  // The try block is used instead of EXPECT_THROW because the exception's name and reason are
  // inspected too.
  try {
    request->asyncSerializeRequestData(&output, nullptr);
    ADD_FAILURE() << "serializing the base request must fail";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), platform::kInvalidArgumentException);
    // rfind with position 0 answers 0 only when the reason begins with this text. The rest is the
    // instance address, which differs from run to run.
    EXPECT_EQ(e.reason().rfind("-[QVTZOMAConnectionRequest asyncSerializeRequestData:connection:]: "
                               "unrecognized selector sent to instance 0x",
                               0),
              0u)
        << e.reason();
  }
  // The base throws before it writes, so no partial entry is left in the output.
  EXPECT_TRUE(output.buffer().empty());
  const ByteVector reply = {0x01};
  PtrDataInputProvider provider(reply.data(), reply.size());
  JavaDataInput input(&provider);
  EXPECT_THROW(request->asyncReadResponse(&input, nullptr), platform::Exception);
  // The one byte offered is still unread: the base read throws without touching the stream.
  EXPECT_EQ(provider.BytesConsumed(), 0u);
  // Passes simply by returning, as the base failure operation does nothing.
  request->asyncRequestFailed(platform::Error("d", 1), nullptr);
}

// Looks the class up by its string name and compares pointers, so the registry must hand back the
// same ClassInfo object that staticClassInfo() gives, with the base request among its ancestors.
TEST(QVTZOMAConnectionRequest, ClassesAreFoundByName) {
  const platform::ClassInfo* blocks = platform::ClassRegistry::shared().lookUpClass("QVTZOMABlocksRequest");
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks, QVTZOMABlocksRequest::staticClassInfo());
  EXPECT_TRUE(blocks->isSubclassOf(QVTZOMAConnectionRequest::staticClassInfo()));
}

TEST(QVTZOMAConnectionRequest, KeepsOneLocationOverridePerProducerTheLatestWins) {
  platform::Ref<QVTZOMAConnectionRequest> request = QVTZOMAConnectionRequest::initWithRequestID(75);
  // A null descriptor must not even create the map, so the answer stays nullopt.
  request->addLocationDescriptorOverride(platform::Ref<QVTx_LOCULocationDescriptor>(nullptr));
  EXPECT_FALSE(request->locationDescriptorOverridesByProducer().has_value());

  request->addLocationDescriptorOverride(descriptor(3, "first"));
  request->addLocationDescriptorOverride(descriptor(-1, "other"));
  // Reuses producer 3, so three additions leave two entries and "first" is gone. Producer -1 shows
  // that negative keys are kept like others.
  request->addLocationDescriptorOverride(descriptor(3, "second"));
  auto overrides = request->locationDescriptorOverridesByProducer();
  ASSERT_TRUE(overrides.has_value());
  ASSERT_EQ(overrides->size(), 2u);
  EXPECT_EQ(nameOf(overrides->at(3)), "second");
  EXPECT_EQ(nameOf(overrides->at(-1)), "other");

  // The answer is a copy.
  overrides->clear();
  // Clearing the returned map left the request's own two entries in place.
  EXPECT_EQ(request->locationDescriptorOverridesByProducer()->size(), 2u);
}

TEST(QVTZOMABlocksRequest, WritesWhatItsSerializeBlockOrDataGivesAfterTheId) {
  // Writes a four-byte integer, then a string that WriteUTF prefixes with its two-byte length,
  // giving 01 02 03 04 00 02 'a' 'b'.
  const auto writer = [](JavaDataOutput* output, QVTZOMAConnectionProtocol*) {
    output->WriteInt(0x01020304);
    output->WriteUTF("ab");
  };
  // Each case pairs a way of building a request with the exact bytes expected. Later checks pick
  // cases by index, so the order of the rows matters.
  const struct {
    const char* name;
    platform::Ref<QVTZOMABlocksRequest> request;
    ByteVector entry;
  } cases[] = {
      {"data", QVTZOMABlocksRequest::requestWithID(0x2A, platform::Bytes::fromString("abc"), nullptr),
       {0x00, 0x2A, 'a', 'b', 'c'}},
      {"empty data", QVTZOMABlocksRequest::requestWithID(0x2A, platform::Bytes(), nullptr), {0x00, 0x2A}},
      {"no block", QVTZOMABlocksRequest::requestWithID(15, nullptr), {0x00, 0x0F}},
      {"block", QVTZOMABlocksRequest::requestWithID(62, writer), {0x00, 0x3E, 1, 2, 3, 4, 0x00, 0x02, 'a', 'b'}},
      {"designated", QVTZOMABlocksRequest::initWithRequestID(0x1FFFF, writer, nullptr),
       {0xFF, 0xFF, 1, 2, 3, 4, 0x00, 0x02, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyEntry(*c.request), c.entry) << c.name;
  }
  // Empty data produces no serialize block, rather than one that writes zero bytes.
  EXPECT_FALSE(cases[1].request->asyncSerializeRequestDataHandler());
  // Only the written form is cut to 16 bits; the request itself keeps the full id.
  EXPECT_EQ(cases[4].request->requestID(), 0x1FFFF);
}

TEST(QVTZOMABlocksRequest, ReadsThroughItsBlockOrLeavesTheReplyAlone) {
  // Eight bytes holding the long value 5, followed by 00 3E, which stands for the id of the next
  // request in the batch.
  const ByteVector reply = {0, 0, 0, 0, 0, 0, 0, 5, 0x00, 0x3E};
  std::vector<platform::Error> failures;
  const auto recordFailures = [&](const platform::Error& error) { failures.push_back(error); };

  {
    PtrDataInputProvider provider(reply.data(), reply.size());
    JavaDataInput input(&provider);
    auto request = QVTZOMABlocksRequest::requestWithID(15, nullptr);
    request->setAsyncRequestFailedHandler(recordFailures);
    EXPECT_TRUE(request->asyncReadResponse(&input, nullptr));
    // Without a read block the answer is true and the stream has not moved, even though ten bytes
    // are available.
    EXPECT_EQ(provider.BytesConsumed(), 0u);
  }
  {
    PtrDataInputProvider provider(reply.data(), reply.size());
    JavaDataInput input(&provider);
    std::int64_t cookie = 0;
    JavaDataInput* seen = nullptr;
    auto request = QVTZOMABlocksRequest::requestWithID(15, nullptr, [&](JavaDataInput* in, QVTZOMAConnectionProtocol*) {
      seen = in;
      cookie = in->ReadLong();
      return true;
    });
    request->setAsyncRequestFailedHandler(recordFailures);
    EXPECT_TRUE(request->asyncReadResponse(&input, nullptr));
    // The block receives the caller's own stream, not a copy, so what it reads advances the
    // position for whoever reads next.
    EXPECT_EQ(seen, &input);
    EXPECT_EQ(cookie, 5);
    // ReadLong took exactly eight bytes, so the following id is still intact. Reading one byte
    // more or less would break every later request in the batch.
    EXPECT_EQ(input.ReadUnsignedShort(), 0x3E);
  }
  // Neither way of succeeding may reach the failure block.
  EXPECT_TRUE(failures.empty());
}

// A read block that gives up has told its owner; the failure block must not
// report the same failure a second time.
TEST(QVTZOMABlocksRequest, AReadBlockThatGivesUpIsTheOnlyReport) {
  // Two bytes are too few for the eight that ReadLong needs, which makes the second case throw.
  // The first case answers false without reading.
  const ByteVector reply = {0x00, 0x01};
  const struct {
    const char* name;
    QVTZOMABlocksRequest::ReadHandler read;
    bool throws;
  } cases[] = {
      {"answers false", [](JavaDataInput*, QVTZOMAConnectionProtocol*) { return false; }, false},
      {"runs short", [](JavaDataInput* in, QVTZOMAConnectionProtocol*) { return in->ReadLong() == 0; }, true},
  };
  testing_support::ConsoleCapture console;
  for (const auto& c : cases) {
    PtrDataInputProvider provider(reply.data(), reply.size());
    JavaDataInput input(&provider);
    std::vector<platform::Error> failures;
    auto request = QVTZOMABlocksRequest::requestWithID(7, nullptr, c.read);
    request->setAsyncRequestFailedHandler([&](const platform::Error& error) { failures.push_back(error); });
    if (c.throws) {
      // The stream's own exception type must come through unchanged, neither wrapped nor turned
      // into false.
      EXPECT_THROW(request->asyncReadResponse(&input, nullptr), DataInputProvider::NotEnoughDataException) << c.name;
    } else {
      EXPECT_FALSE(request->asyncReadResponse(&input, nullptr)) << c.name;
    }
    EXPECT_TRUE(failures.empty()) << c.name;
  }
}

TEST(QVTZOMABlocksRequest, PassesTheConnectionsErrorToTheCurrentFailureBlock) {
  auto request = QVTZOMABlocksRequest::requestWithID(7, nullptr);
  const platform::Error error("com.quenlo.HTTPStatus", 503);
  request->asyncRequestFailed(error, nullptr);  // no block yet: nothing happens

  std::vector<std::string> calls;
  // This block is replaced before any failure arrives, so "first" must not appear in the recorded
  // calls.
  request->setAsyncRequestFailedHandler([&](const platform::Error& e) { calls.push_back("first " + e.domain()); });
  request->setAsyncRequestFailedHandler([&](const platform::Error& e) {
    calls.push_back("second " + std::to_string(e.code()));
    // Works because the request runs a copy of the block with its lock released: clearing the
    // stored one neither waits on that lock nor destroys the block that is running.
    request->setAsyncRequestFailedHandler(nullptr);  // a block may replace itself
  });
  request->asyncRequestFailed(error, nullptr);
  // By now the block has removed itself, so this second failure goes unrecorded and the list holds
  // the single entry "second 503".
  request->asyncRequestFailed(error, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"second 503"});
  EXPECT_FALSE(request->asyncRequestFailedHandler());
}

}  // namespace
