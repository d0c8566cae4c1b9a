#pragma once

// platform::HTTPCookie: one cookie, and the Set-Cookie parser that makes
// cookies from a response.
//
// A cookie is immutable: name, value, domain, path, secure and HTTP-only
// flags, an expiry date (none for a session cookie) and the property
// dictionary it was made from (keys as kHTTPCookie... below). Domain cookies
// keep the leading "." of the platform ("Domain=example.com" is stored as
// ".example.com"); host-only cookies keep the bare host.
//
// The parser follows RFC 6265 section 5.2, and refuses a cookie whose Domain
// attribute the request host does not domain-match (a page on a.example.com
// cannot set cookies for example.org); without Domain the cookie belongs to
// the request host alone.
//
// Threading: immutable; share freely.

#include <optional>
#include <string>
#include <vector>

#include "platform/class_info.h"
#include "platform/http_header_fields.h"
#include "platform/ref.h"
#include "platform/url.h"
#include "platform/value.h"

namespace platform {

class HTTPURLResponse;

inline constexpr const char* kHTTPCookieName = "Name";
inline constexpr const char* kHTTPCookieValue = "Value";
inline constexpr const char* kHTTPCookieDomain = "Domain";
inline constexpr const char* kHTTPCookiePath = "Path";
inline constexpr const char* kHTTPCookieExpires = "Expires";
inline constexpr const char* kHTTPCookieMaximumAge = "Max-Age";
inline constexpr const char* kHTTPCookieSecure = "Secure";
inline constexpr const char* kHTTPCookieOriginURL = "OriginURL";
inline constexpr const char* kHTTPCookieVersion = "Version";
inline constexpr const char* kHTTPCookieDiscard = "Discard";
inline constexpr const char* kHTTPCookieHTTPOnly = "HttpOnly";

// Seconds since 1970 now, read from the wall clock (cookies expire by it).
double cookieClockNow();

class HTTPCookie : public Object {
  PLATFORM_OBJECT(HTTPCookie, Object)

 public:
  // nullptr unless the dictionary has a name, a value, a path and a domain
  // (or an origin URL whose host becomes the domain). "Expires" may be a
  // date; "Max-Age" (seconds, text or number) wins over it.
  static Ref<HTTPCookie> cookieWithProperties(const Dictionary& properties);

  // Cookies from the response's Set-Cookie lines, for a response from `url`.
  static std::vector<Ref<HTTPCookie>> cookiesWithResponse(const HTTPURLResponse& response, const Ref<URL>& url);
  static std::vector<Ref<HTTPCookie>> cookiesWithSetCookieValues(const std::vector<std::string>& values,
                                                                 const Ref<URL>& url);
  // One Set-Cookie value; nullptr when RFC 6265 says to ignore it or its
  // Domain does not cover the URL's host.
  static Ref<HTTPCookie> cookieWithSetCookieValue(std::string_view value, const Ref<URL>& url);

  // {"Cookie": "a=1; b=2"} for the cookies in order; empty for none.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<Ref<HTTPCookie>>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  bool isSessionOnly() const { return !expires_.has_value(); }
  const std::optional<Date>& expiresDate() const { return expires_; }
  const Dictionary& properties() const { return properties_; }

  std::string description() const override;

 private:
  HTTPCookie() = default;

  std::string name_;
  std::string value_;
  std::string domain_;
  std::string path_;
  bool secure_ = false;
  bool httpOnly_ = false;
  std::optional<Date> expires_;
  Dictionary properties_;
};

// RFC 6265 section 5.1.1: a cookie date, or nullopt when the text is none.
std::optional<Date> parseCookieDate(std::string_view text);

// RFC 6265 section 5.1.3: `host` equals `domain` or ends with "." + domain,
// and is not an IP address (lower-case inputs, no leading dot on domain).
bool cookieDomainMatches(std::string_view host, std::string_view domain);

// RFC 6265 section 5.1.4.
bool cookiePathMatches(std::string_view requestPath, std::string_view cookiePath);
std::string cookieDefaultPath(std::string_view requestPath);

}  // namespace platform
