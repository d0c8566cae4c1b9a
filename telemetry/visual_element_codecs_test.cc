/*
 * Checks the codecs with tables of texts and expected fields. Event id bytes are assembled by hand
 * and base64 comes from a separate oracle, so the code under test does not supply its own
 * expectations. Oracle work is batched: inputs are queued with add, run is called once, and
 * results are then read by id. Fake host elements near the end feed the parameter reader.
 */
#include "telemetry/visual_element_codecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ref.h"
#include "telemetry/host_protocols.h"
#include "testing/codec_oracle.h"
#include "testing/console_capture.h"

namespace {

using platform::Ref;

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 250 becomes
// FA 01. The loop tests at the end so that 0 still gives one byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value);
  return out;
}

// The bytes of a server event id, built here by hand.
std::string serverIdBytes(std::uint32_t seconds, std::int64_t microseconds, std::int64_t addressOffset,
                          std::int64_t processID) {
  std::string out;
  // Lowest byte first: 1500000000 is 0x59682F00 and comes out as 00 2F 68 59.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((seconds >> (8 * i)) & 0xFF));
  // A negative value converts to a large unsigned one, so -1 takes ten bytes.
  out += varint(static_cast<std::uint64_t>(microseconds));
  out += varint(static_cast<std::uint64_t>(addressOffset));
  out += varint(static_cast<std::uint64_t>(processID));
  return out;
}

std::string withoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(VisualElementCodecTest, EncodedVedsAreWebsafeBase64OfTheMessage) {
  struct Case {
    const char* name;
    std::string ved;
    // Whether the builder keeps the "=" signs, which decides if the oracle's text is stripped
    // before the comparison.
    bool padded;
  };
  // The order matters, because later checks pick results by position: 0, 3, 5, 6 and 7.
  const std::vector<Case> cases = {
      {"make 5", QVTMakeVED(5), false},
      {"make -1", QVTMakeVED(-1), false},
      {"make 8558", QVTMakeVED(8558), false},
      {"offroad", QVTOffroadVed(3, 12), true},
      {"offroad wide", QVTOffroadVed(300000, -7), true},
      {"local no style", QVTLocalVed(7, 2, 1, kQVTLocalVedStyleValueNone), true},
      {"local style 0", QVTLocalVed(7, 2, 1, 0), true},
      {"local style 9", QVTLocalVed(7000, 20, 100, 9), true},
  };
  EXPECT_EQ(cases[0].ved, "0EAU");
  EXPECT_STREQ(QVTx_kLocalVedPrefix, "0");

  testing_support::CodecOracle oracle;
  std::vector<std::size_t> ids;
  std::vector<Ref<QVTx_LOGClickTrackingCGI>> decoded;
  for (const Case& c : cases) {
    decoded.push_back(QVTDecodeVED(c.ved));
    // Stops the test here on a null message, which the next line would dereference.
    ASSERT_TRUE(decoded.back()) << c.name;
    // The oracle encodes the bytes of the decoded message, so a match below shows that the text
    // survives decoding and serialising again.
    ids.push_back(oracle.add("urlsafe_b64encode", decoded.back()->data().toString()));
  }
  ASSERT_TRUE(oracle.run());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string python = oracle.output(ids[i]);
    // The prefix is added by hand because the oracle is given only the message bytes.
    EXPECT_EQ(cases[i].ved, "0" + (cases[i].padded ? python : withoutPadding(python)));
  }
  // Padded forms end in "=" whenever the bytes are not a multiple of three.
  EXPECT_EQ(QVTOffroadVed(3, 12), "0CAMQDA==");

  EXPECT_EQ(decoded[0]->veType(), 5);
  EXPECT_TRUE(decoded[0]->hasVeType());
  EXPECT_FALSE(decoded[0]->hasVeIndex());
  EXPECT_EQ(decoded[3]->veIndex(), 3);
  EXPECT_EQ(decoded[3]->veType(), 12);
  // These two cases differ only in their style argument, so their other fields must agree.
  for (std::size_t i : {5u, 6u}) {
    const QVTx_LOGClickTrackingCGI* local = decoded[i].get();
    // Separates a page start written as 0 from one left out, which the value alone could not show.
    EXPECT_TRUE(local->hasPageStart());
    EXPECT_EQ(local->pageStart(), 0);
    EXPECT_EQ(local->elementIndex(), 1);
    EXPECT_EQ(local->veIndex(), 2);
    EXPECT_EQ(local->veType(), 7);
  }
  // The sentinel must leave the field out, while a style of 0 must be present.
  EXPECT_FALSE(decoded[5]->hasStyle());
  EXPECT_TRUE(decoded[6]->hasStyle());
  EXPECT_EQ(decoded[6]->style(), 0);
  EXPECT_EQ(decoded[7]->style(), 9);

  Ref<QVTx_LOGClickTrackingCGI> message = QVTx_LOGClickTrackingCGI::message();
  // None of the builders above sets resultIndex, so this covers QVTEncodeVED with a message filled
  // by the caller.
  message->setResultIndex(4);
  message->setVeType(99);
  EXPECT_TRUE(QVTDecodeVED(QVTEncodeVED(message.get()))->isEqual(message.get()));
}

TEST(VisualElementCodecTest, DecodingVedTexts) {
  // Fields: -2 stands for "not set".
  struct Case {
    std::optional<std::string> text;
    bool decodes;
    // Rows list values in this order and may stop early; whatever is left out is expected to be
    // unset.
    std::int32_t veType = -2, veIndex = -2, elementIndex = -2, pageStart = -2, resultIndex = -2, style = -2;
  };
  // "1t:12," and "1,t:12" fail because splitting at commas leaves an empty item. "1t:abc" decodes,
  // since a number without digits reads as 0.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"1t:12,i:3", true, 12, 3},
      {"1t:12,x:9", true, 12},
      {"1r:4,s:10,y:-2,e: 7", true, -2, -2, 7, 10, 4, -2},
      {"1t:+8,t:9", true, 9},
      {"1t:abc", true, 0},
      {"1t:12x", true, 12},
      {"1t:99999999999", true, 2147483647},
      {"1t:-99999999999", true, -2147483647 - 1},
      {"1t12", false},
      {"1t:", false},
      {"1", false},
      {"1t:12,", false},
      {"1,t:12", false},
      {"0EAU", true, 5},
      {"0EAU=", true, 5},
      {"0", true},
      {"0EA", false},       // a tag without its value
      {"0E!U", false},      // not base64
      {"0EAUxx", false},    // a base64 length that cannot be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(nil)"));
    Ref<QVTx_LOGClickTrackingCGI> message = QVTDecodeVED(c.text);
    // Compares only whether a message came back. A mismatch ends the whole test, so later rows are
    // then not checked.
    ASSERT_EQ(message != nullptr, c.decodes);
    if (!message) continue;
    // Folds presence and value into one number, so that each field needs a single comparison.
    auto field = [](bool has, std::int32_t value) { return has ? value : -2; };
    EXPECT_EQ(field(message->hasVeType(), message->veType()), c.veType);
    EXPECT_EQ(field(message->hasVeIndex(), message->veIndex()), c.veIndex);
    EXPECT_EQ(field(message->hasElementIndex(), message->elementIndex()), c.elementIndex);
    EXPECT_EQ(field(message->hasPageStart(), message->pageStart()), c.pageStart);
    EXPECT_EQ(field(message->hasResultIndex(), message->resultIndex()), c.resultIndex);
    EXPECT_EQ(field(message->hasStyle(), message->style()), c.style);
  }
}

TEST(VisualElementCodecTest, UnknownLeadingCharacterIsReported) {
  // Made before the decoder calls so that their output is captured.
  testing_support::ConsoleCapture console;
  EXPECT_FALSE(QVTDecodeVED(std::string("2abc")));
  EXPECT_FALSE(QVTDecodeVED(std::string("0!!")));  // not reported: a known form that does not decode
  // The whole list is compared, so a line from the second call would fail the test as well.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"((null)) was false: Unknown leading character attempting to parse VED 2abc"}));
}

TEST(EventIdCodecTest, ServerAndClientEventIds) {
  const std::string example = serverIdBytes(1500000000, 250, 1, 77);
  // The length is given because the first byte is zero; without it the literal would read as an
  // empty string.
  ASSERT_EQ(example, std::string("\x00\x2f\x68\x59\xfa\x01\x01\x4d", 8));
  // Positions matter: the encoded texts keep this order and are used below as texts[0] to
  // texts[4].
  const std::vector<std::string> inputs = {
      example,
      example + "\x01",                                     // a byte after the process id
      example.substr(0, example.size() - 1),                // no process id
      serverIdBytes(0xFFFFFFFF, -1, 0xF6000000, -5),        // unsigned seconds, negative varints
      std::string("\x01\x00", 2),                           // short seconds
  };
  testing_support::CodecOracle oracle;
  std::vector<std::size_t> ids;
  // Malformed byte strings are encoded properly too, so their rejection must come from parsing the
  // bytes and not from the base64.
  for (const std::string& bytes : inputs) ids.push_back(oracle.add("urlsafe_b64encode", bytes));
  ASSERT_TRUE(oracle.run());
  std::vector<std::string> texts;
  for (std::size_t id : ids) texts.push_back(oracle.output(id));
  const std::string sid = texts[0];
  ASSERT_EQ(sid, "AC9oWfoBAU0=");

  struct ServerCase {
    std::optional<std::string> text;
    bool decodes;
    std::int64_t timeUsec = 0;
    std::uint32_t serverIp = 0, processId = 0;
  };
  // For the first row, 1500000000 seconds and 250 microseconds give 1500000000000250. In the
  // texts[3] row, 0xF6000000 plus 0x0A000000 wraps to address 0, and process id -5 reads as
  // 0xFFFFFFFB.
  const std::vector<ServerCase> servers = {
      {sid, true, 1500000000000250, 0x0A000001, 77},
      {withoutPadding(sid), true, 1500000000000250, 0x0A000001, 77},
      {texts[1], false},
      {texts[2], false},
      {texts[3], true, 4294967295000000 - 1, 0x00000000, 0xFFFFFFFB},
      {texts[4], false},
      {std::nullopt, false},
      {"", false},
      {"=", false},                  // decodes to no bytes
      {sid + ":", false},
      {"AC9o!foBAU0=", false},
  };
  for (const ServerCase& c : servers) {
    SCOPED_TRACE(c.text.value_or("(nil)"));
    Ref<QVTx_EIDEventIdMessage> message = QVTx_DecodeEventIdMessage(c.text);
    ASSERT_EQ(message != nullptr, c.decodes);
    if (!message) continue;
    EXPECT_EQ(message->timeUsec(), c.timeUsec);
    EXPECT_EQ(message->serverIp(), c.serverIp);
    EXPECT_EQ(message->processId(), c.processId);
  }

  struct ClientCase {
    std::optional<std::string> text;
    bool decodes;
    bool hasBase = false;
    // Empty means that no counter is expected, which differs from a counter of 0.
    std::optional<std::int64_t> counter;
    bool clientGenerated = false, serverGenerated = false;
  };
  // A plain server event id decodes as a client one yet is classed as server-generated. The
  // counter 4294967295 does not fit a signed 32-bit field, and "::" fails because it splits into
  // three parts.
  const std::vector<ClientCase> clients = {
      {":5", true, false, 5, true, false},
      {sid + ":", true, true, std::nullopt, false, false},
      {sid, true, true, std::nullopt, false, true},
      {sid + ":42", true, true, 42, true, false},
      {withoutPadding(sid) + ":4294967295", true, true, 4294967295, true, false},
      {": 12 ", true, false, 12, true, false},
      {":-3", true, false, -3, true, false},
      {":", true},
      {":x", false},
      {":5x", false},
      {":99999999999999999999", false},
      {"a:b:c", false},
      {"::", false},
      {sid + "::1", false},
      {"AC9o!foBAU0=:5", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const ClientCase& c : clients) {
    SCOPED_TRACE(c.text.value_or("(nil)"));
    Ref<QVTx_EIDClientEventIdMessage> message = QVTx_DecodeClientEventIdMessage(c.text);
    // Both classifiers are checked before the null test, so rows that do not decode must also come
    // out as neither kind.
    EXPECT_EQ(qvt_detail::isClientGeneratedEI(c.text), c.clientGenerated);
    EXPECT_EQ(qvt_detail::isServerGeneratedEI(c.text), c.serverGenerated);
    ASSERT_EQ(message != nullptr, c.decodes);
    if (!message) continue;
    EXPECT_EQ(message->hasBase(), c.hasBase);
    if (c.hasBase) {
      // One constant serves all rows with a base, since each of them is built from sid.
      EXPECT_EQ(message->base()->timeUsec(), 1500000000000250);
    }
    EXPECT_EQ(message->hasClientCounter(), c.counter.has_value());
    if (c.counter) {
      EXPECT_EQ(message->clientCounter(), *c.counter);
    }
  }
}

// Has no ved on purpose, to show that a missing value still overwrites the caller's.
class ServerElement : public platform::Object, public QVTServerVisualElement {
 public:
  std::optional<std::string> ei() override { return "ei-1"; }
  std::optional<std::string> ved() override { return std::nullopt; }
};
class ClientElement : public platform::Object, public WBLQClientVisualElement {
 public:
  std::int32_t veType() override { return 42; }
};
// Implements both interfaces, so reading it must fill all three outputs in one call.
class BothElement : public platform::Object, public QVTServerVisualElement, public WBLQClientVisualElement {
 public:
  std::optional<std::string> ei() override { return "ei-2"; }
  std::optional<std::string> ved() override { return "0EAU"; }
  std::int32_t veType() override { return 7; }
};

TEST(VisualElementCodecTest, VisualElementParametersFillOnlyWhatApplies) {
  struct Result {
    bool applied;
    std::optional<std::string> ei, ved;
    std::int32_t veType;
  };
  auto read = [](platform::Object* object) {
    // Starts from values that no fake element returns, so an output left alone can be told from
    // one that was written.
    Result r{false, "untouched", "untouched", -9};
    r.applied = QVTGetVisualElementParameters(object, &r.ei, &r.ved, &r.veType);
    return r;
  };
  Ref<platform::Object> server(new ServerElement), client(new ClientElement), both(new BothElement),
      plain(new platform::Object);
  Result r = read(server.get());
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.ei, "ei-1");
  // Written as empty rather than left as "untouched".
  EXPECT_EQ(r.ved, std::nullopt);
  EXPECT_EQ(r.veType, -9);
  r = read(client.get());
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.ei, "untouched");
  EXPECT_EQ(r.veType, 42);
  r = read(both.get());
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(r.ei, "ei-2");
  EXPECT_EQ(r.ved, "0EAU");
  EXPECT_EQ(r.veType, 7);
  r = read(plain.get());
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.ved, "untouched");
  EXPECT_FALSE(read(nullptr).applied);
  // The answer depends on the object's type alone, so it is true even when there is nowhere to
  // write.
  EXPECT_TRUE(QVTGetVisualElementParameters(both.get(), nullptr, nullptr, nullptr));
}

}  // namespace
