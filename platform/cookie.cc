/*
 * Turns Set-Cookie values or property dictionaries into cookies, and holds the date, domain and
 * path rules that the cookie store matches with. A header value is split at semicolons, checked
 * against the host that sent it, and written into a dictionary; cookieWithProperties then builds
 * the object, so both routes share one constructor path. Refusal is reported as a null result, not
 * as an error. The only shared state is the public-suffix list, loaded on first use.
 */
#include "platform/cookie.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/url_response.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(HTTPCookie, Object, "NSHTTPCookie")

namespace {

bool isIPAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise. The buffer has the size of
  // an IPv6 address, so it holds an IPv4 one too.
  std::string h(host);
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buffer) == 1 || inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

// The colon (0x3a) is left out, so "08:49:37" stays one token while "06-Nov-94" splits into three.
// The cast keeps bytes from 0x80 up out of negative range; they count as token characters.
bool isDelimiter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
         (u >= 0x7b && u <= 0x7e);
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// Leading 1..max digits of `token` (then anything), or -1.
int leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits, std::size_t* used = nullptr) {
  std::size_t n = 0;
  int v = 0;
  while (n < token.size() && isDigitChar(token[n])) {
    // One digit too many refuses the whole token instead of cutting it: "1994" read with a maximum
    // of 2 gives -1, so a year is not taken for day 19. The limit also keeps v from overflowing
    // with the small maxima used here.
    if (n == maxDigits) return -1;
    v = v * 10 + (token[n] - '0');
    ++n;
  }
  if (n < minDigits) return -1;
  if (used) *used = n;
  return v;
}

// The public-suffix list: the system's copy when it is newer than the one
// built into the library, read once and kept for the process.
bool isPublicSuffix(const std::string& domain) {
  // Initialized once, even when several threads arrive together. With no list at all, no domain
  // counts as a public suffix.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list && psl_is_public_suffix(list, domain.c_str());
}

std::optional<Date> optionalDate(const Value& v) {
  if (auto* d = v.date()) return *d;
  return std::nullopt;
}

}  // namespace

double cookieClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<Date> parseCookieDate(std::string_view text) {
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  // Each token goes to the first missing field that it fits, tried in the order time, day, month,
  // year. In "06-Nov-94 08:49:37", 06 becomes the day; 94 is no time, the day is taken and it is
  // no month, so it becomes the year. Tokens that fit nothing, such as "Sun" or "GMT", are
  // skipped.
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isDelimiter(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (!foundTime) {
      // The digit counts locate the next part. For "8:49:37", a is 1 and b is 2, so the second
      // colon is at a + 1 + b = 4 and the seconds start at a + 2 + b = 5.
      std::size_t a = 0, b = 0, c = 0;
      int h = leadingNumber(token, 1, 2, &a);
      if (h >= 0 && a < token.size() && token[a] == ':') {
        int m = leadingNumber(token.substr(a + 1), 1, 2, &b);
        if (m >= 0 && a + 1 + b < token.size() && token[a + 1 + b] == ':') {
          int s = leadingNumber(token.substr(a + 2 + b), 1, 2, &c);
          if (s >= 0) {
            foundTime = true;
            hour = h, minute = m, second = s;
            continue;
          }
        }
      }
    }
    if (!foundDay) {
      int d = leadingNumber(token, 1, 2);
      if (d >= 0) {
        foundDay = true;
        day = d;
        continue;
      }
    }
    if (!foundMonth && token.size() >= 3) {
      std::string prefix = lowercased(token.substr(0, 3));
      bool matched = false;
      for (int m = 0; m < 12; ++m) {
        if (prefix == months[m]) {
          foundMonth = true;
          month = m + 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (!foundYear) {
      int y = leadingNumber(token, 2, 4);
      if (y >= 0) {
        foundYear = true;
        year = y;
        continue;
      }
    }
  }
  // Short years get a century: 94 becomes 1994 and 69 becomes 2069. A three-digit year such as 100
  // stays as it is and fails the 1601 limit below.
  if (foundYear && year >= 70 && year <= 99) year += 1900;
  if (foundYear && year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // February gets 29 here, so 31 February fails at once; whether the year has a 29th is settled
  // after timegm.
  static const int daysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > daysInMonth[month - 1]) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC and normalizes tm in place: 29 February 2021 turns into 1
  // March, so tm_mday becomes 1 and differs from day.
  time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 29 February of a common year
  return Date{static_cast<double>(t)};
}

bool cookieDomainMatches(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // Without this test the suffix rule would let "0.0.1" cover 127.0.0.1. An address matches only
  // itself, by the equality above.
  if (isIPAddress(host)) return false;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool cookiePathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  // An empty path (possible in a cookie made from properties) covers what
  // "/" covers, as an empty Path attribute does.
  if (cookiePath.empty()) return cookiePathMatches(requestPath, "/");
  // A prefix counts only at a segment border: "/docs" covers "/docs/deeper" but not "/docsx",
  // while "/docs/" brings its own border. The empty path was handled above, so back() has a
  // character to read.
  if (requestPath.size() > cookiePath.size() && requestPath.substr(0, cookiePath.size()) == cookiePath) {
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
  }
  return false;
}

std::string cookieDefaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath[0] != '/') return "/";
  // Everything before the last slash is kept: "/dir/page" gives "/dir", and "/page" gives "/"
  // because its only slash is the first character.
  auto last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

Ref<HTTPCookie> HTTPCookie::cookieWithProperties(const Dictionary& properties) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    if (auto* s = it->second.string()) return *s;
    return std::nullopt;
  };
  auto name = text(kHTTPCookieName);
  auto value = text(kHTTPCookieValue);
  auto path = text(kHTTPCookiePath);
  auto domain = text(kHTTPCookieDomain);
  // The origin URL is a fallback only. Its host is lower-cased, while an explicit domain is stored
  // as given, so code that compares domains has to fold case itself.
  if (!domain) {
    if (auto origin = text(kHTTPCookieOriginURL)) {
      if (auto url = URL::URLWithString(*origin)) domain = lowercased(url->host());
    }
  }
  if (!name || !value || !path || !domain || name->empty() || domain->empty()) return nullptr;

  Ref<HTTPCookie> cookie(new HTTPCookie());
  cookie->name_ = *name;
  cookie->value_ = *value;
  cookie->path_ = *path;
  cookie->domain_ = *domain;
  cookie->properties_ = properties;
  // A missing key is false. Text counts as true for "true" in any case, for "1" and for an empty
  // string, where the key's presence is enough.
  auto flag = [&](const char* key) {
    auto it = properties.find(key);
    if (it == properties.end()) return false;
    if (auto b = it->second.boolValue()) return *b;
    if (auto* s = it->second.string()) return lowercased(*s) == "true" || *s == "1" || s->empty();
    return false;
  };
  cookie->secure_ = flag(kHTTPCookieSecure);
  cookie->httpOnly_ = flag(kHTTPCookieHTTPOnly);

  auto maxAge = properties.find(kHTTPCookieMaximumAge);
  std::optional<double> maxAgeSeconds;
  if (maxAge != properties.end()) {
    if (auto* s = maxAge->second.string()) {
      char* end = nullptr;
      long long v = std::strtoll(s->c_str(), &end, 10);
      // The number must reach the end of the text: "10s" stops at the "s", so it is ignored and
      // Expires is consulted instead.
      if (end && *end == '\0' && !s->empty()) maxAgeSeconds = static_cast<double>(v);
    } else if (auto d = maxAge->second.doubleValue()) {
      maxAgeSeconds = *d;
    }
  }
  // Max-Age is relative, so it is fixed to an absolute time at creation and does not move when the
  // cookie is read later.
  if (maxAgeSeconds) {
    cookie->expires_ = Date{cookieClockNow() + *maxAgeSeconds};
  } else if (auto it = properties.find(kHTTPCookieExpires); it != properties.end()) {
    if (auto d = optionalDate(it->second)) {
      cookie->expires_ = d;
    } else if (auto* s = it->second.string()) {
      cookie->expires_ = parseCookieDate(*s);
    }
  }
  // Discard turns a cookie dated by Expires into a session cookie, but a usable Max-Age keeps its
  // date.
  if (flag(kHTTPCookieDiscard) && !maxAgeSeconds) cookie->expires_.reset();
  return cookie;
}

Ref<HTTPCookie> HTTPCookie::cookieWithSetCookieValue(std::string_view header, const Ref<URL>& url) {
  if (!url) return nullptr;
  std::string host = lowercased(url->host());
  // A host with an empty first label (".example.com") would store its
  // host-only cookie under a name that reads as a domain cookie.
  if (host.empty() || host[0] == '.') return nullptr;

  auto semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  // Only the first equals sign separates, so "a=b=c" has the name "a" and the value "b=c".
  // Searching within pair keeps an equals sign in a later attribute from counting.
  auto equals = pair.find('=');
  if (equals == std::string_view::npos) return nullptr;
  std::string name = trimmedWhitespace(pair.substr(0, equals));
  std::string value = trimmedWhitespace(pair.substr(equals + 1));
  if (name.empty()) return nullptr;

  Dictionary properties;
  properties[kHTTPCookieName] = name;
  properties[kHTTPCookieValue] = value;
  properties[kHTTPCookieVersion] = "0";
  std::optional<std::string> domainAttribute;
  std::optional<std::string> pathAttribute;
  std::optional<double> maxAge;
  std::optional<Date> expires;
  bool secure = false, httpOnly = false;

  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  // Attributes may come in any order, and unknown ones are ignored. For Expires, Max-Age and Path
  // the last usable value wins; an unusable one leaves the earlier value standing.
  while (!rest.empty()) {
    auto next = rest.find(';');
    std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    auto eq = attribute.find('=');
    std::string key = lowercased(trimmedWhitespace(attribute.substr(0, eq)));
    std::string val = eq == std::string_view::npos ? std::string() : trimmedWhitespace(attribute.substr(eq + 1));
    if (key == "expires") {
      if (auto d = parseCookieDate(val)) expires = d;
    } else if (key == "max-age") {
      if (!val.empty() && (isDigitChar(val[0]) || val[0] == '-')) {
        bool ok = true;
        for (std::size_t i = 1; i < val.size(); ++i) ok = ok && isDigitChar(val[i]);
        if (ok) {
          long long seconds = std::strtoll(val.c_str(), nullptr, 10);
          // Zero and negative ages become a time some 31,700 years back, so the cookie counts as
          // expired whatever the clock does next. Text too long for a long long is clamped by
          // strtoll and keeps its sign.
          maxAge = seconds <= 0 ? -1e12 : static_cast<double>(seconds);
        }
      }
    } else if (key == "domain") {
      if (!val.empty()) {
        if (val[0] == '.') val.erase(0, 1);
        domainAttribute = lowercased(val);
      }
    } else if (key == "path") {
      if (!val.empty() && val[0] == '/') pathAttribute = val;
    } else if (key == "secure") {
      secure = true;
    } else if (key == "httponly") {
      httpOnly = true;
    }
  }

  std::string domain;
  if (domainAttribute && !domainAttribute->empty()) {
    // A cookie may only name a domain that covers the host that sets it.
    if (!cookieDomainMatches(host, *domainAttribute)) return nullptr;
    // A public suffix is no cookie domain: refused, unless it is the host
    // itself, which then gets a host-only cookie.
    bool publicSuffix = !isIPAddress(*domainAttribute) && isPublicSuffix(*domainAttribute);
    if (publicSuffix && host != *domainAttribute) return nullptr;
    domain = host == *domainAttribute && (publicSuffix || isIPAddress(host)) ? host : "." + *domainAttribute;
  } else {
    domain = host;
  }
  properties[kHTTPCookieDomain] = domain;
  properties[kHTTPCookiePath] = pathAttribute ? *pathAttribute : cookieDefaultPath(url->path());
  if (secure) properties[kHTTPCookieSecure] = "TRUE";
  if (httpOnly) properties[kHTTPCookieHTTPOnly] = "TRUE";
  if (maxAge) {
    // Max-Age is handed on as an absolute Expires date. The Max-Age key is not set, so
    // cookieWithProperties takes its Expires branch and does not add the clock a second time.
    properties[kHTTPCookieExpires] = Date{cookieClockNow() + *maxAge};
  } else if (expires) {
    properties[kHTTPCookieExpires] = *expires;
  }
  return cookieWithProperties(properties);
}

std::vector<Ref<HTTPCookie>> HTTPCookie::cookiesWithSetCookieValues(const std::vector<std::string>& values,
                                                                    const Ref<URL>& url) {
  std::vector<Ref<HTTPCookie>> cookies;
  for (const auto& value : values) {
    if (auto cookie = cookieWithSetCookieValue(value, url)) cookies.push_back(cookie);
  }
  return cookies;
}

std::vector<Ref<HTTPCookie>> HTTPCookie::cookiesWithResponse(const HTTPURLResponse& response, const Ref<URL>& url) {
  // The parser needs one string per cookie and does not split at commas, since an Expires date
  // contains one itself.
  return cookiesWithSetCookieValues(response.valuesForHTTPHeaderField("Set-Cookie"), url);
}

HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<Ref<HTTPCookie>>& cookies) {
  HTTPHeaderFields fields;
  std::string text;
  for (const auto& cookie : cookies) {
    if (!text.empty()) text += "; ";
    text += cookie->name() + "=" + cookie->value();
  }
  // Each cookie adds at least "=", so the text is empty only for an empty list, and then no Cookie
  // field is set.
  if (!text.empty()) fields.setValue("Cookie", text);
  return fields;
}

std::string HTTPCookie::description() const {
  return "<" + className() + " " + name_ + "=" + value_ + "; domain=" + domain_ + "; path=" + path_ + ">";
}

}  // namespace platform
