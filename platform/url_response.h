#pragma once

// platform::URLResponse and HTTPURLResponse: what a task received, and
// CachedURLResponse, a response with its body as offered to a cache.
//
// An HTTP response keeps its header fields (case-insensitive look-up;
// repeated fields folded with ", ") and also the raw header lines as they
// arrived, which is where repeated Set-Cookie fields are read from. Tests make
// responses directly with HTTPURLResponse::responseWithURL.
//
// Threading: immutable once made; share freely.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/http_header_fields.h"
#include "platform/ref.h"
#include "platform/url.h"

namespace platform {

// The unknown-length value of expected lengths and transfer sizes.
inline constexpr std::int64_t kURLResponseUnknownLength = -1;

class URLResponse : public Object {
  PLATFORM_OBJECT(URLResponse, Object)

 public:
  static Ref<URLResponse> responseWithURL(Ref<platform::URL> url, std::string mimeType, std::int64_t expectedLength,
                                          std::optional<std::string> textEncodingName);

  const Ref<platform::URL>& URL() const { return url_; }
  // Lower-case type without parameters, e.g. "text/html"; empty when unknown.
  const std::string& MIMEType() const { return mimeType_; }
  std::int64_t expectedContentLength() const { return expectedLength_; }
  const std::optional<std::string>& textEncodingName() const { return encoding_; }

  std::string description() const override;

 protected:
  URLResponse() = default;
  Ref<platform::URL> url_;
  std::string mimeType_;
  std::int64_t expectedLength_ = kURLResponseUnknownLength;
  std::optional<std::string> encoding_;
};

class HTTPURLResponse : public URLResponse {
  PLATFORM_OBJECT(HTTPURLResponse, URLResponse)

 public:
  // MIME type, encoding and expected length come from the header fields.
  static Ref<HTTPURLResponse> responseWithURL(Ref<platform::URL> url, int statusCode, std::string httpVersion,
                                              HTTPHeaderFields headerFields);
  // As received: the status line's numbers and the raw header lines (each
  // "Name: value" without the line end), in arrival order.
  static Ref<HTTPURLResponse> responseWithRawHeaders(Ref<platform::URL> url, int statusCode, std::string httpVersion,
                                                     std::vector<std::string> rawHeaderLines);

  int statusCode() const { return status_; }
  const std::string& HTTPVersion() const { return version_; }
  const HTTPHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  const std::vector<std::string>& rawHeaderLines() const { return rawLines_; }
  // Every value of the named field, one per raw line (for Set-Cookie).
  std::vector<std::string> valuesForHTTPHeaderField(std::string_view name) const;

  static std::string localizedStringForStatusCode(int statusCode);

  std::string description() const override;

 private:
  HTTPURLResponse() = default;
  void deriveFromHeaders();

  int status_ = 0;
  std::string version_;
  HTTPHeaderFields headers_;
  std::vector<std::string> rawLines_;
};

class CachedURLResponse : public Object {
  PLATFORM_OBJECT(CachedURLResponse, Object)

 public:
  static Ref<CachedURLResponse> cachedResponseWithResponse(Ref<URLResponse> response, Bytes data);
  const Ref<URLResponse>& response() const { return response_; }
  const Bytes& data() const { return data_; }

 private:
  CachedURLResponse() = default;
  Ref<URLResponse> response_;
  Bytes data_;
};

}  // namespace platform
