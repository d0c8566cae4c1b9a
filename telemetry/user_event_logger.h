#pragma once

// QVTUserEvent3Logger records what the user does on the map (interactions,
// page activations, impressions, camera changes, prefetch upgrades,
// application events, navigation sessions) as user-event messages, keeps
// them in an in-memory queue and sends the whole queue as one request of the
// server protocol (id 145) when the host asks. It has no timer: the host
// decides when to send.
//
//   auto logger = QVTUserEvent3Logger::initWithConnection(connection, clock, defaults);
//   logger->activatePage(page.get(), 5266, 1);
//   std::string ei = logger->addUserInteraction(action, veType);
//   logger->sendPendingEventsWithCompletionHandler([](std::optional<platform::Error> error) { ... });
//
// Client event ids: every processed event gets "<server id>:<n>", the most
// recent accepted server event id (or nothing) and the next value of the
// sequence counter the logger defaults keep across launches. Each processed
// event names the one processed before it as its logical parent; queued-only
// events (camera changes, prefetch upgrades) name it too, without becoming
// parents or taking a number.
//
// Sending takes the whole queue. A send that fails gives the events to the
// retrier when there is one, else puts them back behind what was queued
// meanwhile; after a good send the retrier is asked to resend what it keeps.
// A send with nothing queued sends nothing, and its completion still runs
// (with no error). Completions run on the main queue, never inside the call.
//
// Notifications, on the default centre and on the caller's thread:
// kQVTUserEvent3LoggerWillActivatePageNotification (the page as object)
// before a page becomes active, and kQVTUserEvent3LoggerDidQueueEventNotification
// (the event as object) for every queued event, posted while the logger's
// lock is held when the event was processed.
//
// Threading: any thread. One recursive lock guards the queue, the counter
// with its persistence calls, the event ids, the active page, the pending
// impressions and the prefetch set; the logger defaults are called under
// it, the retrier and the connection outside it.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logging_type.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "protobuf/schemas/fxlbgeom.pb.h"
#include "protobuf/schemas/jqzzloggedfeature.pb.h"
#include "protobuf/schemas/jqzzloggingparams.pb.h"
#include "protobuf/schemas/jqzzsscene.pb.h"
#include "protobuf/schemas/logvdwuserevent3.pb.h"
#include "protobuf/schemas/vdwuserevent3.pb.h"
#include "server/connection_protocol.h"
#include "telemetry/host_protocols.h"
#include "telemetry/impressions.h"
#include "telemetry/visual_element_codecs.h"

extern const char* const kQVTUserEvent3LoggerWillActivatePageNotification;
extern const char* const kQVTUserEvent3LoggerDidQueueEventNotification;

// Sets `ei` and `ved` (nullopt clears); then, when veType is valid, makes
// clientVeTree one lite element of that type (with a ved) or sets
// clickTracking.veType (without one).
void QVTSetLoggingParams(QVTx_JQZZLoggingParams* params, const std::optional<std::string>& ei,
                         const std::optional<std::string>& ved, std::int32_t veType);

class QVTUserEvent3Logger : public platform::Object {
  PLATFORM_OBJECT(QVTUserEvent3Logger, platform::Object)

 public:
  using SendCompletion = std::function<void(std::optional<platform::Error> error)>;
  // Kept for the host; the library never calls it.
  using DebugOutputFilter = std::function<bool(const QVTx_VDWUserEvent3* event)>;

  // The request id of user-event batches and the page type used for a page
  // that reports none.
  static constexpr std::int32_t kRequestID = 145;
  static constexpr std::int32_t kDefaultPageType = 5266;

  // Reads the counter and the recent server event id from the defaults (an
  // id that is not server-generated is dropped there).
  static platform::Ref<QVTUserEvent3Logger> initWithConnection(platform::Ref<QVTZOMAConnectionProtocol> connection,
                                                               platform::Ref<QVTTimingClock> clock,
                                                               platform::Ref<QVTLoggerDefaults> loggerDefaults);

  // Processed events; each answers its client event id.
  // Types 8558 and 8559 stamp the event with the application's start time.
  std::string addUserInteraction(std::int32_t action, std::int32_t veType,
                                 QVTx_LOGVDWUserInteraction_Params* params = nullptr);
  // `ve` answers ei and ved (QVTServerVisualElement), and optionally fprint.
  std::string addUserInteraction(std::int32_t action, platform::Object* ve, std::int32_t veType,
                                 QVTx_LOGVDWUserInteraction_Params* params = nullptr);
  std::string addUserInteraction(std::int32_t action, platform::Object* ve);
  std::string addUserInteraction(std::int32_t action, const std::optional<std::string>& ei,
                                 const std::optional<std::string>& ved, std::int32_t veType);
  std::string addPrimaryUserAction(std::int32_t primaryUserAction, std::int32_t veType);
  std::string addAppEvent(platform::Ref<QVTx_LOGVDWAppEvent> appEvent);
  void addAppCheckpoint(std::int32_t appCheckpoint);
  void addNavigationSession(platform::Ref<QVTx_LOGVDWNavigationSession> navigationSession);

  // Queued only.
  void addCameraChange(platform::Ref<QVTx_FXLBCamera> camera, platform::Ref<QVTx_JQZZSContent> content,
                       std::int32_t veType);
  // `loggingParams` becomes the event's (its logical parent is filled in when
  // it has none); `loggedFeatures`, when given, replace the viewport's.
  void addMapCameraChange(platform::Ref<QVTx_FXLBCamera> camera, platform::Ref<QVTx_JQZZSContent> content,
                          platform::Ref<QVTx_JQZZLoggingParams> loggingParams,
                          const std::optional<std::vector<platform::Ref<QVTx_JQZZLoggedFeature>>>& loggedFeatures,
                          std::int32_t veType);
  // Type 5 is logged once per ei between two sends.
  void addPrefetchUpgrade(std::int32_t type, const std::optional<std::string>& ei);

  // Nothing happens when type and id are the active ones. Otherwise the
  // will-activate notification, the pending impressions (under the new
  // page's type), then the page event.
  void activatePage(platform::Object* page, std::int32_t veType, std::int32_t activationId);
  // The type is the page's veType when it is a WBLQClientVisualElement, else
  // kDefaultPageType.
  void activatePage(platform::Object* page, std::int32_t activationId);

  // Forwarded to the pending impression set.
  bool addImpression(platform::Object* object);
  bool addImpression(platform::Object* object, std::int32_t veType);
  bool addImpressionVeType(std::int32_t veType);
  bool addImpressionVeType(std::int32_t veType, bool isVisible);
  bool addImpressionEi(const std::optional<std::string>& ei, const std::optional<std::string>& ved,
                       std::int32_t veType);
  // Turns the pending impressions into one event under a root element of the
  // active page's type, and empties the set.
  void queueImpressions();

  void sendPendingEventsWithCompletionHandler(SendCompletion completionHandler);
  void sendPendingEvents() { sendPendingEventsWithCompletionHandler(nullptr); }
  // Hands the whole queue to the retrier (with the completion) and answers
  // how many events it took; without a retrier 0, and the completion is not
  // called.
  std::uint64_t savePendingEventsWithCompletionHandler(QVTUserEvent3Retrier::Completion completionHandler);

  // Ignored unless a server-generated id other than the stored one.
  void setRecentServerEventID(const std::optional<std::string>& recentServerEventID);
  // Restarts the counter at 0 and drops the queue, the pending impressions
  // and the prefetch set; the ids and the active page stay.
  void reset();
  // A client event id for no event (the counter advances).
  std::string uniqueClientEventId();

  static bool isServerGeneratedEI(const std::optional<std::string>& ei);
  static bool isClientGeneratedEI(const std::optional<std::string>& ei);

  std::int32_t activePageType() const;
  std::int32_t activePageId() const;
  platform::Ref<platform::Object> activePage() const;
  platform::Ref<QVTUserEvent3Retrier> retrier() const;
  void setRetrier(platform::Ref<QVTUserEvent3Retrier> retrier);
  // The pending impressions. Changing the set directly bypasses the
  // logger's lock; the logger's own impression calls do not.
  platform::Ref<QVTUserEvent3ImpressionSet> pendingImpressions() const { return pendingImpressions_; }
  std::optional<std::string> previousEventID() const;
  void setPreviousEventID(const std::optional<std::string>& previousEventID);
  DebugOutputFilter debugOutputFilter() const;
  void setDebugOutputFilter(DebugOutputFilter filter);

  std::int32_t queuedEventCount() const;
  // Copies of the queued events, oldest first.
  std::vector<platform::Ref<QVTx_VDWUserEvent3>> queuedEventsCopy() const;

 private:
  using Events = std::vector<platform::Ref<QVTx_VDWUserEvent3>>;

  QVTUserEvent3Logger(platform::Ref<QVTZOMAConnectionProtocol> connection, platform::Ref<QVTTimingClock> clock,
                      platform::Ref<QVTLoggerDefaults> loggerDefaults);

  std::string clientEventIdForLoggedEvent(QVTx_LOGVDWLoggedUserEvent3* loggedEvent);
  std::string queueAndProcessEvent(const platform::Ref<QVTx_VDWUserEvent3>& event);
  void queueEvent(const platform::Ref<QVTx_VDWUserEvent3>& event);
  void handleFailedEvents(Events events);
  std::int64_t nowMillis() const;

  const platform::Ref<QVTZOMAConnectionProtocol> connection_;
  const platform::Ref<QVTTimingClock> clock_;
  const platform::Ref<QVTLoggerDefaults> userDefaults_;
  const platform::Ref<QVTUserEvent3ImpressionSet> pendingImpressions_;

  mutable platform::RecursiveMutex mutex_;
  Events pendingEvents_ PLATFORM_GUARDED_BY(mutex_);
  std::uint32_t nextSequenceID_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::set<std::string> tilePrefetchUpgradeProcessedEIs_ PLATFORM_GUARDED_BY(mutex_);
  std::int32_t activePageType_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::int32_t activePageId_ PLATFORM_GUARDED_BY(mutex_) = 0;
  platform::Ref<QVTUserEvent3Retrier> retrier_ PLATFORM_GUARDED_BY(mutex_);
  platform::WeakRef<platform::Object> activePage_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> recentServerEventID_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<std::string> previousEventID_ PLATFORM_GUARDED_BY(mutex_);
  DebugOutputFilter debugOutputFilter_ PLATFORM_GUARDED_BY(mutex_);
};
