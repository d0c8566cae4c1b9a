/*
 * Checks cookie parsing, date reading, store matching and creation from properties, mostly through
 * tables and short name lists. Parser cases compare the stored domain and path, since these two
 * decide later where a cookie is sent. The store test is one running sequence: each step depends
 * on the cookies and the policy left by the steps before it. Expiry is tested against the real
 * clock, so its cases use dates far from now.
 */
#include "platform/cookie.h"

#include <gtest/gtest.h>

#include "platform/cookie_storage.h"
#include "platform/url_response.h"

namespace platform {
namespace {

Ref<URL> url(const char* text) { return URL::URLWithString(text); }

TEST(SetCookieParserTest, FollowsRFC6265AndRefusesForeignDomains) {
  // The domain and path columns matter only in accepted rows; refused rows leave them empty.
  struct Case {
    const char* header;
    const char* from;
    bool accepted;
    const char* domain;
    const char* path;
  } cases[] = {
      {"a=1", "http://www.example.com/dir/page", true, "www.example.com", "/dir"},
      {"a=1; Path=/x", "http://www.example.com/dir/page", true, "www.example.com", "/x"},
      {"a=1; Path=relative", "http://www.example.com/", true, "www.example.com", "/"},
      {"a=1; Domain=example.com", "http://www.example.com/", true, ".example.com", "/"},
      {"a=1; Domain=.EXAMPLE.com", "http://www.example.com/", true, ".example.com", "/"},
      {"a=1; Domain=www.example.com", "http://www.example.com/", true, ".www.example.com", "/"},
      {"a=1; Domain=other.com", "http://www.example.com/", false, "", ""},
      {"a=1; Domain=ample.com", "http://www.example.com/", false, "", ""},
      {"a=1; Domain=sub.www.example.com", "http://www.example.com/", false, "", ""},
      {"a=1; Domain=0.0.1", "http://127.0.0.1/", false, "", ""},
      {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", true, "127.0.0.1", "/"},
      // Public suffixes are no cookie domains; the host itself gets a host-only cookie.
      {"a=1; Domain=com", "http://a.example.com/", false, "", ""},
      {"a=1; Domain=.co.uk", "http://www.example.co.uk/", false, "", ""},
      {"a=1; Domain=example.co.uk", "http://www.example.co.uk/", true, ".example.co.uk", "/"},
      {"a=1; Domain=co.uk", "http://co.uk/", true, "co.uk", "/"},
      // A host written with an empty first label sets nothing, with or without Domain.
      {"a=1", "https://.example.com/", false, "", ""},
      {"a=1; Domain=example.com", "https://.example.com/", false, "", ""},
      {"novalue", "http://h/", false, "", ""},
      {"=1", "http://h/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto cookie = HTTPCookie::cookieWithSetCookieValue(c.header, url(c.from));
    // A wrong verdict ends the test here, before a null cookie could be read; the trace above
    // names the header concerned.
    ASSERT_EQ(bool(cookie), c.accepted);
    if (!cookie) continue;
    EXPECT_EQ(cookie->domain(), c.domain);
    EXPECT_EQ(cookie->path(), c.path);
    EXPECT_EQ(cookie->name(), "a");
    EXPECT_EQ(cookie->value(), "1");
  }

  auto full = HTTPCookie::cookieWithSetCookieValue(
      " id = x y ; Secure; HttpOnly; Expires=Wed, 09 Jun 2100 10:18:14 GMT", url("https://h/"));
  ASSERT_TRUE(full);
  // Whitespace around the name and the value is trimmed, but the space inside "x y" is part of the
  // value.
  EXPECT_EQ(full->name(), "id");
  EXPECT_EQ(full->value(), "x y");
  EXPECT_TRUE(full->isSecure());
  EXPECT_TRUE(full->isHTTPOnly());
  ASSERT_TRUE(full->expiresDate());
  // 9 June 2100 is day 47641 after 1 January 1970, and 10:18:14 is 37094 seconds: 47641 * 86400 +
  // 37094 = 4116219494. The year 2100 has no 29 February.
  EXPECT_EQ(full->expiresDate()->secondsSince1970, 4116219494.0);
  // Max-Age wins over Expires; zero or less means already expired.
  auto gone = HTTPCookie::cookieWithSetCookieValue("a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Max-Age=0",
                                                   url("http://h/"));
  ASSERT_TRUE(gone && gone->expiresDate());
  EXPECT_LT(gone->expiresDate()->secondsSince1970, cookieClockNow());
  EXPECT_TRUE(HTTPCookie::cookieWithSetCookieValue("a=1", url("http://h/"))->isSessionOnly());
}

TEST(SetCookieParserTest, ReadsTheDateFormsServersSend) {
  // A nullopt row must be refused. The accepted rows cover a two-digit year, a year placed after
  // the time, a one-digit hour, and a date in 2069 whose seconds no longer fit in 32 signed bits.
  // The refused ones have an impossible day, no time, or no date at all.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 Nov 2069 8:49:37", 3150953377},
      {"Sun, 31 Feb 2021 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    auto date = parseCookieDate(c.text);
    ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.text;
    if (date) {
      EXPECT_EQ(date->secondsSince1970, *c.seconds) << c.text;
    }
  }
}

TEST(HTTPCookieStorageTest, MatchesDomainPathSecureAndExpiry) {
  auto storage = HTTPCookieStorage::storage();
  auto from = url("https://www.example.com/docs/page");
  for (const char* header : {"host=1", "domain=2; Domain=example.com; Path=/", "deep=3; Path=/docs/deeper",
                             "secure=4; Secure; Path=/", "old=5; Max-Age=0"}) {
    storage->setCookie(HTTPCookie::cookieWithSetCookieValue(header, from));
  }
  // Names are joined in the order returned, so each comparison checks the sorting as well as the
  // matching.
  auto names = [&](const char* u) {
    std::string out;
    for (auto& c : storage->cookiesForURL(url(u))) out += (out.empty() ? "" : ",") + c->name();
    return out;
  };
  // Path lengths decide the order: /docs/deeper has 12 characters and /docs has 5. "domain" and
  // "secure" both have "/", so they keep the order in which they were stored.
  EXPECT_EQ(names("https://www.example.com/docs/deeper/x"), "deep,host,domain,secure");
  EXPECT_EQ(names("http://www.example.com/docs"), "host,domain");
  // "/docs" is a prefix of "/docsx" but does not end at a slash, so "host" is left out; "secure"
  // is missing because the scheme is http.
  EXPECT_EQ(names("http://www.example.com/docsx"), "domain");
  EXPECT_EQ(names("http://a.example.com/"), "domain");
  EXPECT_EQ(names("http://badexample.com/"), "");
  EXPECT_EQ(storage->cookies().size(), 4u);

  // Same name, domain and path replaces; an expired one deletes.
  storage->setCookie(HTTPCookie::cookieWithSetCookieValue("host=new", from));
  // Index 0 is "host" because /docs is the longest path that covers this URL; /docs/deeper does
  // not.
  EXPECT_EQ(storage->cookiesForURL(url("https://www.example.com/docs"))[0]->value(), "new");
  storage->setCookie(HTTPCookie::cookieWithSetCookieValue("host=x; Max-Age=-1", from));
  EXPECT_EQ(names("http://www.example.com/docs"), "domain");

  storage->setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Never);
  storage->setCookies({HTTPCookie::cookieWithSetCookieValue("n=1", from)}, from, nullptr);
  storage->setCookieAcceptPolicy(HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  storage->setCookies({HTTPCookie::cookieWithSetCookieValue("m=1", from)}, from, nullptr);
  storage->setCookies({HTTPCookie::cookieWithSetCookieValue("k=1", from)}, from, url("http://example.com/"));
  EXPECT_EQ(names("http://www.example.com/docs"), "k,domain");  // longer paths first

  auto header = HTTPCookie::requestHeaderFieldsWithCookies(storage->cookiesForURL(url("http://www.example.com/docs")));
  EXPECT_EQ(header.value("Cookie"), "k=1; domain=2");
}

TEST(HTTPCookieTest, PropertiesNeedNameValuePathAndDomain) {
  // Name and value alone are not enough: both the path and the domain are missing here.
  EXPECT_FALSE(HTTPCookie::cookieWithProperties({{kHTTPCookieName, "a"}, {kHTTPCookieValue, "1"}}));
  auto cookie = HTTPCookie::cookieWithProperties({{kHTTPCookieName, "a"},
                                                  {kHTTPCookieValue, "1"},
                                                  {kHTTPCookiePath, "/"},
                                                  {kHTTPCookieOriginURL, "http://Host.example/"},
                                                  {kHTTPCookieExpires, Date{5}}});
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->domain(), "host.example");
  // The date is long past, yet the cookie is created: expiry is judged by the store, not at
  // creation.
  EXPECT_EQ(cookie->expiresDate()->secondsSince1970, 5);

  // An empty path covers what "/" covers.
  auto storage = HTTPCookieStorage::storage();
  // Made from properties because the header parser cannot give an empty path: it ignores a Path
  // that does not start with a slash and uses the default instead.
  storage->setCookie(HTTPCookie::cookieWithProperties(
      {{kHTTPCookieName, "e"}, {kHTTPCookieValue, "1"}, {kHTTPCookiePath, ""}, {kHTTPCookieDomain, "h.example"}}));
  EXPECT_EQ(storage->cookiesForURL(url("http://h.example/any/path")).size(), 1u);
  // Neither side has a path here: the store reads the URL's as "/", and the cookie's empty one is
  // matched as "/" too.
  EXPECT_EQ(storage->cookiesForURL(url("http://h.example")).size(), 1u);
}

}  // namespace
}  // namespace platform
