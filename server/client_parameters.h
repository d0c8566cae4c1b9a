#pragma once

// The server-controlled parameters of the SDKs: three parameter groups
// (feature switches, type 2; server settings, type 3; logging settings,
// type 16) fetched with request 75 over the server connection, kept in a
// file at a path the SDK gives, refreshed every three hours, and announced
// with kQVTClientParametersUpdated.
//
//   auto parameters = QVTClientParameters::initWithConnection(connection, path, QVTSystemClock::create());
//   parameters->startWithCompletionHandler([](std::optional<platform::Error> error) { sdkIsReady(error); });
//   ...
//   bool bicycling = parameters->enableFeaturesParams()->bicycling();
//
// Start loads the file and announces every group held; when the file is
// missing, stale (three hours or older) or dated in the future, a request
// goes out at once with seven retries (1, 2, 4 ... 64 s apart). The start-up
// handler runs exactly once, asynchronously on the main queue: with no error
// as soon as stored parameters are loaded or the first reply is accepted, or
// with the last error when the first fetch has used up its retries. If
// nothing was ever loaded by then, every network-found notification of the
// network monitor tries once more. A clock task refreshes the parameters
// three hours after the last accepted reply and then every three hours;
// resigning active pauses it, becoming active updates if due.
//
// The notification is posted on the main queue with the client parameters as
// sender and a user info from group type (decimal text: "2", "3", "16") to
// true, for the groups that changed (all groups at start, after a refetch and
// once last-resort retries have begun).
//
// Threading: create, start and call everything on the main queue (the main
// thread); the refresh tasks, retries, reply handler and observed
// notifications run there too. The three group properties may be read from
// any thread. The file is written on the file-I/O queue (base/file_io_queue.h)
// from a snapshot of the groups, atomically, owner-only, excluded from backup.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"
#include "protobuf/schemas/hxrpaintparameters.pb.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "server/connection_protocol.h"

// "kQVTClientParametersUpdated".
extern const char* const kQVTClientParametersUpdated;

// Group types the client parameters hold.
inline constexpr std::int32_t kQVTClientParametersGroupEnableFeatures = 2;
inline constexpr std::int32_t kQVTClientParametersGroupServerSetting = 3;
inline constexpr std::int32_t kQVTClientParametersGroupLogging = 16;

class QVTClientParameters : public platform::Object {
  PLATFORM_OBJECT(QVTClientParameters, platform::Object)

 public:
  using StartupHandler = std::function<void(std::optional<platform::Error> error)>;

  // Keeps the three arguments (none is checked; without a path nothing is
  // read or written, without a clock nothing refreshes on a timer). Nothing
  // starts before startWithCompletionHandler.
  static platform::Ref<QVTClientParameters> initWithConnection(platform::Ref<QVTZOMAConnectionProtocol> connection,
                                                               std::optional<std::string> storagePath,
                                                               platform::Ref<QVTTimingClock> timingClock);
  ~QVTClientParameters() override;

  // Only the first call acts.
  void startWithCompletionHandler(StartupHandler handler);
  // Fetches now, even while a request is out, and announces all groups when
  // the reply is accepted.
  void refetchClientParameters();
  // Cancels the pending refresh task.
  void stopAutoUpdates();
  // Loaded or fetched less than three hours ago (a date in the future is
  // not fresh).
  bool areParamsFresh() const;

  platform::Ref<QVTx_VDWEnableFeatureParametersProto> enableFeaturesParams() const;
  platform::Ref<QVTx_VDWLoggingParametersProto> loggingParams() const;
  platform::Ref<QVTx_VDWServerSettingParametersProto> serverSettingParams() const;
  const platform::Ref<QVTZOMAConnectionProtocol>& connection() const { return connection_; }
  const std::optional<std::string>& storagePath() const { return storagePath_; }
  const platform::Ref<QVTTimingClock>& timingClock() const { return timingClock_; }
  bool isRequestInFlight() const { return isRequestInFlight_; }

  // "QVTClientParameters 0x...: (\n<group>,\n<group>\n)": the groups held, by type.
  std::string description() const override;

  // {2, 16, 3}.
  static std::set<std::int32_t> groupTypes();
  // A copy of `oldParams` with the 29 switches the server steers merged in:
  // 17 of them are true only when true in both, 12 follow `newParams`. All
  // 29 are set in the result. Every other field keeps the old value.
  static platform::Ref<QVTx_VDWEnableFeatureParametersProto> mergeEnabledFeatureParams(
      const QVTx_VDWEnableFeatureParametersProto* oldParams, const QVTx_VDWEnableFeatureParametersProto* newParams);
  // Sets the file's modification date; errors are ignored.
  static void setLastUpdateTimestamp(platform::Date date, const std::string& path);

 protected:
  QVTClientParameters(platform::Ref<QVTZOMAConnectionProtocol> connection, std::optional<std::string> storagePath,
                      platform::Ref<QVTTimingClock> timingClock);

  // Subclass hooks. A subclass that answers true makes a loaded file count
  // as undated and a reply of the right size count as failed (it is
  // applied, logged and retried).
  virtual bool needsRefetch() { return false; }
  // Offered the request's client properties before each send.
  virtual void updateClientProperties(QVTx_HXRNativeClientProperties* /*properties*/) {}

 private:
  std::optional<platform::Date> reloadSavedClientParameters();
  void performFirstUpdateFromLastSavedTime(std::optional<platform::Date> fileDate);
  void performUpdateIfNeededOrForcingUpdate(bool force);
  void sendClientParametersRequestAllowingRetries(int retries, bool force);
  void handleClientParameterResponse(platform::Ref<QVTx_VDWClientParametersResponseProto> response,
                                     std::optional<platform::Error> error, int retriesRemaining, bool force);
  void handleClientParametersResponse(QVTx_VDWClientParametersResponseProto* response);
  bool updateParamGroup(const platform::Ref<QVTx_VDWParameterGroupProto>& group);
  void updateTypedParamGroup(QVTx_VDWParameterGroupProto* group);
  void scheduleRefreshTask(double wait);
  void callStartupHandler(std::optional<platform::Error> error);
  void startDesperateRetries();
  void stopDesperateRetries();
  void postUpdated(const std::set<std::int32_t>& types);
  std::int64_t currentTimeMillis() const;

  const platform::Ref<QVTZOMAConnectionProtocol> connection_;
  const std::optional<std::string> storagePath_;
  const platform::Ref<QVTTimingClock> timingClock_;
  platform::Ref<platform::Object> timerTaskToken_;
  StartupHandler startupHandler_;
  bool isDesperatelyRetrying_ = false;
  std::int64_t lastUpdateTimeMs_ = kQVTTimingClock_InvalidTime;
  bool isRequestInFlight_ = false;
  bool isStarted_ = false;
  // Ordered by type, so requests and the file list the groups 2, 3, 16.
  std::map<std::int32_t, platform::Ref<QVTx_VDWParameterGroupProto>> paramGroupsMap_;
  bool forceUpdateNotification_ = false;

  mutable platform::Mutex paramsMutex_;
  platform::Ref<QVTx_VDWEnableFeatureParametersProto> enableFeaturesParams_ PLATFORM_GUARDED_BY(paramsMutex_);
  platform::Ref<QVTx_VDWLoggingParametersProto> loggingParams_ PLATFORM_GUARDED_BY(paramsMutex_);
  platform::Ref<QVTx_VDWServerSettingParametersProto> serverSettingParams_ PLATFORM_GUARDED_BY(paramsMutex_);

  std::vector<platform::Ref<platform::ObserverToken>> lifeCycleObservers_;
  platform::Ref<platform::ObserverToken> networkFoundObserver_;
};
