/*
 * Builds multipart MIME documents and takes them apart again. Parts are collected first;
 * generating output then settles on a boundary that does not occur in them and lists the
 * delimiters, header blocks and bodies as separate buffers, which become an array, a stream or
 * dispatch data. Parsing goes the other way: it searches the possibly scattered data for the
 * boundary, cuts out what lies between two hits and splits each piece into headers and body. The
 * chosen boundary is cached until a part is added or the random source is reseeded.
 */
#include "transport/mime_document.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "base/device_facts.h"
#include "platform/class_info.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "platform/value.h"

PLATFORM_DEFINE_CLASS(QVTx_PLWMIMEDocumentPart, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_PLWMIMEDocument, platform::Object)

namespace {

constexpr const char* kBaseBoundary = "END_OF_PART";
// Counts the plain base boundary as well, so at most nine candidates with a random suffix follow
// it.
constexpr int kBoundaryCandidates = 10;

// Folds ASCII letters alone, so the header order does not depend on the locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return asciiLower(x) < asciiLower(y); });
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isLineBreak(char c) { return c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::size_t combineHash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t headersHash(const std::optional<QVTx_PLWMIMEHeaders>& headers) {
  // Absent and empty headers both hash to 0, which is allowed to collide because isEqual still
  // tells them apart.
  if (!headers) return 0;
  std::size_t h = headers->size();
  for (const auto& [name, value] : *headers) {
    h = combineHash(h, std::hash<std::string>()(name));
    h = combineHash(h, std::hash<std::string>()(value));
  }
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parts

platform::Ref<QVTx_PLWMIMEDocumentPart> QVTx_PLWMIMEDocumentPart::partWithHeaders(
    std::optional<QVTx_PLWMIMEHeaders> headers, std::optional<platform::Bytes> body) {
  return platform::Ref<QVTx_PLWMIMEDocumentPart>(new QVTx_PLWMIMEDocumentPart(std::move(headers), std::move(body)));
}

platform::Bytes QVTx_PLWMIMEDocumentPart::dataWithHeaders(const std::optional<QVTx_PLWMIMEHeaders>& headers) {
  std::string block;
  if (headers) {
    // Sorts pointers, so the strings are not copied. The order ignores case, which makes the
    // output predictable: {"b": "2", "A": "1"} becomes "A: 1", then "b: 2", then the blank line.
    // Names that differ only in case keep the container's order.
    std::vector<const std::pair<const std::string, std::string>*> entries;
    for (const auto& entry : *headers) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return caseInsensitiveLess(a->first, b->first); });
    for (const auto* entry : entries) block += entry->first + ": " + entry->second + "\r\n";
  }
  // The blank line is written even without headers. The block is then a lone CRLF, by which
  // MIMEPartsWithBoundary recognizes a part that has none.
  block += "\r\n";
  return platform::Bytes::fromString(block);
}

platform::Bytes QVTx_PLWMIMEDocumentPart::headerData() const {
  // Built on first use and kept, since the boundary check, length() and the output all ask for it.
  // call_once lets simultaneous first callers share a single build.
  std::call_once(headerDataOnce_, [this] { headerData_ = dataWithHeaders(headers_); });
  return headerData_;
}

std::size_t QVTx_PLWMIMEDocumentPart::length() const {
  return headerData().size() + (body_ ? body_->size() : 0);
}

bool QVTx_PLWMIMEDocumentPart::containsBytes(const std::uint8_t* bytes, std::size_t length) const {
  if (length == 0) return false;
  const std::string_view needle(reinterpret_cast<const char*>(bytes), length);
  // Headers and body are searched separately. The header block ends in CRLF, so a text without
  // line breaks, such as a generated boundary, cannot lie across the two.
  if (headerData().view().find(needle) != std::string_view::npos) return true;
  return body_ && body_->view().find(needle) != std::string_view::npos;
}

bool QVTx_PLWMIMEDocumentPart::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  const auto* part = dynamic_cast<const QVTx_PLWMIMEDocumentPart*>(other);
  // Compares optionals, so a missing body is not equal to an empty one; the same goes for headers.
  return part && part->body_ == body_ && part->headers_ == headers_;
}

// Draws on the same two fields that isEqual compares. A field added to one has to be added to the
// other, or equal parts could hash differently.
std::size_t QVTx_PLWMIMEDocumentPart::hash() const { return (body_ ? body_->hash() : 0) | headersHash(headers_); }

std::string QVTx_PLWMIMEDocumentPart::description() const {
  return platform::stringWithFormat("%s %p (headers %zu keys, body %zu bytes)", className().c_str(),
                                    static_cast<const void*>(this), headers_ ? headers_->size() : 0,
                                    body_ ? body_->size() : 0);
}

// ---------------------------------------------------------------------------
// Building a document

platform::Ref<QVTx_PLWMIMEDocument> QVTx_PLWMIMEDocument::MIMEDocument() {
  return platform::Ref<QVTx_PLWMIMEDocument>(new QVTx_PLWMIMEDocument());
}

void QVTx_PLWMIMEDocument::addPartWithHeaders(std::optional<QVTx_PLWMIMEHeaders> headers,
                                              std::optional<platform::Bytes> body) {
  parts_.push_back(QVTx_PLWMIMEDocumentPart::partWithHeaders(std::move(headers), std::move(body)));
  // The new part may contain the boundary chosen so far, so the next use picks again. This also
  // discards one given through setBoundary, which therefore has to be called after the last part
  // is added.
  boundary_.reset();
}

// Taken as given, without comparing it with the parts.
void QVTx_PLWMIMEDocument::setBoundary(std::string boundary) { boundary_ = std::move(boundary); }

void QVTx_PLWMIMEDocument::seedRandomWith(std::uint32_t seed) {
  randomSeed_ = seed;
  boundary_.reset();
}

std::uint32_t QVTx_PLWMIMEDocument::randomValue() {
  // A nonzero seed makes the values a plain count, so that boundaries can be predicted: seed 5
  // gives 5, 6, 7. Zero stands for unseeded and draws from the system.
  if (randomSeed_ != 0) return randomSeed_++;
  std::uint32_t value = 0;
  // A failed or short getrandom() falls back to the standard library's device.
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = std::random_device()();
  return value;
}

// Tries the base boundary, then suffixed ones, until none of the parts contains the candidate.
// With seed 1 the second candidate is END_OF_PART_00000001 and the tenth ends in 00000009. If that
// collides too, 10 is dropped, and 11 and 12 give 0000000b_vossmer_0000000c. The result is cached,
// so repeated output of an unchanged document uses the same boundary.
std::string QVTx_PLWMIMEDocument::boundary() {
  if (boundary_) return *boundary_;
  std::string candidate = kBaseBoundary;
  for (int tried = 1;; ++tried) {
    const bool collides = std::any_of(parts_.begin(), parts_.end(), [&](const auto& part) {
      return part->containsBytes(reinterpret_cast<const std::uint8_t*>(candidate.data()), candidate.size());
    });
    if (!collides) break;
    if (tried == kBoundaryCandidates) {
      // Every candidate collided: one more value is drawn and dropped, and the
      // final form is taken unchecked (two random words make a clash unlikely).
      randomValue();
      const std::uint32_t first = randomValue();
      const std::uint32_t second = randomValue();
      candidate = platform::stringWithFormat("%08x_vossmer_%08x", first, second);
      break;
    }
    candidate = platform::stringWithFormat("%s_%08x", kBaseBoundary, randomValue());
  }
  boundary_ = candidate;
  return candidate;
}

void QVTx_PLWMIMEDocument::generateDataArray(std::vector<platform::Bytes>* dataArray, std::uint64_t* outLength,
                                             std::string* outBoundary) {
  // Settled before anything is written, because each delimiter and the returned boundary must
  // agree.
  const std::string chosen = boundary();
  std::vector<platform::Bytes> buffers;
  std::uint64_t length = 0;
  auto add = [&](platform::Bytes bytes) {
    length += bytes.size();
    buffers.push_back(std::move(bytes));
  };
  // The delimiter carries its own leading CRLF, which the parser does not count as part of the
  // preceding body. For one part without headers and with the body "abc", the base boundary gives
  // 17 + 2 + 3 bytes plus 19 for the closing delimiter, 41 in all.
  for (const auto& part : parts_) {
    add(platform::Bytes::fromString("\r\n--" + chosen + "\r\n"));
    add(part->headerData());
    if (part->body()) add(*part->body());
  }
  add(platform::Bytes::fromString("\r\n--" + chosen + "--\r\n"));
  // Appends, so buffers already in the caller's array stay in front; the reported length covers
  // this document alone.
  if (dataArray) dataArray->insert(dataArray->end(), buffers.begin(), buffers.end());
  if (outLength) *outLength = length;
  if (outBoundary) *outBoundary = chosen;
}

void QVTx_PLWMIMEDocument::generateInputStream(platform::Ref<platform::InputStream>* outStream,
                                               std::uint64_t* outLength, std::string* outBoundary) {
  std::vector<platform::Bytes> buffers;
  // Length and boundary are filled in even when no stream is wanted or none can be made.
  generateDataArray(outStream ? &buffers : nullptr, outLength, outBoundary);
  if (!outStream) return;
  *outStream = nullptr;
  const platform::ClassInfo* streamClass = QVT_NSClassFromString("PLWGatherInputStream");
  // The stream class is looked up at run time, so this code does not link against it. If it is not
  // registered, the caller gets a null stream and has to check for that.
  if (!streamClass || !streamClass->respondsToClassMethod("streamWithArray:")) return;
  platform::Value::Array array(buffers.begin(), buffers.end());
  *outStream = streamClass->callClassMethod("streamWithArray:", {platform::Value(std::move(array))})
                   .objectAs<platform::InputStream>();
}

void QVTx_PLWMIMEDocument::generateDispatchData(platform::DispatchData* outData, std::uint64_t* outLength,
                                                std::string* outBoundary) {
  std::vector<platform::Bytes> buffers;
  // The buffers are handed on as a list without being joined; with a null outData the call still
  // reports length and boundary.
  generateDataArray(outData ? &buffers : nullptr, outLength, outBoundary);
  if (outData) *outData = platform::DispatchData(std::move(buffers));
}

std::string QVTx_PLWMIMEDocument::description() const {
  return platform::stringWithFormat("%s %p (%zu parts)", className().c_str(), static_cast<const void*>(this),
                                    parts_.size());
}

// ---------------------------------------------------------------------------
// Searching and parsing

std::size_t QVTx_PLWMIMEDocument::findBytesWithNeedle(const std::uint8_t* needle, std::size_t needleLength,
                                                      const std::uint8_t* haystack, std::size_t haystackLength,
                                                      std::size_t* foundOffset) {
  if (foundOffset) *foundOffset = 0;
  if (needleLength == 0 || haystackLength == 0) return 0;
  for (std::size_t i = 0; i < haystackLength; ++i) {
    const void* hit = std::memchr(haystack + i, needle[0], haystackLength - i);
    if (!hit) break;
    i = static_cast<const std::uint8_t*>(hit) - haystack;
    // Near the end of the haystack the needle is cut to what is left, so a partial match there
    // counts as well. Searching "abcEN" for "END" returns 2 with offset 3; a caller must compare
    // the result with the needle's length to know whether the match is complete.
    const std::size_t compared = std::min(needleLength, haystackLength - i);
    if (std::memcmp(haystack + i, needle, compared) == 0) {
      if (foundOffset) *foundOffset = i;
      return compared;
    }
  }
  return 0;
}

void QVTx_PLWMIMEDocument::searchData(const platform::DispatchData& data, const std::uint8_t* targetBytes,
                                      std::size_t targetLength, std::vector<std::size_t>* foundOffsets,
                                      std::vector<std::size_t>* foundBlockNumbers) {
  if (targetLength == 0) return;
  const std::vector<platform::Bytes>& regions = data.regions();
  // Whether the target lies at `offset` of region `block`, reading on into
  // the following regions as far as it needs.
  auto matchesAt = [&](std::size_t block, std::size_t offset) {
    std::size_t compared = 0;
    // Compares region by region. Only the first one is entered at an offset; the rest start at 0.
    // Running out of regions before the whole target is compared means no match.
    while (compared < targetLength && block < regions.size()) {
      const platform::Bytes& region = regions[block];
      const std::size_t take = std::min(targetLength - compared, region.size() - offset);
      if (std::memcmp(region.data() + offset, targetBytes + compared, take) != 0) return false;
      compared += take;
      ++block;
      offset = 0;
    }
    return compared == targetLength;
  };
  // regionStart is the position of the current region within the whole data, so regionStart +
  // offset is the absolute position. The three variables have to move together.
  std::size_t regionStart = 0;
  std::size_t block = 0;
  std::size_t offset = 0;
  while (block < regions.size()) {
    const platform::Bytes& region = regions[block];
    const void* hit = std::memchr(region.data() + offset, targetBytes[0], region.size() - offset);
    if (!hit) {
      regionStart += region.size();
      ++block;
      offset = 0;
      continue;
    }
    offset = static_cast<const std::uint8_t*>(hit) - region.data();
    if (!matchesAt(block, offset)) {
      ++offset;
    } else {
      // A hit belongs to the region it starts in. For "abEN" and "Dcd" with the target "END",
      // offset 2 and block 0 are recorded.
      if (foundOffsets) foundOffsets->push_back(regionStart + offset);
      if (foundBlockNumbers) foundBlockNumbers->push_back(block);
      // Occurrences do not overlap: go on after this one, wherever it ends.
      offset += targetLength;
    }
    // Turns an offset beyond the region into one inside a later region. In the same example the
    // offset becomes 2 + 3 = 5, which is offset 1 of block 1. Empty regions are stepped over too.
    while (block < regions.size() && offset >= regions[block].size()) {
      offset -= regions[block].size();
      regionStart += regions[block].size();
      ++block;
    }
  }
}

std::optional<QVTx_PLWMIMEHeaders> QVTx_PLWMIMEDocument::headersWithData(const platform::Bytes& data) {
  const std::string_view text = data.view();
  // Invalid UTF-8 rejects the whole header block. MIMEPartsWithBoundary still keeps such a part,
  // with its body and no headers.
  if (!platform::isValidUTF8(text)) return std::nullopt;
  QVTx_PLWMIMEHeaders headers;
  std::size_t pos = 0;
  const std::size_t end = text.size();
  while (true) {
    while (pos < end && (isSpace(text[pos]) || isLineBreak(text[pos]))) ++pos;
    const std::size_t nameStart = pos;
    while (pos < end && text[pos] != ':') ++pos;
    // Stops at the end of the text, at a last line without a colon, or where a name would be
    // empty. What was parsed up to then is returned.
    if (pos == nameStart || pos == end) break;
    std::string name(text.substr(nameStart, pos - nameStart));
    ++pos;  // the colon
    // The value ends at its line: an empty value does not take the next line.
    while (pos < end && isSpace(text[pos])) ++pos;
    const std::size_t valueStart = pos;
    while (pos < end && !isLineBreak(text[pos])) ++pos;
    // A repeated name overwrites the earlier value. "A: b", "C:" and "D: e" on separate lines give
    // b, an empty string and e.
    headers[std::move(name)] = std::string(text.substr(valueStart, pos - valueStart));
  }
  return headers;
}

std::optional<std::vector<platform::Ref<QVTx_PLWMIMEDocumentPart>>> QVTx_PLWMIMEDocument::MIMEPartsWithBoundary(
    const std::string& boundary, const platform::DispatchData& data) {
  std::vector<std::size_t> offsets;
  searchData(data, reinterpret_cast<const std::uint8_t*>(boundary.data()), boundary.size(), &offsets);
  // A part lies between two boundaries, so fewer than two hits leave nothing to parse. An empty
  // boundary ends here too, since searchData finds nothing for it.
  if (offsets.size() < 2) return std::nullopt;
  static const std::string_view kSeparator = "\r\n\r\n";
  std::vector<platform::Ref<QVTx_PLWMIMEDocumentPart>> parts;
  const std::size_t n = boundary.size();
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    // Skips the boundary and the CRLF after it; the 4 taken off below are the CRLF and two dashes
    // before the next one. In the 41-byte document above the hits are at 4 and 26, so start is 17
    // and length 5, which is the CRLF of the empty header block followed by "abc".
    const std::size_t start = offsets[i] + n + 2;
    // Boundaries too close together leave no room for a part (and would
    // otherwise make the length wrap around).
    if (offsets[i + 1] < start + 4) continue;
    const std::size_t length = offsets[i + 1] - 4 - start;
    if (length < 2) continue;
    const platform::Bytes part = data.subrange(start, length);
    const std::string_view view = part.view();
    // A piece that opens with the blank line has no headers, and all that follows is body.
    if (view.substr(0, 2) == "\r\n") {
      parts.push_back(QVTx_PLWMIMEDocumentPart::partWithHeaders(std::nullopt, part.slice(2)));
      continue;
    }
    const std::size_t split = view.find(kSeparator);
    if (split == std::string_view::npos) {
      // Without a blank line there is no telling headers from body, so the part is kept but left
      // empty.
      parts.push_back(QVTx_PLWMIMEDocumentPart::partWithHeaders(std::nullopt, std::nullopt));
      continue;
    }
    // The blank line belongs to neither side: "A: b", a blank line and "xyz" split at 4, and the
    // body starts at 8.
    parts.push_back(QVTx_PLWMIMEDocumentPart::partWithHeaders(headersWithData(part.slice(0, split)),
                                                              part.slice(split + kSeparator.size())));
  }
  // Boundaries with no usable part between them give the same nullopt as missing boundaries, so a
  // returned list has at least one part.
  if (parts.empty()) return std::nullopt;
  return parts;
}
