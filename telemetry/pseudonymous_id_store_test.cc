/*
 * Checks the identifier store against real user defaults kept in a temporary directory. The
 * fixture builds a new store for each test, and the tests drive it with hand-written reply headers
 * and a request that already has a cookie. Enabling cannot be undone, so the disabled state is
 * tested in a process of its own and the other tests call enable() first.
 */
#include "telemetry/pseudonymous_id_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/locale_app_groups.h"
#include "platform/url.h"
#include "platform/user_defaults.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"

namespace {

using platform::HTTPURLResponse;
using platform::Ref;
using platform::URL;
using platform::URLRequest;

class PseudonymousIDStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is switched before create(), because create() fetches the shared defaults at
    // that moment. sharedInstance() would not do here, since its store is kept from one test to
    // the next.
    platform::UserDefaults::setStorageDirectory(dir_.path());
    store_ = QVTx_RZNPseudonymousIDStore::create();
  }
  void TearDown() override { platform::UserDefaults::setStorageDirectory(std::nullopt, false); }

  static Ref<HTTPURLResponse> reply(std::vector<std::string> lines) {
    return HTTPURLResponse::responseWithRawHeaders(URL::URLWithString("https://logs.example.com/log"), 200, "HTTP/1.1",
                                                   std::move(lines));
  }
  std::optional<std::string> cookieAfterUpdate() {
    auto request = URLRequest::requestWithURL(URL::URLWithString("https://logs.example.com/log"));
    // The earlier cookie shows whether the store touched the header: "other=1" remains if it did
    // nothing and is gone once it wrote "ZUV=".
    request->setValue("other=1", "Cookie");
    store_->updateRequestWithPseudonymousID(request.get());
    return request->valueForHTTPHeaderField("Cookie");
  }

  // Members are destroyed in reverse order, so store_ goes before the directory that its defaults
  // were set up in.
  testing_support::ScopedTempDir dir_;
  Ref<QVTx_RZNPseudonymousIDStore> store_;
};

// The four printed words are the identifier read, the answer to the reply, the request's cookie,
// and "none" for a stored value that did not change.
TEST_F(PseudonymousIDStoreTest, DoesNothingUntilEnabled) {
  // enable() lasts for the process, so this runs where nothing enabled it.
  QVT_EXPECT_IN_FRESH_PROCESS("^none none other=1 none$", {
    QVTx_quenloCommonDefaults()->setObject("stored", kRZNPseudonymousIDDefaultsKey);
    auto request = URLRequest::requestWithURL(URL::URLWithString("https://logs.example.com/log"));
    request->setValue("other=1", "Cookie");
    store_->updateRequestWithPseudonymousID(request.get());
    store_->setPseudonymousID("ignored");
    auto taken = store_->setPseudonymousIDFromResponse(reply({"Set-Cookie: ZUV=new"}).get());
    std::fprintf(stderr, "%s %s %s %s", store_->pseudonymousID().value_or("none").c_str(),
                 taken.value_or("none").c_str(), request->valueForHTTPHeaderField("Cookie").value_or("-").c_str(),
                 QVTx_quenloCommonDefaults()->stringForKey(kRZNPseudonymousIDDefaultsKey) == "stored" ? "none" : "changed");
    std::filesystem::remove_all(dir_.path());  // the child ends without destructors
  });
}

TEST_F(PseudonymousIDStoreTest, SetsTheCookieHeaderFromTheStoredIdentifier) {
  QVTx_RZNPseudonymousIDStore::enable();
  store_->setPseudonymousID(std::nullopt);
  EXPECT_EQ(cookieAfterUpdate(), "ZUV=");
  store_->setPseudonymousID("abc123");
  EXPECT_EQ(cookieAfterUpdate(), "ZUV=abc123");
  // A stored line break would let the value add headers of its own.
  store_->setPseudonymousID("abc\r\nX-Injected: 1");
  EXPECT_EQ(cookieAfterUpdate(), "ZUV=");
}

TEST_F(PseudonymousIDStoreTest, KeepsTheIdentifierInTheSharedGroupOnDisk) {
  QVTx_RZNPseudonymousIDStore::enable();
  store_->setPseudonymousID("persisted");
  // Another application of the group opens the suite afresh.
  platform::UserDefaults::setStorageDirectory(dir_.path());
  // The value is read through a second defaults object for the same suite, so the check does not
  // depend on store_.
  auto other = platform::UserDefaults::initWithSuiteName(QVTx_kRZNSharedAppGroupProd);
  other->synchronize();
  EXPECT_EQ(other->stringForKey(kRZNPseudonymousIDDefaultsKey), "persisted");
  EXPECT_EQ(QVTx_quenloCommonDefaults()->suiteName(), QVTx_RZNAppGroups::sharedAppGroupName());
}

TEST_F(PseudonymousIDStoreTest, TakesTheIdentifierFromReplies) {
  QVTx_RZNPseudonymousIDStore::enable();
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> headers;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"two cookies: the last wins", "old", {"Set-Cookie: ZUV=first", "Set-Cookie: ZUV=second; Path=/"}, "second"},
      {"the name is case-sensitive", "old", {"Set-Cookie: zuv=lower"}, "old"},
      {"other cookies change nothing", "old", {"Set-Cookie: SID=x"}, "old"},
      {"no cookie at all", std::nullopt, {}, std::nullopt},
      {"an expired cookie deletes the identifier", "old", {"Set-Cookie: ZUV=gone; Max-Age=0"}, std::nullopt},
      {"an expiry in the past too", "old", {"Set-Cookie: ZUV=gone; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Every case starts from its own stored value, because the storage is shared by the whole
    // loop; nullopt clears what the case before left.
    store_->setPseudonymousID(c.before);
    EXPECT_EQ(store_->setPseudonymousIDFromResponse(reply(c.headers).get()), c.after) << c.name;
    // The stored value is checked as well as the returned one, so a right answer that was not
    // saved would fail.
    EXPECT_EQ(store_->pseudonymousID(), c.after) << c.name;
  }
}

}  // namespace
