/*
 * Exercises the client description, the signed cookie record and the client state, mostly over
 * in-memory defaults so that cases share nothing on disk. Persistence is checked by building a
 * second store or state over the same defaults and reading back what the first one wrote. Two
 * checks leave the process: a Python script recomputes the record's signature, and a child run of
 * this same binary loads a cookie that the parent saved to a temporary directory. Helper scopes
 * swap process-wide settings, the main bundle and the defaults directory, and put them back on
 * destruction.
 */
#include "server/client_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "testing/temp_dir.h"

namespace {

using qvtcore::zoma::CookieStore;

// Writes two lowercase digits per byte, high half first, so binary records and keys can travel as
// command-line arguments and be read by Python's bytes.fromhex.
std::string hex(const platform::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += digits[bytes.data()[i] >> 4];
    text += digits[bytes.data()[i] & 15];
  }
  return text;
}

class MainBundleScope {
 public:
  // The initializer list runs before the body, so the previous bundle is saved before the
  // replacement is installed; the destructor then restores it even when an ASSERT leaves the test
  // early.
  explicit MainBundleScope(platform::Dictionary info) : saved_(platform::Bundle::mainBundle()) {
    platform::Bundle::setMainBundle(platform::Bundle::bundleWithInfoDictionary("/nonexistent/app", std::move(info)));
  }
  ~MainBundleScope() { platform::Bundle::setMainBundle(saved_); }

 private:
  platform::Ref<platform::Bundle> saved_;
};

// Suites opened in this scope keep their files in a temporary directory.
class DefaultsDirectory {
 public:
  DefaultsDirectory() { platform::UserDefaults::setStorageDirectory(dir_.path(), true); }
  // A destructor's body runs before its members are destroyed, so the defaults stop pointing at
  // the directory while dir_ still exists.
  ~DefaultsDirectory() { platform::UserDefaults::setStorageDirectory(std::nullopt, false); }
  const std::string& path() const { return dir_.path(); }

 private:
  testing_support::ScopedTempDir dir_;
};

TEST(QVTZOMAClientDescription, RefusesBadArgumentsAndFillsTheSDKFieldsOnlyWithAnSDKVersion) {
  MainBundleScope bundle({{"CFBundleIdentifier", platform::Value("com.example.app")},
                          {"CFBundleVersion", platform::Value("7.1")}});
  // One broken argument per row: 3 is both token bits together (1 | 2), then no language, an empty
  // first language, an empty channel and an absent channel.
  struct Refused {
    std::vector<std::string> languages;
    std::uint64_t tokens;
    std::optional<std::string> channel;
  } refused[] = {{{"en"}, 3, "store"}, {{}, 0, "store"}, {{""}, 0, "store"}, {{"en"}, 0, ""}, {{"en"}, 0, std::nullopt}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(QVTZOMAClientDescription::initWithLanguages(r.languages, r.tokens, r.channel));
  }

  // A single token bit is accepted. With no SDK version, the bundle's 7.1 becomes the software
  // version.
  auto plain = QVTZOMAClientDescription::initWithLanguages({"de", "en"}, 2, "store");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->firstLanguage(), "de");
  EXPECT_EQ(plain->softwareVersion(), "7.1");
  EXPECT_EQ(plain->bundleID(), "com.example.app");
  EXPECT_EQ(plain->platformID().rfind("ios:", 0), 0u);
  EXPECT_FALSE(plain->APIKey());
  EXPECT_FALSE(plain->SDKAppVersion());
  EXPECT_FALSE(plain->basedOnVDWVersion());
  EXPECT_FALSE(plain->enterpriseSDK());
  EXPECT_EQ(plain->copy(), plain);

  // With an SDK version the roles shift: 3.0 is now the software version and the bundle's 7.1
  // moves to the SDK app version.
  auto sdk = QVTZOMAClientDescription::initWithLanguages({"en"}, 1, "store", "3.0", "2.5", "key", true);
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->softwareVersion(), "3.0");
  EXPECT_EQ(sdk->SDKAppVersion(), "7.1");
  EXPECT_EQ(sdk->basedOnVDWVersion(), "2.5");
  EXPECT_EQ(sdk->APIKey(), "key");
  EXPECT_TRUE(sdk->enterpriseSDK());
}

TEST(QVTZOMACookieStore, RecordIsLittleEndianFieldByFieldAndSignedAsPythonComputesIt) {
  std::vector<std::uint8_t> keyBytes(64);
  // The cast wraps modulo 256, so the last byte is 63 * 7 + 1 = 442, stored as 186. Since 7 is
  // odd, all 64 bytes differ, and a reordered or truncated key would change the signature.
  for (std::size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const platform::Bytes key(keyBytes.data(), keyBytes.size());
  // Each byte of the cookie is different, so a wrong byte order would show as another number in
  // the script's output.
  const std::uint64_t cookie = 0x0102030405060708ull;
  // The fraction .25 is exact in binary, so Python's repr prints the very same digits.
  const double savedAt = 789012345.25;
  const platform::Bytes record = CookieStore::MakeRecord(cookie, savedAt, key);
  ASSERT_EQ(record.size(), 48u);

  // An independent reading of the same bytes: struct for the layout, hmac
  // for the signature over bytes 0-1, 8-15 and 16-23.
  const std::string script =
      "import hmac,hashlib,struct,sys\n"
      "r=bytes.fromhex(sys.argv[1]); k=bytes.fromhex(sys.argv[2])\n"
      "f,t,c=struct.unpack('<H6xdQ',r[:24])\n"
      "m=hmac.new(k,r[0:2]+r[8:16]+r[16:24],hashlib.sha1).digest()\n"
      "print(f, repr(t), c, int(m==r[24:44]), int(r[2:8]==bytes(6)), int(r[44:48]==bytes(4)))\n";
  int status = -1;
  // The script is passed between double quotes, so its own strings must use single quotes.
  const std::string output = testing_support::runCommand(
      std::string(QVT_SYSTEM_PYTHON) + " -c \"" + script + "\" " + hex(record) + " " + hex(key), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "0 789012345.25 72623859790382856 1 1 1\n");

  EXPECT_EQ(CookieStore::VerifyRecord(record, key), cookie);
  struct Change {
    std::size_t offset;
    bool stillVerifies;
  } changes[] = {{0, false}, {1, false}, {2, true}, {7, true}, {8, false}, {15, false},
                 {16, false}, {23, false}, {24, false}, {43, false}, {44, true}, {47, true}};
  // Flips one bit at the first and last byte of each field. Bytes 2-7 and 44-47 are padding
  // outside the signature, so changes there pass; a change in a signed field or in the signature
  // at 24-43 must fail.
  for (const Change& c : changes) {
    std::vector<std::uint8_t> changed(record.data(), record.data() + record.size());
    changed[c.offset] ^= 0x40;
    EXPECT_EQ(CookieStore::VerifyRecord(platform::Bytes(changed.data(), changed.size()), key).has_value(),
              c.stillVerifies)
        << "offset " << c.offset;
  }
  // The missing byte is unsigned padding, so only the length check can refuse this record.
  EXPECT_FALSE(CookieStore::VerifyRecord(platform::Bytes(record.data(), 47), key));
  std::vector<std::uint8_t> otherKey = keyBytes;
  otherKey[0] ^= 1;
  EXPECT_FALSE(CookieStore::VerifyRecord(record, platform::Bytes(otherKey.data(), otherKey.size())));
}

TEST(QVTZOMACookieStore, TheInstallationKeyIsRandomPerStoreFileAndReadBack) {
  auto first = platform::UserDefaults::inMemoryUserDefaults();
  auto second = platform::UserDefaults::inMemoryUserDefaults();
  CookieStore(first).SaveCookie(42);
  CookieStore(second).SaveCookie(42);
  const auto keyA = first->dataForKey(kQVTVuskUserCookieSigningKeyKey);
  const auto keyB = second->dataForKey(kQVTVuskUserCookieSigningKeyKey);
  ASSERT_TRUE(keyA && keyB);
  EXPECT_EQ(keyA->size(), 64u);
  // Both stores saved the same cookie, so the difference can only come from how each key was made.
  EXPECT_NE(*keyA, *keyB);
  EXPECT_EQ(CookieStore(first).LoadCookie(), 42u);

  // A record moved to another installation does not verify there.
  second->setObject(*first->dataForKey(kQVTVuskUserCookieKey), kQVTVuskUserCookieKey);
  // The copied record is intact, but the second store still holds its own key, so the signature
  // fails and the cookie reads as 0, just like a missing record.
  EXPECT_EQ(CookieStore(second).LoadCookie(), 0u);
  // A host's own key signs instead.
  const platform::Bytes hostKey(std::string(64, 'k').data(), 64);
  CookieStore(second, hostKey).SaveCookie(9);
  EXPECT_EQ(CookieStore(second, hostKey).LoadCookie(), 9u);
  // The record signed with the host's key replaced the earlier one, and a store without that key
  // falls back to the installation's key.
  EXPECT_EQ(CookieStore(second).LoadCookie(), 0u);
}

// Run only as the child of the next test: prints the cookie it loads.
TEST(QVTZOMACookieStoreChild, DISABLED_LoadsTheCookieSavedByTheParent) {
  const char* dir = std::getenv("QVT_COOKIE_TEST_DIR");
  ASSERT_TRUE(dir);
  // Must come before the suite is opened, so that the child reads the parent's files.
  platform::UserDefaults::setStorageDirectory(std::string(dir), true);
  auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::initWithSuiteName("cookie-test"));
  std::printf("cookie=%llu\n", static_cast<unsigned long long>(state->userCookie()));
  platform::UserDefaults::setStorageDirectory(std::nullopt, false);
}

TEST(QVTZOMACookieStore, ASecondProcessVerifiesTheFirstOnesRecord) {
  DefaultsDirectory directory;
  auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::initWithSuiteName("cookie-test"));
  state->updateUserCookie(4242);
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the one byte held back keep the path a
  // valid C string.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int status = -1;
  // The disabled child test runs only with the extra flag, and the filter keeps the child from
  // running this test again and starting children without end.
  const std::string output = testing_support::runCommand(
      "QVT_COOKIE_TEST_DIR='" + directory.path() + "' '" + self +
          "' --gtest_also_run_disabled_tests --gtest_filter=QVTZOMACookieStoreChild.*",
      &status);
  EXPECT_EQ(status, 0) << output;
  // The newline in the pattern makes the match exact, so cookie=42420 would not pass.
  EXPECT_NE(output.find("cookie=4242\n"), std::string::npos) << output;
}

class RecordingMonitor : public QVTZOMAClientStateHamselMonitor {
 public:
  void clientState(QVTZOMAClientState*, const std::optional<std::string>& cookie) override { seen.push_back(cookie); }
  std::vector<std::optional<std::string>> seen;
};

TEST(QVTZOMAClientState, KeepsTheFirstCookieUntilClearedAndPersistsWhatTheServiceIssues) {
  auto defaults = platform::UserDefaults::inMemoryUserDefaults();
  auto state = QVTZOMAClientState::initWithDefaults(defaults);
  EXPECT_EQ(state->userCookie(), 0u);
  state->updateUserCookie(0);
  state->updateUserCookie(7);
  state->updateUserCookie(9);
  EXPECT_EQ(state->userCookie(), 7u);
  EXPECT_EQ(QVTZOMAClientState::initWithDefaults(defaults)->userCookie(), 7u);

  // The state holds its monitor weakly, so this local reference is what keeps it alive for the
  // calls below.
  auto monitor = platform::make<RecordingMonitor>();
  state->setHamselMonitor(monitor);
  auto reply = QVTx_VDWClientPropertiesResponseProto::message();
  reply->setNewCohort("cohort");
  reply->setNewLegalCountry("DE");
  reply->setNewHamselZuvCookie("hamsel");
  reply->dunmerryToken()->setZuv("zuv");
  // Skipping user state leaves out the cohort and the token, while the legal country and the
  // hamsel cookie are still taken.
  state->updateFromVDWClientPropertiesResponseProto(reply.get(), /*skipUserState=*/true);
  EXPECT_FALSE(state->clientCohort());
  EXPECT_FALSE(state->dunmerryToken());
  EXPECT_EQ(state->legalCountry(), "DE");
  EXPECT_EQ(state->hamselCookie(), "hamsel");
  state->updateFromVDWClientPropertiesResponseProto(reply.get(), /*skipUserState=*/false);
  EXPECT_EQ(state->clientCohort(), "cohort");
  ASSERT_TRUE(state->dunmerryToken());
  EXPECT_EQ(state->dunmerryToken()->zuv(), "zuv");
  // One entry per reply: the monitor is told again even though the second reply carries the same
  // cookie.
  EXPECT_EQ(monitor->seen, (std::vector<std::optional<std::string>>{"hamsel", "hamsel"}));

  auto reloaded = QVTZOMAClientState::initWithDefaults(defaults);
  EXPECT_EQ(reloaded->clientCohort(), "cohort");
  EXPECT_EQ(reloaded->legalCountry(), "DE");
  EXPECT_EQ(reloaded->hamselCookie(), "hamsel");
  ASSERT_TRUE(reloaded->dunmerryToken());
  EXPECT_EQ(reloaded->dunmerryToken()->zuv(), "zuv");

  // Only bit 2 is set, so the token, whose bit is 1, is dropped and the cookie stays.
  state->synchronizeToClientTokenOptions(kQVTZOMATokenOptionHamselCookie);
  EXPECT_FALSE(state->dunmerryToken());
  EXPECT_EQ(state->hamselCookie(), "hamsel");
  state->clearVDWServerTokens();
  EXPECT_EQ(state->userCookie(), 0u);
  EXPECT_FALSE(state->legalCountry());
  EXPECT_FALSE(state->hamselCookie());
  EXPECT_EQ(state->clientCohort(), "cohort");
  EXPECT_EQ(monitor->seen.size(), 2u);  // dropping tokens tells no one
  // The same 9 that was ignored while 7 was held is accepted once clearing has set the cookie back
  // to 0.
  state->updateUserCookie(9);
  EXPECT_EQ(state->userCookie(), 9u);
  // A fresh state sees only what reached the defaults, so this shows that clearing removed the
  // stored legal country too.
  auto after = QVTZOMAClientState::initWithDefaults(defaults);
  EXPECT_EQ(after->userCookie(), 9u);
  EXPECT_FALSE(after->legalCountry());
}

TEST(QVTZOMAClientState, WithoutDefaultsKeepsStateInMemoryOnly) {
  auto state = QVTZOMAClientState::init();
  state->updateUserCookie(5);
  // No monitor is set here, so this also covers setting the cookie with nobody to tell.
  state->setHamselCookie("h");
  EXPECT_EQ(state->userCookie(), 5u);
  EXPECT_EQ(state->hamselCookie(), "h");
  state->clearVDWServerTokens();
  EXPECT_EQ(QVTZOMAClientState::init()->userCookie(), 0u);
}

TEST(QVTZOMAClientState, AnUnreadableStoredTokenReadsAsNone) {
  auto defaults = platform::UserDefaults::inMemoryUserDefaults();
  // Every byte has its top bit set, which in protobuf encoding means the number continues, so the
  // first field tag never ends and parsing must fail.
  defaults->setObject(platform::Value(platform::Bytes("\xff\xff\xff", 3)), kQVTVuskUserClientDunmerryTokenKey);
  EXPECT_FALSE(QVTZOMAClientState::initWithDefaults(defaults)->dunmerryToken());
}

}  // namespace
