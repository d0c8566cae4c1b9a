#pragma once

// platform::URLRequest: what a URL-session task sends.
//
// One mutable class stands for the platform's immutable and mutable request
// classes: copy() gives an independent copy (the callers that keep a request
// copy it before changing it). Header names compare ignoring case and keep
// their order; header text holding CR or LF is refused (see
// HTTPHeaderFields). The body is bytes or a stream, never both: setting one
// clears the other.
//
// Threading: not synchronised; copy before handing a request to another
// thread that may change it.

#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/http_header_fields.h"
#include "platform/input_stream.h"
#include "platform/ref.h"
#include "platform/url.h"

namespace platform {

class URLRequest : public Object {
  PLATFORM_OBJECT(URLRequest, Object)

 public:
  static constexpr double kDefaultTimeoutInterval = 60.0;

  static Ref<URLRequest> requestWithURL(Ref<platform::URL> url);
  Ref<URLRequest> copy() const;

  const Ref<platform::URL>& URL() const { return url_; }
  void setURL(Ref<platform::URL> url) { url_ = std::move(url); }

  // "GET" unless set; an empty method resets it to "GET".
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = method.empty() ? "GET" : std::move(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  // Replaces all fields; fields that HTTPHeaderFields refuses are dropped.
  void setAllHTTPHeaderFields(const HTTPHeaderFields& fields) { headers_ = fields; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  // A nullopt value removes the field. False when the text was refused.
  bool setValue(std::optional<std::string_view> value, std::string_view field) { return headers_.setValue(field, value); }
  bool addValue(std::string_view value, std::string_view field) { return headers_.addValue(field, value); }

  const std::optional<Bytes>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Bytes> body);
  const Ref<InputStream>& HTTPBodyStream() const { return bodyStream_; }
  void setHTTPBodyStream(Ref<InputStream> stream);

  // Seconds without progress before the task fails with "timed out".
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }
  // Kept as a value only: Linux has no cellular interface to refuse.
  bool allowsCellularAccess() const { return cellular_; }
  void setAllowsCellularAccess(bool allowed) { cellular_ = allowed; }
  bool HTTPShouldHandleCookies() const { return handleCookies_; }
  void setHTTPShouldHandleCookies(bool handle) { handleCookies_ = handle; }
  int cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(int policy) { cachePolicy_ = policy; }
  const Ref<platform::URL>& mainDocumentURL() const { return mainDocumentURL_; }
  void setMainDocumentURL(Ref<platform::URL> url) { mainDocumentURL_ = std::move(url); }

  std::string description() const override;
  bool isEqual(const Object* other) const override;

 private:
  URLRequest() = default;

  Ref<platform::URL> url_;
  std::string method_ = "GET";
  HTTPHeaderFields headers_;
  std::optional<Bytes> body_;
  Ref<InputStream> bodyStream_;
  double timeout_ = kDefaultTimeoutInterval;
  bool cellular_ = true;
  bool handleCookies_ = true;
  int cachePolicy_ = 0;
  Ref<platform::URL> mainDocumentURL_;
};

}  // namespace platform
