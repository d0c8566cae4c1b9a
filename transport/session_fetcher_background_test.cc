/*
 * Checks how a fetch in a background session is found again once the fetcher object that began it
 * is gone. Such a fetch is known by an identifier string, which goes into a stored list in user
 * defaults and into a map of live fetchers; the tests change one and look at the other. The
 * defaults are an in-memory store supplied by a class registered before main runs, and the fixture
 * empties the list around its tests. Gates hold server responses back, so that the list can be
 * read while a request is still open. The last test runs in a fresh process on a test clock.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/file_manager.h"
#include "platform/time_source.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"
#include "testing/temp_dir.h"
#include "transport/background_sessions.h"
#include "transport/session_fetcher_test_support.h"

// The tests keep the fetcher's list in defaults of their own, supplied the
// way a host would: a class of the looked-up name.
namespace background_testing {
class DefaultsFactory : public platform::Object {
  PLATFORM_OBJECT(DefaultsFactory, platform::Object)
};
platform::Ref<platform::UserDefaults> testDefaults() {
  // The Ref is allocated once and never deleted, so the store outlives static destruction and
  // successive calls return the same one. The fixture has to empty the list for that reason.
  static auto* defaults = new platform::Ref<platform::UserDefaults>(platform::UserDefaults::inMemoryUserDefaults());
  return *defaults;
}
}  // namespace background_testing

PLATFORM_DEFINE_CLASS_NAMED(background_testing::DefaultsFactory, platform::Object,
                            "PLWSessionFetcherUserDefaultsFactory")

namespace {
// The bool exists so that its initialiser runs before main. Initialisers of one translation unit
// run in order of definition, so this comes after whatever the macro above sets up.
[[maybe_unused]] const bool kFactoryInstalled = [] {
  const_cast<platform::ClassInfo*>(background_testing::DefaultsFactory::staticClassInfo())
      ->addClassMethod("fetcherUserDefaults",
                       [](const auto&) { return platform::Value(background_testing::testDefaults()); });
  return true;
}();
}  // namespace

namespace transport_testing {
namespace {

using platform::Dictionary;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing key and an empty array both give an empty vector; listKeyPresent() tells them apart. A
// value that is not a string becomes "?", so it shows up in a comparison instead of vanishing.
std::vector<std::string> storedList() {
  std::vector<std::string> list;
  if (auto array = QVTx_PLWSessionFetcher::fetcherUserDefaults()->arrayForKey(
          kPLWSessionFetcherBackgroundSessionsDefaultsKey)) {
    for (const auto& value : *array) list.push_back(value.string() ? *value.string() : "?");
  }
  return list;
}

bool listKeyPresent() {
  return !QVTx_PLWSessionFetcher::fetcherUserDefaults()->objectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey).isNull();
}

// Holds a server response until the test opens it (or ten seconds pass).
class Gate {
 public:
  // Once open, the gate stays open, so it may be opened before the handler waits, and TearDown may
  // open it a second time.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both a spurious wake-up and a gate opened earlier. The result is
    // ignored: after a timeout the response is simply sent.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Upper-case hex digits in groups of 8-4-4-4-12. The tests use regex_match, which must match the
// whole string, so a lower-case digit or trailing text fails.
const std::string kUUIDPattern = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

class BackgroundSessionTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    QVTx_PLWSessionFetcher::fetcherUserDefaults()->removeObjectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  }
  void TearDown() override {
    // A handler still waiting would otherwise hold its response for up to ten seconds while the
    // base fixture tears down.
    for (auto& gate : gates_) gate->open();
    FetcherTest::TearDown();
    QVTx_PLWSessionFetcher::fetcherUserDefaults()->removeObjectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  }

  // A path whose response waits for the gate.
  std::shared_ptr<Gate> heldPath(const std::string& path, const std::string& body) {
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    // The handler shares ownership of the gate, so the gate stays valid for as long as the server
    // keeps the handler.
    server_->setHandler(path, [gate, body](const testing_support::HTTPRequestRecord&) {
      gate->wait();
      return HTTPResponseScript{.status = 200, .body = body};
    });
    return gate;
  }

  Ref<QVTx_PLWSessionFetcher> backgroundFetcher(const std::string& path) {
    auto f = fetcher(path);
    f->setUseBackgroundSession(true);
    return f;
  }

  std::vector<std::shared_ptr<Gate>> gates_;
  testing_support::ScopedTempDir temp_;
};

// Round trip through the identifier: the destination, the session user info and the extra metadata
// go in as JSON after the UUID, and a second fetcher is built from the string alone.
TEST_F(BackgroundSessionTest, TheIdentifierCarriesTheFilesAndUserInfoThatARestoredFetcherGetsBack) {
  auto original = fetcher("/download");
  auto destination = platform::URL::fileURLWithPath(temp_.file("out.bin"));
  original->setDestinationFileURL(destination);
  original->setSessionUserInfo(Dictionary{{"a", "b"}});
  std::string identifier = original->createSessionIdentifierWithMetadata(Dictionary{{"n", 7}});
  EXPECT_TRUE(std::regex_match(identifier, std::regex("com\\.quenlo\\.PLWSessionFetcher_" + kUUIDPattern + "_\\{.*\\}")))
      << identifier;
  EXPECT_TRUE(original->didCreateSessionIdentifier());

  // The identifier alone is enough: the original is not in the map.
  auto restored = QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(identifier);
  ASSERT_TRUE(restored);
  // Making an identifier does not register the original, so the lookup builds a new object. That
  // object is registered, as the last two checks show.
  EXPECT_NE(restored.get(), original.get());
  EXPECT_TRUE(restored->wasCreatedFromBackgroundSession());
  EXPECT_TRUE(restored->usingBackgroundSession());
  EXPECT_FALSE(restored->canShareSession());
  EXPECT_FALSE(restored->didCreateSessionIdentifier());
  ASSERT_TRUE(restored->destinationFileURL());
  EXPECT_TRUE(restored->destinationFileURL()->isEqual(destination.get()));
  // The user info {a: b} and the metadata {n: 7} come back as one dictionary. The destination's
  // own key is left out of it, though sessionIdentifierMetadata() still shows it.
  EXPECT_EQ(restored->sessionUserInfo(), (std::optional<Dictionary>(Dictionary{{"a", "b"}, {"n", 7}})));
  EXPECT_EQ(restored->sessionIdentifierUUID(), original->sessionIdentifierUUID());
  EXPECT_EQ((*restored->sessionIdentifierMetadata())["_destURL"], platform::Value(destination->absoluteString()));

  // Asked again, the live one answers.
  EXPECT_EQ(QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(identifier).get(), restored.get());
  EXPECT_EQ(QVTx_PLWSessionFetcher::sessionIdentifierToFetcherMap().at(identifier).get(), restored.get());
}

TEST_F(BackgroundSessionTest, IdentifiersOfAnotherPrefixOrWithoutReadableMetadataRestoreNothingFromThem) {
  EXPECT_FALSE(QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier("com.example.other_ABC"));
  // The suffixes stand for no metadata, broken JSON, valid JSON that is not an object, and an
  // underscore with nothing after it. A fetcher still comes back in these cases, just without
  // metadata.
  struct Case {
    std::string suffix;
  } cases[] = {{""}, {"_{not json"}, {"_[1,2]"}, {"_"}};
  for (const auto& c : cases) {
    // The index keeps the identifiers apart, so one case cannot be answered by the fetcher of
    // another. Case 2, for example, ends in "_0000-2_[1,2]".
    std::string identifier = std::string(kPLWSessionFetcherIdentifierPrefix) + "_0000-" + std::to_string(&c - cases) + c.suffix;
    auto f = QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(identifier);
    ASSERT_TRUE(f) << identifier;
    EXPECT_FALSE(f->sessionIdentifierMetadata()) << identifier;
    EXPECT_FALSE(f->sessionUserInfo()) << identifier;
    EXPECT_FALSE(f->destinationFileURL()) << identifier;
  }
  // Keys of the fetcher's own are hidden, and no user info is stored then.
  auto f = fetcher("/x");
  f->setDestinationFileURL(platform::URL::fileURLWithPath(temp_.file("d")));
  // The metadata holds nothing but the destination key here. With that key hidden, the user info
  // must be absent and not an empty dictionary.
  auto restored = QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(f->createSessionIdentifierWithMetadata(std::nullopt));
  EXPECT_FALSE(restored->sessionUserInfo());
}

TEST_F(BackgroundSessionTest, TheListHoldsRunningBackgroundFetchesAndLosesEachAsItFinishes) {
  auto firstGate = heldPath("/one", "first");
  auto secondGate = heldPath("/two", "second");
  auto first = backgroundFetcher("/one");
  auto second = backgroundFetcher("/two");
  auto firstOutcome = begin(first);
  auto secondOutcome = begin(second);
  // Both requests have arrived and both gates are shut, so the two fetches are certain to be
  // running when the list is read.
  ASSERT_TRUE(server_->waitForRequestCount(2, 10));
  ASSERT_TRUE(first->sessionIdentifier() && second->sessionIdentifier());
  EXPECT_TRUE(first->usingBackgroundSession());
  // With no destination or user info there is no JSON part, so the identifier ends at the UUID.
  EXPECT_TRUE(std::regex_match(*first->sessionIdentifier(),
                               std::regex("com\\.quenlo\\.PLWSessionFetcher_" + kUUIDPattern)));
  EXPECT_EQ(storedList(), (std::vector<std::string>{*first->sessionIdentifier(), *second->sessionIdentifier()}));
  // A background fetch holds no application background task.
  EXPECT_EQ(first->backgroundTaskIdentifier(), platform::kInvalidBackgroundTask);

  firstGate->open();
  ASSERT_TRUE(pumpUntil([&] { return firstOutcome->done; }));
  EXPECT_EQ(firstOutcome->data->toString(), "first");
  // One entry goes when its fetch completes, the other when its fetch is stopped. With the last
  // entry gone the key itself must be removed, not left holding an empty array.
  EXPECT_EQ(storedList(), (std::vector<std::string>{*second->sessionIdentifier()}));
  second->stopFetching();
  EXPECT_FALSE(listKeyPresent());
}

// Adding to the list means reading it, changing it and writing it back. If two threads could
// interleave there, one write would undo the other and fewer than 16 entries would remain.
TEST_F(BackgroundSessionTest, FetchersStartingTogetherLoseNoIdentifierFromTheList) {
  std::vector<Ref<QVTx_PLWSessionFetcher>> fetchers;
  for (int i = 0; i < 16; ++i) {
    fetchers.push_back(QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(
        std::string(kPLWSessionFetcherIdentifierPrefix) + "_together-" + std::to_string(i)));
  }
  std::vector<std::thread> threads;
  for (auto& f : fetchers) threads.emplace_back([f] { f->addPersistedBackgroundSessionToDefaults(); });
  for (auto& t : threads) t.join();
  // The threads run in no fixed order, so just the number of entries is compared.
  EXPECT_EQ(storedList().size(), fetchers.size());
  threads.clear();
  for (auto& f : fetchers) threads.emplace_back([f] { f->removePersistedBackgroundSessionFromDefaults(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(listKeyPresent());
}

// Two fetchers hold the same identifier here, but the map entry belongs to the second. A fetcher
// that is destroyed must check that the entry is its own before removing it.
TEST_F(BackgroundSessionTest, ADyingFetcherLeavesTheEntryOfTheFetcherThatTookItsIdentifier) {
  auto original = fetcher("/x");
  std::string identifier = original->createSessionIdentifierWithMetadata(std::nullopt);
  auto taker = QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(identifier);
  original = nullptr;
  auto map = QVTx_PLWSessionFetcher::sessionIdentifierToFetcherMap();
  ASSERT_TRUE(map.count(identifier));
  EXPECT_EQ(map.at(identifier).get(), taker.get());
  EXPECT_EQ(QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(identifier).get(), taker.get());
}

TEST_F(BackgroundSessionTest, AFetcherDroppedWhileItsTaskRunsIsReattachedByTheStartUpCall) {
  auto gate = heldPath("/download", "restored body");
  auto f = backgroundFetcher("/download");
  const std::string destination = temp_.file("restored.bin");
  f->setDestinationFileURL(platform::URL::fileURLWithPath(destination));
  begin(f);
  ASSERT_TRUE(server_->waitForRequestCount(1, 10));
  // A missing identifier becomes an empty string, which makes the next comparison fail instead of
  // dereferencing an empty optional.
  const std::string identifier = f->sessionIdentifier().value_or("");
  EXPECT_EQ(storedList(), std::vector<std::string>{identifier});

  // The process "ends": the session lets go of the fetcher, the task goes on.
  platform::URLSession::detachBackgroundSessions();
  // The weak reference is taken while f still holds the object. Work already queued may hold it a
  // little longer, hence the wait until it expires.
  platform::WeakRef<QVTx_PLWSessionFetcher> weak(f);
  f = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return weak.expired(); }, 5));
  // The map forgets a destroyed fetcher while the stored list keeps its identifier. That
  // difference is what the start-up call works from.
  EXPECT_FALSE(QVTx_PLWSessionFetcher::sessionIdentifierToFetcherMap().count(identifier));

  auto restored = transport::restoreBackgroundSessions();
  ASSERT_EQ(restored.size(), 1u);
  Ref<QVTx_PLWSessionFetcher> again = restored[0];
  EXPECT_EQ(again->sessionIdentifier(), identifier);
  EXPECT_TRUE(again->wasCreatedFromBackgroundSession());
  // No one set a destination on the restored fetcher; it came out of the identifier, and the body
  // must end up there.
  EXPECT_EQ(again->destinationFileURL()->path(), destination);
  // A second start-up call finds the live fetcher.
  EXPECT_EQ(transport::restoreBackgroundSessions().at(0).get(), again.get());

  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return !again->isFetching(); }));
  EXPECT_EQ(readFile(destination), "restored body");
  EXPECT_FALSE(listKeyPresent());
  // The one request the server saw was the original one.
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(BackgroundSessionTest, TheSystemHandlerRunsOnceWhenEventsFinishAndKeepsTheSessionFromAStop) {
  testing_support::ConsoleCapture console;
  QVTx_PLWSessionFetcher::setSystemCompletionHandler([] {}, std::nullopt);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"+[QVTx_PLWSessionFetcher setSystemCompletionHandler:"
                                                      "forSessionIdentifier:] with nil identifier"});

  auto gate = heldPath("/events", "e");
  auto f = backgroundFetcher("/events");
  begin(f);
  ASSERT_TRUE(server_->waitForRequestCount(1, 10));
  const std::string identifier = *f->sessionIdentifier();
  int calls = 0;
  // Stores the handler under the identifier. It captures calls by reference, so it has to run
  // before the test returns.
  QVTx_PLWSessionFetcher::applicationHandleEventsForBackgroundURLSession(identifier, [&] { ++calls; });
  ASSERT_TRUE(f->systemCompletionHandler());
  Ref<platform::URLSession> session = f->session();
  ASSERT_TRUE(session);
  // While a system handler is pending, a stop leaves the session in place, because the call that
  // reports its events as finished is still to come.
  f->stopFetching();
  EXPECT_EQ(f->session().get(), session.get());

  // The first call takes the handler out, runs it and lets go of the session. The second finds no
  // handler, so the count stays at 1.
  f->didFinishEventsForBackgroundURLSession(session);
  f->didFinishEventsForBackgroundURLSession(session);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(QVTx_PLWSessionFetcher::systemCompletionHandlerForSessionIdentifier(identifier));
  EXPECT_FALSE(f->session());
  EXPECT_TRUE(session->isInvalidated());
}

// The stored identifier has no task behind it. The clock first moves 0.9 s, below the one-second
// limit, so early is 0; another 0.2 s makes 1.1 s and the fetch fails with -4. The list must be
// empty by then as well. The short pumps with a false predicate just give queued work time to run.
TEST(BackgroundSessionRestore, ASessionWithoutTasksFailsWithMinusFourAfterOneSecondInAFreshProcess) {
  QVT_EXPECT_IN_FRESH_PROCESS("^code=-4 domain=com.quenlo.PLWSessionFetcher early=0 list=0$", {
    platform::TestTimeSource clock;
    const std::string identifier = std::string(kPLWSessionFetcherIdentifierPrefix) + "_11111111-2222-3333-4444-555555555555";
    QVTx_PLWSessionFetcher::fetcherUserDefaults()->setObject(platform::Array{identifier},
                                                             kPLWSessionFetcherBackgroundSessionsDefaultsKey);
    auto restored = transport::restoreBackgroundSessions();
    if (restored.size() != 1) std::_Exit(3);
    auto outcome = std::make_shared<Outcome>();
    restored[0]->setCompletionHandler([outcome](std::optional<Bytes>, std::optional<Error> error) {
      outcome->done = true;
      outcome->error = error;
    });
    pumpUntil([] { return false; }, 0.05);
    clock.advance(0.9);
    pumpUntil([] { return false; }, 0.05);
    const bool early = outcome->done;
    clock.advance(0.2);
    pumpUntil([&] { return outcome->done; }, 10);
    std::fprintf(stderr, "code=%lld domain=%s early=%d list=%d", outcome->error ? (long long)outcome->error->code() : 0LL,
                 outcome->error ? outcome->error->domain().c_str() : "", early ? 1 : 0, listKeyPresent() ? 1 : 0);
  });
}

}  // namespace
}  // namespace transport_testing
