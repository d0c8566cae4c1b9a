/*
 * Exercises the MIME document and part classes and the gather stream both ways: bodies are built
 * and compared byte for byte, then split back into parts. Table-driven cases run through small
 * helpers that flatten a data value, drain a stream or cut text into chosen regions, because a
 * boundary may straddle region breaks. The last two tests trade bodies with a Python script
 * through a codec oracle, where requests are queued first, run in one go and then read by index.
 * Random boundary suffixes are pinned with a seed, matched by pattern or read back from the
 * document.
 */
#include "transport/mime_document.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/format.h"
#include "testing/codec_oracle.h"
#include "transport/gather_input_stream.h"

namespace {

using platform::Bytes;
using platform::DispatchData;
using platform::Ref;

// Goes through the dispatch data form and joins its regions, so the result can be compared with a
// literal. The two out-pointers are passed on as they are and may be null.
std::string bodyOf(QVTx_PLWMIMEDocument& doc, std::uint64_t* length = nullptr, std::string* boundary = nullptr) {
  platform::DispatchData data;
  doc.generateDispatchData(&data, length, boundary);
  return data.contiguous().toString();
}

std::string readAll(platform::InputStream& stream, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  stream.open();
  ssize_t n;
  while ((n = stream.read(buffer.data(), buffer.size())) > 0) out.append(reinterpret_cast<char*>(buffer.data()), n);
  // The loop ends on 0 and on a negative count alike; only 0 is a regular end of stream, so an
  // error in the middle shows up here and not just as a short string.
  EXPECT_EQ(n, 0);
  stream.close();
  return out;
}

// Appends one buffer per piece, so that piece i is meant to be region i; the block numbers
// expected in the search test depend on this.
DispatchData regions(const std::vector<std::string>& pieces) {
  DispatchData data;
  for (const std::string& piece : pieces) data.append(Bytes::fromString(piece));
  return data;
}

// The line break before each "--" belongs to the delimiter and not to the part in front of it.
// That is why "hi" is followed directly by "\r\n--END_OF_PART--", and why a document without parts
// still gives the 19 bytes of the closing delimiter.
TEST(MIMEDocumentTest, EncodesPartsInOrderWithSortedHeaderBlocks) {
  struct Case {
    std::vector<std::pair<std::optional<QVTx_PLWMIMEHeaders>, std::string>> parts;
    std::string body;
  } cases[] = {
      {{}, "\r\n--END_OF_PART--\r\n"},
      {{{QVTx_PLWMIMEHeaders{{"Content-Type", "text/plain"}}, "hi"}},
       "\r\n--END_OF_PART\r\nContent-Type: text/plain\r\n\r\nhi\r\n--END_OF_PART--\r\n"},
      // Names sort without regard to case; an empty dictionary and no
      // dictionary both give the bare empty line.
      {{{QVTx_PLWMIMEHeaders{{"b", "2"}, {"A", "1"}, {"C", "3"}}, ""},
        {QVTx_PLWMIMEHeaders{}, "x"},
        {std::nullopt, "y"}},
       "\r\n--END_OF_PART\r\nA: 1\r\nb: 2\r\nC: 3\r\n\r\n"
       "\r\n--END_OF_PART\r\n\r\nx"
       "\r\n--END_OF_PART\r\n\r\ny\r\n--END_OF_PART--\r\n"},
  };
  for (const Case& c : cases) {
    auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
    for (const auto& [headers, body] : c.parts) doc->addPartWithHeaders(headers, Bytes::fromString(body));
    std::uint64_t length = 0;
    std::string boundary;
    EXPECT_EQ(bodyOf(*doc, &length, &boundary), c.body);
    // The length is reported apart from the data, so it is checked against the literal: a caller
    // that announces it before sending needs the exact byte count.
    EXPECT_EQ(length, c.body.size());
    EXPECT_EQ(boundary, "END_OF_PART");
  }
}

TEST(MIMEDocumentTest, ArrayStreamAndDispatchDataCarryTheSameBody) {
  auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"Content-Type", "application/octet-stream"}},
                          Bytes(std::vector<std::uint8_t>(3000, 0xab)));
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"X-Note", "second"}}, Bytes::fromString("tail"));
  const std::string expected = bodyOf(*doc);

  // Starts with an entry of its own to show that buffers are appended and the array is not
  // cleared; joining therefore begins at index 1.
  std::vector<Bytes> array{Bytes::fromString("kept")};
  std::uint64_t arrayLength = 0;
  doc->generateDataArray(&array, &arrayLength, nullptr);
  std::string joined;
  for (std::size_t i = 1; i < array.size(); ++i) joined += array[i].toString();
  EXPECT_EQ(array[0].toString(), "kept");
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(arrayLength, expected.size());

  Ref<platform::InputStream> stream;
  std::uint64_t streamLength = 0;
  std::string boundary;
  doc->generateInputStream(&stream, &streamLength, &boundary);
  // The stream stays null when its class is not found by name, so this must stop the test before
  // the pointer is used.
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->className(), "QVTx_PLWGatherInputStream");
  EXPECT_EQ(streamLength, expected.size());
  EXPECT_EQ(boundary, "END_OF_PART");
  // Each size gets a fresh stream, since readAll drains and closes the one it is given. The body
  // is 3117 bytes: 1 and 7 break up even the short delimiter buffers, 512 needs several reads for
  // the 3000-byte part, and 8192 asks for more than there is.
  for (std::size_t chunk : {1u, 7u, 512u, 8192u}) {
    doc->generateInputStream(&stream, nullptr, nullptr);
    EXPECT_EQ(readAll(*stream, chunk), expected) << "chunk " << chunk;
  }
}

// The end is reported as soon as the last byte is handed out, without waiting for a read that
// returns 0, and a stream with no buffers is at its end once opened.
TEST(MIMEDocumentTest, GatherStreamReportsItsEnd) {
  auto empty = QVTx_PLWGatherInputStream::streamWithArray({});
  empty->open();
  EXPECT_EQ(empty->streamStatus(), platform::StreamStatus::AtEnd);
  EXPECT_FALSE(empty->hasBytesAvailable());

  auto stream = QVTx_PLWGatherInputStream::streamWithArray({Bytes::fromString("ab"), Bytes(), Bytes::fromString("c")});
  std::uint8_t buffer[8];
  EXPECT_EQ(stream->read(buffer, sizeof buffer), -1);  // not open yet
  stream->open();
  EXPECT_TRUE(stream->hasBytesAvailable());
  EXPECT_EQ(stream->read(buffer, 2), 2);
  EXPECT_EQ(stream->streamStatus(), platform::StreamStatus::Open);
  // The empty buffer in the middle must be stepped over. If it ended the read, this would return
  // 0, which a caller takes for the end, and "c" would be lost.
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 'c');
  EXPECT_EQ(stream->streamStatus(), platform::StreamStatus::AtEnd);
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
}

TEST(MIMEDocumentTest, BoundaryAvoidsEveryPartAndIsChosenAgainAfterChanges) {
  auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
  EXPECT_EQ(doc->boundary(), "END_OF_PART");
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{}, Bytes::fromString("text with END_OF_PART inside"));
  // No seed is set yet, so the suffix is random and only its form can be checked: eight lower-case
  // hex digits.
  EXPECT_TRUE(std::regex_match(doc->boundary(), std::regex("END_OF_PART_[0-9a-f]{8}"))) << doc->boundary();

  // Seeding also forgets the boundary chosen above; otherwise the next call would return the
  // stored one. The counter then runs on across later choices: 1 is used here, and adding a part
  // drops the boundary but not the counter, so the next draw is 2.
  doc->seedRandomWith(1);
  EXPECT_EQ(doc->boundary(), "END_OF_PART_00000001");
  // A header value colliding counts as well.
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"X-Id", "END_OF_PART_00000002"}}, Bytes::fromString(""));
  EXPECT_EQ(doc->boundary(), "END_OF_PART_00000003");  // 2 was drawn and collided

  doc->setBoundary("chosen");
  EXPECT_EQ(doc->boundary(), "chosen");
  // A boundary set by hand is used for the body too, without a new choice being made.
  EXPECT_NE(bodyOf(*doc).find("\r\n--chosen--\r\n"), std::string::npos);
}

TEST(MIMEDocumentTest, BoundaryFallsBackAfterTenCollisions) {
  // The body holds the plain name and the nine suffixed ones from 0x41 to 0x49, ten candidates in
  // all. The seed must stay equal to the first of these suffixes, or the draws would miss the
  // prepared collisions.
  std::string body = "END_OF_PART";
  for (int i = 1; i <= 9; ++i) body += platform::stringWithFormat(" END_OF_PART_%08x", 0x40 + i);
  auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
  doc->addPartWithHeaders(std::nullopt, Bytes::fromString(body));
  doc->seedRandomWith(0x41);
  // 0x41..0x49 collide, 0x4a is drawn and dropped, the final form takes 0x4b and 0x4c.
  EXPECT_EQ(doc->boundary(), "0000004b_vossmer_0000004c");
}

// A partial match counts only when the haystack ends inside it. In "abxabc" the "ab" at 0 is
// broken by "x", so the answer is the whole match at 3; in "xxab" the end cuts it off, giving 2
// bytes at offset 2. For "aab" in "aaab" the try at 0 fails on its third byte and the search must
// resume at 1, not after the bytes already compared.
TEST(MIMEDocumentTest, ByteFinder) {
  struct Case {
    std::string needle, haystack;
    std::size_t matched, offset;
  } cases[] = {
      {"abc", "xxab", 2, 2},   {"abc", "xxabc", 3, 2}, {"abc", "xyz", 0, 0},     {"abc", "", 0, 0},
      {"abc", "abxabc", 3, 3}, {"abc", "abcab", 3, 0},  {"abc", "ab", 2, 0},     {"aab", "aaab", 3, 1},
      {"abc", "a", 1, 0},      {"a", "ba", 1, 1},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a miss passes only if the function itself writes
    // 0.
    std::size_t offset = 99;
    EXPECT_EQ(QVTx_PLWMIMEDocument::findBytesWithNeedle(
                  reinterpret_cast<const std::uint8_t*>(c.needle.data()), c.needle.size(),
                  reinterpret_cast<const std::uint8_t*>(c.haystack.data()), c.haystack.size(), &offset),
              c.matched)
        << c.needle << " in " << c.haystack;
    EXPECT_EQ(offset, c.offset) << c.needle << " in " << c.haystack;
  }
}

TEST(MIMEDocumentTest, SearchFindsTargetsAcrossRegions) {
  struct Case {
    std::vector<std::string> pieces;
    std::string target;
    // Offsets count from the start of all pieces together, blocks name the piece in which a match
    // begins. In the first case the pieces are 9 and 17 bytes long, so the second match lies at 9
    // + 4 + 2 = 15, in block 1, while the first begins at 2 in block 0 and ends in block 1.
    std::vector<std::size_t> offsets, blocks;
  } cases[] = {
      {{"xxEND_OF_", "PARTyyEND_OF_PART"}, "END_OF_PART", {2, 15}, {0, 1}},
      {{"xE", "ND", "_OF_P", "ARTz"}, "END_OF_PART", {1}, {0}},
      // A piece that breaks off is dropped and the region searched again.
      {{"abEND_", "ENDzEND_OF_PART"}, "END_OF_PART", {10}, {1}},
      // Occurrences do not overlap, within a region or across two.
      {{"aaaa"}, "aa", {0, 2}, {0, 0}},
      {{"a", "aaa"}, "aa", {0, 2}, {0, 1}},
      // A false start whose bytes are partly the real start.
      {{"a", "a", "ab"}, "aab", {1}, {1}},
      {{"nothing here"}, "END", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> offsets, blocks;
    QVTx_PLWMIMEDocument::searchData(regions(c.pieces), reinterpret_cast<const std::uint8_t*>(c.target.data()),
                                     c.target.size(), &offsets, &blocks);
    EXPECT_EQ(offsets, c.offsets) << c.pieces[0];
    EXPECT_EQ(blocks, c.blocks) << c.pieces[0];
  }
}

// The third body contains the default boundary, so the document picks a random suffix; the
// boundary has to be taken from the call that generated the body.
TEST(MIMEDocumentTest, ParsesItsOwnBodiesBack) {
  auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"Content-Type", "text/plain"}, {"X-Empty", ""}},
                          Bytes::fromString("first\r\n\r\nwith blank line"));
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{}, Bytes::fromString("no headers"));
  doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"a", "1"}}, Bytes::fromString("END_OF_PART in the body"));
  std::string boundary;
  std::vector<Bytes> array;
  doc->generateDataArray(&array, nullptr, &boundary);
  // Cut the body into small regions so that boundaries straddle them.
  const std::string whole = DispatchData(array).contiguous().toString();
  DispatchData sliced;
  // With 5-byte slices the boundary, at least 11 bytes long, covers three regions or more wherever
  // it falls.
  for (std::size_t i = 0; i < whole.size(); i += 5) sliced.append(Bytes::fromString(whole.substr(i, 5)));

  for (const DispatchData& data : {DispatchData(array), sliced}) {
    auto parts = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary(boundary, data);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_TRUE((*parts)[0]->isEqual(QVTx_PLWMIMEDocumentPart::partWithHeaders(
        QVTx_PLWMIMEHeaders{{"Content-Type", "text/plain"}, {"X-Empty", ""}},
        Bytes::fromString("first\r\n\r\nwith blank line")).get()));
    // An empty dictionary is written as a bare empty line and comes back as no dictionary, so this
    // part is not equal to the one that went in and is checked field by field.
    EXPECT_EQ((*parts)[1]->headers(), std::nullopt);
    EXPECT_EQ((*parts)[1]->body(), Bytes::fromString("no headers"));
    EXPECT_EQ((*parts)[2]->headers(), (QVTx_PLWMIMEHeaders{{"a", "1"}}));
    EXPECT_EQ((*parts)[2]->body(), Bytes::fromString("END_OF_PART in the body"));
  }
}

// Parts lie between neighbouring boundaries, so n boundaries give at most n - 1 parts; the last
// case has three and yields two.
TEST(MIMEDocumentTest, ParsingOddBodies) {
  struct Case {
    std::string body;
    std::optional<std::size_t> parts;
  } cases[] = {
      {"", std::nullopt},
      {"\r\n--B--\r\n", std::nullopt},  // one boundary only
      {"--B--B--B", std::nullopt},      // boundaries too close for any part
      {"--BB", std::nullopt},
      {"--B\r\nx\r\n--B--", std::nullopt},  // a part shorter than two bytes
      {"--B\r\nno separator\r\n--B--", 1},
      {"--B\r\n\r\nbody\r\n--B\r\n\r\nmore\r\n--B--", 2},
  };
  for (const Case& c : cases) {
    auto parts = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary("B", Bytes::fromString(c.body));
    // Compares optionals, so an empty list in place of nullopt would fail: it would give 0, which
    // is not equal to nullopt.
    EXPECT_EQ(parts ? std::optional<std::size_t>(parts->size()) : std::nullopt, c.parts) << c.body;
  }
  auto parts = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary("B", Bytes::fromString("--B\r\nno separator\r\n--B--"));
  ASSERT_TRUE(parts);
  // Without an empty line there is no telling headers from body. The part is still counted, but
  // both of its fields are nullopt.
  EXPECT_EQ((*parts)[0]->headers(), std::nullopt);
  EXPECT_EQ((*parts)[0]->body(), std::nullopt);
}

// Blanks before a name and after the colon are dropped, while a blank before the colon stays in
// the name. A repeated name keeps its last value. Text without any colon gives an empty
// dictionary; nullopt is kept for bytes that are not UTF-8, such as 0xff, which never occurs in
// it.
TEST(MIMEDocumentTest, HeaderParsing) {
  struct Case {
    std::string text;
    std::optional<QVTx_PLWMIMEHeaders> headers;
  } cases[] = {
      {"A: 1\r\nB: 2", QVTx_PLWMIMEHeaders{{"A", "1"}, {"B", "2"}}},
      {"\r\n  Lead:   spaced value\r\n\r\n", QVTx_PLWMIMEHeaders{{"Lead", "spaced value"}}},
      {"Name : v", QVTx_PLWMIMEHeaders{{"Name ", "v"}}},
      {"A: first\r\nA: second", QVTx_PLWMIMEHeaders{{"A", "second"}}},
      {"Empty:\r\nNext: v", QVTx_PLWMIMEHeaders{{"Empty", ""}, {"Next", "v"}}},
      {"no colon at all", QVTx_PLWMIMEHeaders{}},
      {"", QVTx_PLWMIMEHeaders{}},
      {"Caf\xc3\xa9: ol\xc3\xa9", QVTx_PLWMIMEHeaders{{"Caf\xc3\xa9", "ol\xc3\xa9"}}},
      {"Bad: \xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QVTx_PLWMIMEDocument::headersWithData(Bytes::fromString(c.text)), c.headers) << c.text;
  }
}

TEST(MIMEDocumentTest, PartsCompareByValue) {
  auto make = [](std::optional<QVTx_PLWMIMEHeaders> headers, std::optional<std::string> body) {
    return QVTx_PLWMIMEDocumentPart::partWithHeaders(
        std::move(headers), body ? std::optional<Bytes>(Bytes::fromString(*body)) : std::nullopt);
  };
  auto part = make(QVTx_PLWMIMEHeaders{{"A", "1"}}, "body");
  EXPECT_TRUE(part->isEqual(make(QVTx_PLWMIMEHeaders{{"A", "1"}}, "body").get()));
  // Parts that compare equal must hash alike, or hashed containers would treat them as different.
  EXPECT_EQ(part->hash(), make(QVTx_PLWMIMEHeaders{{"A", "1"}}, "body")->hash());
  EXPECT_FALSE(part->isEqual(make(QVTx_PLWMIMEHeaders{{"A", "2"}}, "body").get()));
  EXPECT_FALSE(part->isEqual(make(QVTx_PLWMIMEHeaders{{"A", "1"}}, "other").get()));
  // No dictionary and an empty one encode to the same bytes, yet the parts differ, because
  // equality looks at the fields and not at the encoding.
  EXPECT_FALSE(make(std::nullopt, "b")->isEqual(make(QVTx_PLWMIMEHeaders{}, "b").get()));
  EXPECT_TRUE(make(std::nullopt, std::nullopt)->isEqual(make(std::nullopt, std::nullopt).get()));
  EXPECT_FALSE(part->isEqual(QVTx_PLWMIMEDocument::MIMEDocument().get()));

  // Header block of 8 bytes ("A: 1", its line end and the empty line) plus 4 bytes of body, 12 in
  // all.
  EXPECT_EQ(part->length(), std::string("A: 1\r\n\r\nbody").size());
  EXPECT_TRUE(part->containsBytes(reinterpret_cast<const std::uint8_t*>("A: 1"), 4));
  EXPECT_TRUE(part->containsBytes(reinterpret_cast<const std::uint8_t*>("od"), 2));
  EXPECT_FALSE(part->containsBytes(reinterpret_cast<const std::uint8_t*>("1\r\n\r\nb"), 6));  // not across the two

  EXPECT_TRUE(std::regex_match(part->description(),
                               std::regex("QVTx_PLWMIMEDocumentPart 0x[0-9a-f]+ \\(headers 1 keys, body 4 bytes\\)")));
  auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
  doc->addPartWithHeaders(std::nullopt, std::nullopt);
  EXPECT_TRUE(std::regex_match(doc->description(), std::regex("QVTx_PLWMIMEDocument 0x[0-9a-f]+ \\(1 parts\\)")));
}

// --- Python's email package as the reference -----------------------------

std::string netstrings(const std::vector<std::string>& items) {
  // Writes each item as its decimal length, a colon and the raw bytes, without the comma that
  // usual netstrings end with: {"ab", ""} becomes "2:ab0:". Since the length comes first, items
  // may hold colons, NULs or line ends.
  std::string out;
  for (const std::string& item : items) out += std::to_string(item.size()) + ":" + item;
  return out;
}

// Reverses netstrings(). For "2:ab0:" the first colon is at 1, the item is "ab" and pos moves to
// 4; the next colon is at 5, the item is empty and pos reaches 6, the end. A tail without a colon
// is dropped, and a length that is not a number makes stoul throw.
std::vector<std::string> readNetstrings(const std::string& data) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t colon = data.find(':', pos);
    if (colon == std::string::npos) break;
    const std::size_t length = std::stoul(data.substr(pos, colon - pos));
    items.push_back(data.substr(colon + 1, length));
    pos = colon + 1 + length;
  }
  return items;
}

// Common form for comparing both sides. The headers sit in a sorted map, so their order on the
// wire plays no part in equality.
struct ParsedPart {
  QVTx_PLWMIMEHeaders headers;
  std::string body;
  bool operator==(const ParsedPart&) const = default;
};

// Expects the part count, then for each part a header count, the name and value pairs, and the
// body. For {"1", "1", "A", "x", "hi"}, pos starts at 1, reads one header at 2 and 3, and takes
// the body at 4. A list that is too short makes at() throw.
std::vector<ParsedPart> readOracleParts(const std::string& out) {
  std::vector<std::string> items = readNetstrings(out);
  std::vector<ParsedPart> parts;
  std::size_t pos = 1;
  for (std::size_t i = 0, n = std::stoul(items.at(0)); i < n; ++i) {
    ParsedPart part;
    // The count is read once, which moves pos to the first name; after the last pair pos stands on
    // the body.
    for (std::size_t h = 0, count = std::stoul(items.at(pos++)); h < count; ++h, pos += 2) {
      part.headers[items.at(pos)] = items.at(pos + 1);
    }
    part.body = items.at(pos++);
    parts.push_back(part);
  }
  return parts;
}

std::vector<ParsedPart> ours(const std::vector<Ref<QVTx_PLWMIMEDocumentPart>>& parts) {
  std::vector<ParsedPart> out;
  for (const auto& part : parts) {
    // The oracle's format cannot express a missing dictionary or body, so both are folded into
    // empty ones before comparing.
    out.push_back({part->headers().value_or(QVTx_PLWMIMEHeaders{}), part->body() ? part->body()->toString() : ""});
  }
  return out;
}

// The blank after \x80 ends the escape; without it the E of the following word would be read as
// another hex digit.
constexpr char kBinaryText[] = "\x00\x01\xff\xfe\x80 END_OF_PART \r\n\r\n--END_OF_PART\r\n";
// The text begins with a NUL, so building the string from the pointer alone would give an empty
// one. The explicit size keeps all bytes but the literal's own terminator.
const std::string kBinary(kBinaryText, sizeof kBinaryText - 1);

// Documents without parts are left out: a multipart body needs at least one
// part, and Python reads the lone closing boundary as a defect.
const std::vector<std::vector<ParsedPart>> kDocuments = {
    {{{{"Content-Type", "text/plain"}}, "hi"}},
    {{{{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Disposition", "form-data; name=\"a\""}}, "caf\xc3\xa9"},
     {{{"Content-Type", "application/octet-stream"}}, kBinary},
     {{{"X-Last", "1"}}, ""}},
};

TEST(MIMEDocumentOracleTest, PythonReadsOurBodies) {
  testing_support::CodecOracle oracle("mime_oracle.py");
  std::vector<std::size_t> requests;
  for (const auto& parts : kDocuments) {
    auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
    for (const ParsedPart& part : parts) doc->addPartWithHeaders(part.headers, Bytes::fromString(part.body));
    std::string boundary;
    const std::string body = bodyOf(*doc, nullptr, &boundary);
    // The boundary travels as an item of its own, because the body comes without the Content-Type
    // header that would name it.
    requests.push_back(oracle.add("parse", netstrings({boundary, body})));
  }
  ASSERT_TRUE(oracle.run());
  for (std::size_t i = 0; i < kDocuments.size(); ++i) {
    ASSERT_FALSE(oracle.failed(requests[i])) << "document " << i;
    EXPECT_EQ(readOracleParts(oracle.output(requests[i])), kDocuments[i]) << "document " << i;
  }
}

TEST(MIMEDocumentOracleTest, WeReadPythonsBodies) {
  testing_support::CodecOracle oracle("mime_oracle.py");
  const std::string boundary = "===============1234567890==";
  std::vector<std::size_t> generated;
  for (const auto& parts : kDocuments) {
    // Same layout as readOracleParts reads, with the boundary in front: part count, then header
    // count, pairs and body for each part.
    std::vector<std::string> items{boundary, std::to_string(parts.size())};
    for (const ParsedPart& part : parts) {
      items.push_back(std::to_string(part.headers.size()));
      for (const auto& [name, value] : part.headers) items.insert(items.end(), {name, value});
      // Python rewrites bare line ends in text; the binary case keeps CR LF pairs.
      items.push_back(part.body);
    }
    generated.push_back(oracle.add("generate", netstrings(items)));
  }
  ASSERT_TRUE(oracle.run());
  // Python's own reading of what it wrote is the expectation.
  testing_support::CodecOracle reread("mime_oracle.py");
  std::vector<std::string> bodies;
  for (std::size_t index : generated) {
    ASSERT_FALSE(oracle.failed(index));
    bodies.push_back(oracle.output(index));
    // Only the copy for Python gets a line break in front. Our parser is given the body as
    // generated, where the first delimiter may stand at the very start.
    reread.add("parse", netstrings({boundary, "\r\n" + bodies.back()}));
  }
  ASSERT_TRUE(reread.run());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Here i itself is the request index, which holds only while one request is added per body, in
    // order, and add() numbers them from 0.
    ASSERT_FALSE(reread.failed(i));
    const std::string& body = bodies[i];
    DispatchData data;
    // The boundary is longer than 13 bytes, so no occurrence fits into a single region.
    for (std::size_t at = 0; at < body.size(); at += 13) data.append(Bytes::fromString(body.substr(at, 13)));
    auto parts = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary(boundary, data);
    ASSERT_TRUE(parts) << body;
    EXPECT_EQ(ours(*parts), readOracleParts(reread.output(i))) << body;
  }
}

}  // namespace
