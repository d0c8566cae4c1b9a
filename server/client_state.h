#pragma once

// Who the client is and what the map service issued to it.
//
// QVTZOMAClientDescription: fixed facts of the application and the device,
// written into every batch header and client-properties request. Immutable.
//
// QVTZOMAClientState: the state the service issues (user cookie, cohort,
// legal country, anonymous "hamsel" cookie, signed "dunmerry" token), kept in
// user defaults. Without defaults it lives in memory only.
//
// qvtcore::zoma::CookieStore: the user cookie as a signed 48-byte record
// (little-endian fields: a 16-bit 0, 6 bytes of padding, the save time as a
// double of seconds since 2001-01-01, the 64-bit cookie, a 20-byte HMAC-SHA1
// over bytes 0-1, 8-15 and 16-23, 4 bytes of padding). The 64-byte signing
// key is made at random once per installation and kept beside the record in
// the same defaults (owner-only, like every defaults file), so every later
// process verifies what an earlier one saved; a host may pass its own key.
//
//   auto description = QVTZOMAClientDescription::initWithLanguages({"en"}, 0, "store");
//   auto state = QVTZOMAClientState::initWithDefaults(platform::UserDefaults::standardUserDefaults());
//   state->updateUserCookie(42);
//
// Threading: a description needs no lock. Every field of a state is guarded
// by its lock; the hamsel monitor is called inside it from setHamselCookie
// and outside it after a client-properties reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/user_defaults.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "server/host_protocols.h"

// Token options (a bit mask): the signed client token, the anonymous cookie.
inline constexpr std::uint64_t kQVTZOMATokenOptionDunmerryToken = 1;
inline constexpr std::uint64_t kQVTZOMATokenOptionHamselCookie = 2;

class QVTZOMAClientDescription : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAClientDescription, platform::Object)

 public:
  // Null for token options with both bits, no first language or an empty
  // channel. Without an SDK version the software version is the main
  // bundle's "CFBundleVersion" and the SDK fields are empty.
  static platform::Ref<QVTZOMAClientDescription> initWithLanguages(
      const std::vector<std::string>& languages, std::uint64_t enabledVDWTokens,
      const std::optional<std::string>& distributionChannel, const std::optional<std::string>& SDKVersion,
      const std::optional<std::string>& coreVersion, const std::optional<std::string>& APIKey, bool enterpriseSDK);
  static platform::Ref<QVTZOMAClientDescription> initWithLanguages(
      const std::vector<std::string>& languages, std::uint64_t enabledVDWTokens,
      const std::optional<std::string>& distributionChannel) {
    return initWithLanguages(languages, enabledVDWTokens, distributionChannel, std::nullopt, std::nullopt,
                             std::nullopt, false);
  }

  // Immutable: a copy is the same object.
  platform::Ref<QVTZOMAClientDescription> copy() { return platform::Ref<QVTZOMAClientDescription>(this); }

  bool enterpriseSDK() const { return enterpriseSDK_; }
  std::int32_t screenDensity() const { return screenDensity_; }
  std::int32_t screenScale() const { return screenScale_; }
  const std::string& firstLanguage() const { return firstLanguage_; }
  std::uint64_t enabledVDWTokens() const { return enabledVDWTokens_; }
  const std::string& platformID() const { return platformID_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& softwareVersion() const { return softwareVersion_; }
  const std::optional<std::string>& SDKAppVersion() const { return SDKAppVersion_; }
  const std::optional<std::string>& basedOnVDWVersion() const { return basedOnVDWVersion_; }
  const std::optional<std::string>& APIKey() const { return APIKey_; }
  const std::string& distributionChannel() const { return distributionChannel_; }
  const std::string& bundleID() const { return bundleID_; }

 private:
  QVTZOMAClientDescription() = default;

  bool enterpriseSDK_ = false;
  std::int32_t screenDensity_ = 1;
  std::int32_t screenScale_ = 1;
  std::string firstLanguage_;
  std::uint64_t enabledVDWTokens_ = 0;
  std::string platformID_;
  std::string osVersion_;
  std::string softwareVersion_;
  std::optional<std::string> SDKAppVersion_;
  std::optional<std::string> basedOnVDWVersion_;
  std::optional<std::string> APIKey_;
  std::string distributionChannel_;
  std::string bundleID_;
};

namespace qvtcore::zoma {

inline constexpr std::size_t kCookieRecordSize = 48;
inline constexpr std::size_t kCookieSigningKeySize = 64;

class CookieStore {
 public:
  // Without a key of its own the store uses the installation's key (made on
  // first use and kept in `defaults`). A missing defaults store keeps
  // nothing and loads 0.
  explicit CookieStore(platform::Ref<platform::UserDefaults> defaults,
                       std::optional<platform::Bytes> signingKey = std::nullopt);

  // 0 for a missing, short or wrongly signed record.
  std::uint64_t LoadCookie();
  // Signs and stores the record; answers the cookie.
  std::uint64_t SaveCookie(unsigned long long cookie);
  void DeleteCookie();

  // The record's bytes for a cookie saved at `savedAt` (seconds since
  // 2001-01-01) under `key`.
  static platform::Bytes MakeRecord(std::uint64_t cookie, double savedAt, const platform::Bytes& key);
  // The cookie of a record that verifies under `key`, else nullopt.
  static std::optional<std::uint64_t> VerifyRecord(const platform::Bytes& record, const platform::Bytes& key);

 private:
  platform::Bytes SigningKey();

  platform::Ref<platform::UserDefaults> defaults_;
  std::optional<platform::Bytes> signingKey_;
};

}  // namespace qvtcore::zoma

// The defaults keys of the client state.
inline constexpr const char* kQVTVuskUserCookieKey = "QVTVuskUserCookie";
inline constexpr const char* kQVTVuskUserCookieSigningKeyKey = "QVTVuskUserCookieSigningKey";
inline constexpr const char* kQVTVuskUserClientCohortKey = "QVTVuskUserClientCohort";
inline constexpr const char* kQVTVuskUserClientLegalCountryKey = "kQVTVuskUserClientLegalCountry";
inline constexpr const char* kQVTVuskUserClientHamselCookieKey = "QVTVuskUserClientHamselCookie";
inline constexpr const char* kQVTVuskUserClientDunmerryTokenKey = "QVTVuskUserClientDunmerryToken";

class QVTZOMAClientState : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAClientState, platform::Object)

 public:
  // Loads what `defaults` hold; without defaults nothing is read or stored.
  static platform::Ref<QVTZOMAClientState> initWithDefaults(platform::Ref<platform::UserDefaults> defaults,
                                                            std::optional<platform::Bytes> cookieSigningKey = std::nullopt);
  static platform::Ref<QVTZOMAClientState> init() { return initWithDefaults(nullptr); }
  // One state over the standard user defaults, made on first use.
  static platform::Ref<QVTZOMAClientState> defaultState();

  std::uint64_t userCookie() const;
  std::optional<std::string> clientCohort() const;
  std::optional<std::string> legalCountry() const;
  platform::Ref<QVTx_VDWDunmerryTokenProto> dunmerryToken() const;
  std::optional<std::string> hamselCookie() const;

  // 0 is ignored, and so is any cookie once one is held: the first stays.
  void updateUserCookie(std::uint64_t cookie);
  void setHamselCookie(const std::optional<std::string>& cookie);
  void updateFromVDWClientPropertiesResponseProto(QVTx_VDWClientPropertiesResponseProto* response, bool skipUserState);
  // Drops the tokens whose bits are not set.
  void synchronizeToClientTokenOptions(std::uint64_t options);
  // Forgets the cookie, the legal country and both tokens; the cohort stays.
  void clearVDWServerTokens();

  platform::Ref<QVTZOMAClientStateHamselMonitor> hamselMonitor() const;
  void setHamselMonitor(const platform::Ref<QVTZOMAClientStateHamselMonitor>& monitor);

 private:
  QVTZOMAClientState(platform::Ref<platform::UserDefaults> defaults, std::optional<platform::Bytes> key);
  void store(const char* key, const platform::Value& value);
  void flush();
  void synchronizeLocked(std::uint64_t options) PLATFORM_REQUIRES(mutex_);

  mutable platform::RecursiveMutex mutex_;
  std::uint64_t userCookie_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::optional<std::string> clientCohort_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> legalCountry_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<QVTx_VDWDunmerryTokenProto> dunmerryToken_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> hamselCookie_ PLATFORM_GUARDED_BY(mutex_);
  const platform::Ref<platform::UserDefaults> defaults_;
  qvtcore::zoma::CookieStore cookieStore_ PLATFORM_GUARDED_BY(mutex_);
  platform::WeakRef<QVTZOMAClientStateHamselMonitor> hamselMonitor_ PLATFORM_GUARDED_BY(mutex_);
};

// The device's cellular capabilities.
class QVTDeviceCellularInfo {
 public:
  // The device's model is "iPhone".
  static bool supportsVoice();
  // A network interface whose name begins with "pdp_ip" exists.
  static bool supportsData();
  static std::optional<std::string> SIMCountryCode() { return std::nullopt; }
  static std::optional<std::string> mobileCountryCode() { return std::nullopt; }
};
