/*
 * Describes the client to the server and keeps the tokens the server hands back, both in memory
 * and in user defaults. The description is a snapshot that is validated once, when it is built.
 * The user cookie is stored as a signed record and is accepted on loading only if its signature
 * matches; the other values are stored plainly. The client state loads everything on creation and
 * then changes it under one mutex, writing each change through to the defaults and telling a
 * weakly held monitor about a newly set or received Hamsel cookie. Two device checks for voice and
 * cellular data stand apart from this.
 */
#include "server/client_state.h"

#include <net/if.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "base/device_facts.h"
#include "platform/bundle.h"
#include "platform/class_info.h"
#include "platform/device.h"
#include "platform/digest.h"
#include "platform/format.h"
#include "platform/time_source.h"

PLATFORM_DEFINE_CLASS(QVTZOMAClientDescription, platform::Object)
PLATFORM_DEFINE_CLASS(QVTZOMAClientState, platform::Object)

namespace {

// Seconds from 1970-01-01 to 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

// Gives nullopt without a main bundle, and also when the version entry is missing or is not a
// string.
std::optional<std::string> bundleVersion() {
  platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  const platform::Value value = bundle->objectForInfoDictionaryKey(platform::kBundleVersionKey);
  if (const std::string* text = value.string()) return *text;
  return std::nullopt;
}

// A patch version of zero is left out: 12.4.0 gives "12.4" and 12.4.1 gives "12.4.1". An unknown
// version gives an empty string.
std::string systemVersionString() {
  auto version = platform::deviceSettings().operatingSystemVersion;
  if (!version) return "";
  std::string text = std::to_string(version->majorVersion) + "." + std::to_string(version->minorVersion);
  if (version->patchVersion != 0) text += "." + std::to_string(version->patchVersion);
  return text;
}

// Writes the lowest byte first whatever the machine's own byte order, so the record layout is
// fixed: 0x0102 in two bytes becomes 02 01.
void putLE(std::uint8_t* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLE(const std::uint8_t* at, std::size_t size) {
  std::uint64_t value = 0;
  // Widened before the shift, because a byte would otherwise be promoted to int, which is too
  // narrow for shifts of up to 56 bits.
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// The signed bytes of a record: 0-1, then 8-15, then 16-23.
platform::Bytes signature(const std::uint8_t* record, const platform::Bytes& key) {
  // 2 + 16 = 18 bytes. The time at 8 and the cookie at 16 are adjacent, so one copy takes both.
  // The caller must pass at least 24 readable bytes.
  std::uint8_t message[18];
  std::memcpy(message, record, 2);
  std::memcpy(message + 2, record + 8, 16);
  return platform::hmacSHA1(key, platform::Bytes(message, sizeof message));
}

platform::Bytes randomKey() {
  std::vector<std::uint8_t> key(qvtcore::zoma::kCookieSigningKeySize);
  // RAND_bytes returns 1 on success; any other result means the buffer cannot be used as it is.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::random_device device;  // the kernel's generator, when OpenSSL cannot seed
    for (auto& byte : key) byte = static_cast<std::uint8_t>(device());
  }
  return platform::Bytes(std::move(key));
}

// The key of stores without defaults: one per process.
const platform::Bytes& processKey() {
  // Initialised once, on first use, even when several threads get here together.
  static const platform::Bytes key = randomKey();
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// QVTZOMAClientDescription

platform::Ref<QVTZOMAClientDescription> QVTZOMAClientDescription::initWithLanguages(
    const std::vector<std::string>& languages, std::uint64_t enabledVDWTokens,
    const std::optional<std::string>& distributionChannel, const std::optional<std::string>& SDKVersion,
    const std::optional<std::string>& coreVersion, const std::optional<std::string>& APIKey, bool enterpriseSDK) {
  // The two token kinds exclude each other, so a request for both is refused below with a null
  // result.
  const bool bothTokens = (enabledVDWTokens & kQVTZOMATokenOptionDunmerryToken) &&
                          (enabledVDWTokens & kQVTZOMATokenOptionHamselCookie);
  // The check for an empty list has to come before `front()`, which is undefined on an empty
  // vector.
  if (bothTokens || languages.empty() || languages.front().empty() || !distributionChannel ||
      distributionChannel->empty()) {
    return nullptr;
  }
  platform::Ref<QVTZOMAClientDescription> d(new QVTZOMAClientDescription());
  d->firstLanguage_ = languages.front();
  d->enabledVDWTokens_ = enabledVDWTokens;
  d->distributionChannel_ = *distributionChannel;
  d->platformID_ = "ios:" + QVTSystemInfo::deviceModel();
  platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
  d->bundleID_ = bundle ? bundle->bundleIdentifier().value_or("") : "";
  d->osVersion_ = systemVersionString();
  const std::optional<std::string> version = bundleVersion();
  // With an SDK version, that is the software version and the bundle's version is reported as the
  // app's. Without one, the bundle's version is the software version, and the core version, API
  // key and enterprise flag passed in are ignored.
  if (SDKVersion) {
    d->softwareVersion_ = *SDKVersion;
    d->basedOnVDWVersion_ = coreVersion;
    d->SDKAppVersion_ = version;
    d->APIKey_ = APIKey;
    d->enterpriseSDK_ = enterpriseSDK;
  } else {
    d->softwareVersion_ = version.value_or("");
  }
  d->screenDensity_ = qvtcore::system::DisplayInfo::ClientPropertiesScreenPixelDensity();
  d->screenScale_ = qvtcore::system::DisplayInfo::ClientInformationIosScreenScale();
  return d;
}

// ---------------------------------------------------------------------------
// CookieStore

namespace qvtcore::zoma {

CookieStore::CookieStore(platform::Ref<platform::UserDefaults> defaults, std::optional<platform::Bytes> signingKey)
    : defaults_(std::move(defaults)), signingKey_(std::move(signingKey)) {}

// Tries the key given or found earlier, then the process key if there are no defaults, then a
// stored key of the right size, and makes a new one last. A stored key of another size is
// replaced, and records signed with it no longer verify.
platform::Bytes CookieStore::SigningKey() {
  if (signingKey_) return *signingKey_;
  if (!defaults_) return processKey();
  if (std::optional<platform::Bytes> stored = defaults_->dataForKey(kQVTVuskUserCookieSigningKeyKey);
      stored && stored->size() == kCookieSigningKeySize) {
    signingKey_ = *stored;
    return *signingKey_;
  }
  defaults_->setObject(platform::Value(randomKey()), kQVTVuskUserCookieSigningKeyKey);
  defaults_->synchronize();
  // Read back: when two processes made a key at once, both keep the one
  // that was stored last.
  signingKey_ = defaults_->dataForKey(kQVTVuskUserCookieSigningKeyKey);
  return *signingKey_;
}

// Layout: a 16-bit zero at 0, zero bytes at 2 to 7, the time at 8, the cookie at 16 and the
// signature at 24 to 43. The record size therefore has to be at least 44.
platform::Bytes CookieStore::MakeRecord(std::uint64_t cookie, double savedAt, const platform::Bytes& key) {
  std::uint8_t record[kCookieRecordSize] = {};
  putLE(record, 0, 2);
  std::uint64_t timeBits;
  // Copies the bit pattern of the double; a cast would convert the value and lose its fraction.
  std::memcpy(&timeBits, &savedAt, sizeof timeBits);
  putLE(record + 8, timeBits, 8);
  putLE(record + 16, cookie, 8);
  // Computed only after the time and the cookie are in place, since the signature covers them.
  const platform::Bytes mac = signature(record, key);
  std::memcpy(record + 24, mac.data(), 20);
  return platform::Bytes(record, sizeof record);
}

std::optional<std::uint64_t> CookieStore::VerifyRecord(const platform::Bytes& record, const platform::Bytes& key) {
  // Must come before the signature check, which reads bytes up to offset 43.
  if (record.size() < kCookieRecordSize) return std::nullopt;
  const platform::Bytes mac = signature(record.data(), key);
  if (mac.size() != 20 || std::memcmp(mac.data(), record.data() + 24, 20) != 0) return std::nullopt;
  return getLE(record.data() + 16, 8);
}

// Zero means "no cookie". Missing defaults, a missing record and a failed signature check all end
// in it, so the caller need not tell them apart.
std::uint64_t CookieStore::LoadCookie() {
  if (!defaults_) return 0;
  std::optional<platform::Bytes> record = defaults_->dataForKey(kQVTVuskUserCookieKey);
  if (!record) return 0;
  return VerifyRecord(*record, SigningKey()).value_or(0);
}

// Returns the cookie so the caller can assign the result directly. Without defaults the cookie
// lives only in the caller's memory.
std::uint64_t CookieStore::SaveCookie(unsigned long long cookie) {
  if (!defaults_) return cookie;
  // Seconds since the start of 2001, so a wall time of 978307260 is stored as 60.
  const double now = platform::timeNow(platform::TimeBase::Wall) - kReferenceDateOffset;
  defaults_->setObject(platform::Value(MakeRecord(cookie, now, SigningKey())), kQVTVuskUserCookieKey);
  defaults_->synchronize();
  return cookie;
}

void CookieStore::DeleteCookie() {
  if (!defaults_) return;
  // Only the record goes. The signing key stays and serves the next cookie.
  defaults_->removeObjectForKey(kQVTVuskUserCookieKey);
  defaults_->synchronize();
}

}  // namespace qvtcore::zoma

// ---------------------------------------------------------------------------
// QVTZOMAClientState

QVTZOMAClientState::QVTZOMAClientState(platform::Ref<platform::UserDefaults> defaults,
                                       std::optional<platform::Bytes> key)
    : defaults_(defaults), cookieStore_(defaults, std::move(key)) {}

platform::Ref<QVTZOMAClientState> QVTZOMAClientState::initWithDefaults(platform::Ref<platform::UserDefaults> defaults,
                                                                      std::optional<platform::Bytes> cookieSigningKey) {
  platform::Ref<QVTZOMAClientState> state(new QVTZOMAClientState(defaults, std::move(cookieSigningKey)));
  // Without defaults there is nothing to load, and the state works in memory only.
  if (!defaults) return state;
  platform::RecursiveMutexLock lock(state->mutex_);
  state->userCookie_ = state->cookieStore_.LoadCookie();
  state->clientCohort_ = defaults->stringForKey(kQVTVuskUserClientCohortKey);
  state->legalCountry_ = defaults->stringForKey(kQVTVuskUserClientLegalCountryKey);
  state->hamselCookie_ = defaults->stringForKey(kQVTVuskUserClientHamselCookieKey);
  if (std::optional<platform::Bytes> token = defaults->dataForKey(kQVTVuskUserClientDunmerryTokenKey);
      token && !token->empty()) {
    platform::Error error;
    state->dunmerryToken_ = QVTx_VDWDunmerryTokenProto::parseFromData(*token, &error);
  }
  return state;
}

platform::Ref<QVTZOMAClientState> QVTZOMAClientState::defaultState() {
  // Allocated once and never deleted, so it can still be used while other static objects are being
  // destroyed at exit.
  static platform::Ref<QVTZOMAClientState>* shared =
      new platform::Ref<QVTZOMAClientState>(initWithDefaults(QVTUserDefaults::sharedUserDefaults()));
  return *shared;
}

std::uint64_t QVTZOMAClientState::userCookie() const {
  platform::RecursiveMutexLock lock(mutex_);
  return userCookie_;
}
std::optional<std::string> QVTZOMAClientState::clientCohort() const {
  platform::RecursiveMutexLock lock(mutex_);
  return clientCohort_;
}
std::optional<std::string> QVTZOMAClientState::legalCountry() const {
  platform::RecursiveMutexLock lock(mutex_);
  return legalCountry_;
}
platform::Ref<QVTx_VDWDunmerryTokenProto> QVTZOMAClientState::dunmerryToken() const {
  platform::RecursiveMutexLock lock(mutex_);
  return dunmerryToken_;
}
std::optional<std::string> QVTZOMAClientState::hamselCookie() const {
  platform::RecursiveMutexLock lock(mutex_);
  return hamselCookie_;
}

platform::Ref<QVTZOMAClientStateHamselMonitor> QVTZOMAClientState::hamselMonitor() const {
  platform::RecursiveMutexLock lock(mutex_);
  // The monitor is held weakly, so this gives null once its owner has released it.
  return hamselMonitor_.lock();
}
void QVTZOMAClientState::setHamselMonitor(const platform::Ref<QVTZOMAClientStateHamselMonitor>& monitor) {
  platform::RecursiveMutexLock lock(mutex_);
  hamselMonitor_ = monitor;
}

// Does not synchronize. Callers hold the mutex, store what has changed, and then call flush()
// once.
void QVTZOMAClientState::store(const char* key, const platform::Value& value) {
  if (defaults_) defaults_->setObject(value, key);
}

void QVTZOMAClientState::flush() {
  if (defaults_) defaults_->synchronize();
}

void QVTZOMAClientState::updateUserCookie(std::uint64_t cookie) {
  platform::RecursiveMutexLock lock(mutex_);
  // The first cookie wins: after 5, an update to 7 is ignored until clearVDWServerTokens() sets
  // the field back to 0. A zero is ignored because it stands for no cookie.
  if (cookie == 0 || userCookie_ != 0) return;
  userCookie_ = cookieStore_.SaveCookie(cookie);
}

void QVTZOMAClientState::setHamselCookie(const std::optional<std::string>& cookie) {
  platform::RecursiveMutexLock lock(mutex_);
  hamselCookie_ = cookie;
  store(kQVTVuskUserClientHamselCookieKey, cookie ? platform::Value(*cookie) : platform::Value());
  flush();
  // Called with the mutex held. The mutex is recursive, so the monitor can read this object on the
  // same thread and sees the new value.
  if (platform::Ref<QVTZOMAClientStateHamselMonitor> monitor = hamselMonitor_.lock()) {
    monitor->clientState(this, cookie);
  }
}

void QVTZOMAClientState::updateFromVDWClientPropertiesResponseProto(QVTx_VDWClientPropertiesResponseProto* response,
                                                                    bool skipUserState) {
  if (!response) return;
  // Filled under the lock and used after it is released, so here the monitor runs without holding
  // up other threads.
  std::optional<std::string> newHamsel;
  platform::Ref<QVTZOMAClientStateHamselMonitor> monitor;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // Holds back the cohort and the Dunmerry token only. The Hamsel cookie and the legal country
    // are taken in either case, and a field missing from the response keeps its current value.
    if (!skipUserState) {
      if (response->hasNewCohort()) {
        clientCohort_ = response->newCohort();
        store(kQVTVuskUserClientCohortKey, platform::Value(*clientCohort_));
      }
      if (response->hasDunmerryToken()) {
        // A copy, so that later changes to the response do not reach the stored token.
        dunmerryToken_ = response->dunmerryToken()->copy();
        store(kQVTVuskUserClientDunmerryTokenKey, platform::Value(dunmerryToken_->data()));
      }
    }
    if (response->hasNewHamselZuvCookie()) {
      hamselCookie_ = response->newHamselZuvCookie();
      store(kQVTVuskUserClientHamselCookieKey, platform::Value(*hamselCookie_));
      newHamsel = hamselCookie_;
    }
    if (response->hasNewLegalCountry()) {
      legalCountry_ = response->newLegalCountry();
      store(kQVTVuskUserClientLegalCountryKey, platform::Value(*legalCountry_));
    }
    flush();
    // The strong reference keeps the monitor alive between the unlock and the call below.
    monitor = hamselMonitor_.lock();
  }
  if (newHamsel && monitor) monitor->clientState(this, newHamsel);
}

// The caller holds the mutex. A set bit keeps its token and a cleared bit drops it from memory and
// defaults, so options with only the Dunmerry bit drop the Hamsel cookie. The monitor is not told.
void QVTZOMAClientState::synchronizeLocked(std::uint64_t options) {
  if (!(options & kQVTZOMATokenOptionDunmerryToken)) {
    dunmerryToken_ = nullptr;
    store(kQVTVuskUserClientDunmerryTokenKey, platform::Value());
  }
  if (!(options & kQVTZOMATokenOptionHamselCookie)) {
    hamselCookie_.reset();
    store(kQVTVuskUserClientHamselCookieKey, platform::Value());
  }
  flush();
}

void QVTZOMAClientState::synchronizeToClientTokenOptions(std::uint64_t options) {
  platform::RecursiveMutexLock lock(mutex_);
  synchronizeLocked(options);
}

void QVTZOMAClientState::clearVDWServerTokens() {
  platform::RecursiveMutexLock lock(mutex_);
  cookieStore_.DeleteCookie();
  // Back to zero, so that updateUserCookie() accepts a new cookie.
  userCookie_ = 0;
  legalCountry_.reset();
  store(kQVTVuskUserClientLegalCountryKey, platform::Value());
  // No bit is set, so both tokens are dropped. This call also flushes the removal of the legal
  // country above.
  synchronizeLocked(0);
}

// ---------------------------------------------------------------------------
// QVTDeviceCellularInfo

bool QVTDeviceCellularInfo::supportsVoice() { return platform::deviceModel() == "iPhone"; }

// On iOS the cellular data interfaces are named pdp_ip0, pdp_ip1 and so on, so one such name is
// enough.
bool QVTDeviceCellularInfo::supportsData() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool found = false;
  // The array ends with an entry whose index is 0 and whose name is null. The check inside keeps a
  // null name from reaching `strncmp`.
  for (struct if_nameindex* n = names; n->if_index != 0 || n->if_name; ++n) {
    if (!n->if_name) break;
    if (std::strncmp(n->if_name, "pdp_ip", 6) == 0) found = true;
  }
  // The loop does not return early on a match, so the list is released on each path that obtained
  // it.
  if_freenameindex(names);
  return found;
}
