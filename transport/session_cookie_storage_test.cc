/*
 * Checks the cookie store twice over: first alone, with cookies built from property dictionaries,
 * and then inside fetchers that talk to the fixture's server. The first three tests each start
 * from a new store, so nothing carries over between them. The last one relies on the opposite,
 * since a cookie kept by one fetcher has to turn up in the next one's request. Lookups are reduced
 * to cookie names in the order returned, so the expectations check order as well as membership.
 */
#include "transport/session_cookie_storage.h"

#include <gtest/gtest.h>

#include "platform/time_source.h"
#include "platform/url_session.h"
#include "transport/session_fetcher_test_support.h"

namespace transport_testing {
namespace {

// The value is derived from the name ("a" gets "v-a"), so a replacement carrying "new" can be told
// apart from the cookie it replaced.
Ref<platform::HTTPCookie> cookie(const std::string& name, const std::string& domain, const std::string& path = "/",
                                 bool secure = false, platform::Dictionary extra = {}) {
  platform::Dictionary properties{{platform::kHTTPCookieName, name},
                                  {platform::kHTTPCookieValue, "v-" + name},
                                  {platform::kHTTPCookieDomain, domain},
                                  {platform::kHTTPCookiePath, path}};
  if (secure) properties[platform::kHTTPCookieSecure] = "TRUE";
  // Applied last, so an entry in extra can add an expiry or override one of the defaults above.
  for (auto& [key, value] : extra) properties[key] = value;
  return platform::HTTPCookie::cookieWithProperties(properties);
}

std::vector<std::string> namesFor(QVTx_PLWSessionCookieStorage& store, const std::string& url) {
  std::vector<std::string> names;
  for (const auto& c : store.cookiesForURL(platform::URL::URLWithString(url))) names.push_back(c->name());
  return names;
}

TEST(SessionCookieStorage, MatchesByDomainSuffixPathPrefixAndSecureFlag) {
  auto store = QVTx_PLWSessionCookieStorage::storage();
  store->setCookie(cookie("root", "example.com"));
  store->setCookie(cookie("dotted", ".example.com", "/a"));
  store->setCookie(cookie("secure", "example.com", "/", true));
  store->setCookie(cookie("local", "localhost.local"));
  struct Case {
    std::string url;
    std::vector<std::string> names;
  };
  // The near misses matter most here. Path "/ab" matches the cookie path "/a" because the prefix
  // is plain text, not whole segments, while "badexample.com" must not match although its text
  // ends in "example.com". Both loopback spellings find the cookie stored for "localhost.local".
  for (const Case& c : std::vector<Case>{
           {"https://example.com/", {"root", "secure"}},
           {"http://example.com/", {"root"}},
           {"http://www.example.com/ab", {"root", "dotted"}},
           {"http://badexample.com/a", {}},
           {"http://EXAMPLE.com/a/b", {"root", "dotted"}},
           {"http://127.0.0.1/", {"local"}},
           {"http://localhost/", {"local"}},
       }) {
    EXPECT_EQ(namesFor(*store, c.url), c.names) << c.url;
  }
}

TEST(SessionCookieStorage, SameNameDomainAndPathReplacesAndAnExpiredCookieOnlyDeletes) {
  platform::TestTimeSource time;
  auto store = QVTx_PLWSessionCookieStorage::storage();
  store->setCookie(cookie("a", "example.com"));
  store->setCookie(cookie("b", "example.com"));
  auto replacement = platform::HTTPCookie::cookieWithProperties({{platform::kHTTPCookieName, "a"},
                                                                 {platform::kHTTPCookieValue, "new"},
                                                                 {platform::kHTTPCookieDomain, "example.com"},
                                                                 {platform::kHTTPCookiePath, "/"}});
  store->setCookie(replacement);
  ASSERT_EQ(store->cookies().size(), 2u);
  // The replaced "a" left its slot and the new one went to the end, behind "b", hence index 1.
  EXPECT_EQ(store->cookies()[1]->value(), "new");
  EXPECT_EQ(store->cookieMatchingCookie(cookie("a", "example.com")), replacement);

  const double now = platform::timeNow(platform::TimeBase::Wall);
  // An expiry ten seconds in the past removes the stored "b" and is not kept itself.
  store->setCookie(cookie("b", "example.com", "/", false, {{platform::kHTTPCookieExpires, platform::Date{now - 10}}}));
  ASSERT_EQ(store->cookies().size(), 1u);
  EXPECT_EQ(store->cookies()[0]->name(), "a");

  // A cookie whose expiry is only a date in its properties expires then.
  store->setCookie(cookie("c", "example.com", "/", false, {{platform::kHTTPCookieExpires, platform::Date{now + 60}}}));
  EXPECT_EQ(namesFor(*store, "http://example.com/"), (std::vector<std::string>{"a", "c"}));
  // 61 seconds passes the expiry at now + 60, so "c" goes, while "a" has no expiry and stays.
  time.advance(61);
  EXPECT_EQ(namesFor(*store, "http://example.com/"), (std::vector<std::string>{"a"}));
}

TEST(SessionCookieStorage, TheAcceptPolicyDecidesWhatIsStored) {
  auto store = QVTx_PLWSessionCookieStorage::storage();
  auto url = platform::URL::URLWithString("http://www.example.com/");
  std::vector<Ref<platform::HTTPCookie>> one{cookie("a", "example.com")};

  store->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::Never);
  store->setCookies(one, url, nullptr);
  // The policy must also hold for a single cookie, which takes another path than the group call.
  store->setCookie(one[0]);
  EXPECT_TRUE(store->cookies().empty());

  store->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  store->setCookies(one, url, nullptr);
  store->setCookies(one, url, platform::URL::URLWithString("http://other.org/"));
  EXPECT_TRUE(store->cookies().empty());
  store->setCookies(one, url, platform::URL::URLWithString("http://example.com/"));
  EXPECT_EQ(store->cookies().size(), 1u);

  // Emptied first, so that the count of one below can come only from the Always policy.
  store->removeAllCookies();
  store->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::Always);
  store->setCookies(one, url, nullptr);
  EXPECT_EQ(store->cookies().size(), 1u);
}

TEST_F(FetcherTest, FetchersShareTheProcessStoreUnlessGivenTheirOwn) {
  server_->setResponse("/set", {.status = 200, .headers = {{"Set-Cookie", "session=abc; Path=/"}}, .body = "set"});
  server_->setResponse("/echo", {.status = 200, .body = "echo"});
  run(fetcher("/set"));
  // A second fetcher, with nothing in common with the first but the process store.
  run(fetcher("/echo"));
  EXPECT_EQ(server_->requests().back().header("Cookie"), "session=abc");

  auto own = fetcher("/echo");
  // Method 3 gives this fetcher a new, empty store, so the session cookie stays behind.
  own->setCookieStorageMethod(3);
  run(own);
  EXPECT_FALSE(server_->requests().back().header("Cookie"));

  // A store that only accepts the main document's cookies stores none from
  // a task, which has no main document.
  auto strict = QVTx_PLWSessionCookieStorage::storage();
  strict->setCookieAcceptPolicy(platform::HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
  auto setter = fetcher("/set");
  setter->setCookieStorage(strict);
  run(setter);
  EXPECT_TRUE(strict->cookies().empty());
}

}  // namespace
}  // namespace transport_testing
