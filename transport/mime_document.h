#pragma once

// Multipart MIME bodies: build one from parts, or read one back into parts.
//
// A document collects parts (a header dictionary and body bytes each), picks
// a boundary that occurs in none of them, and hands the body out as a list of
// buffers, an input stream or one discontiguous data value, together with its
// length and the boundary (which the caller puts in its Content-Type header).
//
//   auto doc = QVTx_PLWMIMEDocument::MIMEDocument();
//   doc->addPartWithHeaders(QVTx_PLWMIMEHeaders{{"Content-Type", "text/plain"}}, platform::Bytes::fromString("hi"));
//   platform::Ref<platform::InputStream> body;
//   std::uint64_t length = 0;
//   std::string boundary;
//   doc->generateInputStream(&body, &length, &boundary);
//   // "Content-Type: multipart/related; boundary=" + boundary
//
// Reading back: MIMEPartsWithBoundary(boundary, data) finds the parts of a
// body, searching for the boundary across the regions of the data.
//
// Threading: a document or part is used by one thread at a time; the class
// functions may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dispatch_data.h"
#include "platform/input_stream.h"
#include "platform/object.h"
#include "platform/ref.h"

// Header name to value. A part may have no dictionary at all (nullopt),
// which is not the same as an empty one.
using QVTx_PLWMIMEHeaders = std::map<std::string, std::string>;

class QVTx_PLWMIMEDocumentPart : public platform::Object {
  PLATFORM_OBJECT(QVTx_PLWMIMEDocumentPart, platform::Object)

 public:
  static platform::Ref<QVTx_PLWMIMEDocumentPart> partWithHeaders(std::optional<QVTx_PLWMIMEHeaders> headers,
                                                                 std::optional<platform::Bytes> body);

  // The header block: names sorted without regard to case, each line
  // "name: value\r\n", then an empty line ("\r\n" alone for no headers).
  static platform::Bytes dataWithHeaders(const std::optional<QVTx_PLWMIMEHeaders>& headers);

  const std::optional<QVTx_PLWMIMEHeaders>& headers() const { return headers_; }
  // Made on first use, then reused.
  platform::Bytes headerData() const;
  const std::optional<platform::Bytes>& body() const { return body_; }
  // Header block plus body.
  std::size_t length() const;

  // True when the bytes occur whole in the header block or in the body.
  bool containsBytes(const std::uint8_t* bytes, std::size_t length) const;

  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override;
  std::string description() const override;

 private:
  QVTx_PLWMIMEDocumentPart(std::optional<QVTx_PLWMIMEHeaders> headers, std::optional<platform::Bytes> body)
      : headers_(std::move(headers)), body_(std::move(body)) {}

  const std::optional<QVTx_PLWMIMEHeaders> headers_;
  mutable std::once_flag headerDataOnce_;
  mutable platform::Bytes headerData_;
  const std::optional<platform::Bytes> body_;
};

class QVTx_PLWMIMEDocument : public platform::Object {
  PLATFORM_OBJECT(QVTx_PLWMIMEDocument, platform::Object)

 public:
  static platform::Ref<QVTx_PLWMIMEDocument> MIMEDocument();

  // Appends a part; the boundary is chosen again on next use.
  void addPartWithHeaders(std::optional<QVTx_PLWMIMEHeaders> headers, std::optional<platform::Bytes> body);

  // "END_OF_PART" unless a part contains it; then a suffixed form.
  std::string boundary();
  // Stored as given, not checked against the parts.
  void setBoundary(std::string boundary);
  // A non-zero seed makes the random suffixes seed, seed + 1, ...; 0 goes
  // back to the system's random source. Forgets the boundary.
  void seedRandomWith(std::uint32_t seed);

  // Every out-pointer may be null. The stream is null when no
  // "PLWGatherInputStream" class can be found by name.
  void generateInputStream(platform::Ref<platform::InputStream>* outStream, std::uint64_t* outLength,
                           std::string* outBoundary);
  void generateDispatchData(platform::DispatchData* outData, std::uint64_t* outLength, std::string* outBoundary);
  // Appends the body's buffers, in order, to `dataArray` when given.
  void generateDataArray(std::vector<platform::Bytes>* dataArray, std::uint64_t* outLength, std::string* outBoundary);

  std::string description() const override;

  // The parts between consecutive boundaries, or nullopt when the boundary
  // occurs fewer than twice or no part is left.
  static std::optional<std::vector<platform::Ref<QVTx_PLWMIMEDocumentPart>>> MIMEPartsWithBoundary(
      const std::string& boundary, const platform::DispatchData& data);
  // nullopt when the bytes are not UTF-8.
  static std::optional<QVTx_PLWMIMEHeaders> headersWithData(const platform::Bytes& data);

  // Every non-overlapping occurrence of the target, as offsets from the
  // data's start, and the number of the region each one begins in.
  static void searchData(const platform::DispatchData& data, const std::uint8_t* targetBytes, std::size_t targetLength,
                         std::vector<std::size_t>* foundOffsets, std::vector<std::size_t>* foundBlockNumbers = nullptr);

  // The first position where the needle matches, whole or (at the haystack's
  // end) as a leading piece: answers how many bytes matched and sets the
  // offset; 0 and offset 0 when nothing matches.
  static std::size_t findBytesWithNeedle(const std::uint8_t* needle, std::size_t needleLength,
                                         const std::uint8_t* haystack, std::size_t haystackLength,
                                         std::size_t* foundOffset);

 private:
  QVTx_PLWMIMEDocument() = default;
  std::uint32_t randomValue();

  std::vector<platform::Ref<QVTx_PLWMIMEDocumentPart>> parts_;
  std::optional<std::string> boundary_;
  std::uint32_t randomSeed_ = 0;
};
