#pragma once

// What the SDKs supply to usage telemetry, as abstract classes the host
// derives from. An optional method is a separate small interface that the
// host's object also derives from; the library finds it with dynamic_cast.
//
// Threading: each method is called on the thread named in its comment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "transport/fetcher_authorization.h"

class QVTx_VDWUserEvent3;
class QVTx_LogEvent;
class QVTx_RZNTrellowLogger;

// Persists the user-event logger's counters across launches: the next launch
// must read back what was last written. The logger holds it strongly and
// calls it under its own lock, on the thread of the logger call.
class QVTLoggerDefaults : public platform::Object {
 public:
  virtual std::uint32_t nextLoggerSequenceID() = 0;
  virtual void setNextLoggerSequenceID(std::uint32_t nextLoggerSequenceID) = 0;
  virtual std::optional<std::string> recentServerEventID() = 0;
  virtual void setRecentServerEventID(const std::optional<std::string>& recentServerEventID) = 0;
};

// Keeps user events that could not be sent; the logger holds it strongly.
// The completion may be empty. Called outside the logger's lock: on the main
// queue after a send, on the caller's thread when the logger saves.
class QVTUserEvent3Retrier : public platform::Object {
 public:
  using Completion = std::function<void(std::optional<platform::Error> error)>;
  // Takes the events over.
  virtual void saveUserEventsForRetrying(std::vector<platform::Ref<QVTx_VDWUserEvent3>> events,
                                         Completion completionHandler) = 0;
  // Called after every successful send, so the retrier can resend what it keeps.
  virtual void retryMostRecentUserEventsWithCompletionHandler(Completion completionHandler) = 0;
};

// Visual elements the host hands to the logger and the impression sets.
class WBLQClientVisualElement {
 public:
  virtual ~WBLQClientVisualElement() = default;
  virtual std::int32_t veType() = 0;
};

class QVTServerVisualElement {
 public:
  virtual ~QVTServerVisualElement() = default;
  virtual std::optional<std::string> ei() = 0;
  virtual std::optional<std::string> ved() = 0;
};

// The optional part of a server visual element.
class QVTServerVisualElementFingerprint {
 public:
  virtual ~QVTServerVisualElementFingerprint() = default;
  virtual std::uint64_t fprint() = 0;
};

class QVTVisualElementContainer {
 public:
  virtual ~QVTVisualElementContainer() = default;
  virtual std::int32_t visualElementCount() = 0;
  // The out-parameters come preset (nullopt strings, the "none" type); the
  // container fills what it knows.
  virtual void getEi(std::optional<std::string>* ei, std::optional<std::string>* ved, std::int32_t* veType,
                     std::int32_t forVisualElementAtIndex) = 0;
};

// Receives counters and timings, on the caller's thread; results unused.
// An object, so that counters and timers can hold it weakly. A counter made
// from an index outside the counter table has no name and passes "".
class QVTAnalyticsLogger : public platform::Object {
 public:
  virtual void logCounterIncrement(const std::string& counterName, std::int64_t bucket, std::int64_t amount,
                                   const platform::Ref<platform::Object>& dimensions) = 0;
  virtual void logElapsedTime(std::int64_t milliseconds, const std::string& forCounterName,
                              const platform::Ref<platform::Object>& dimensions) = 0;
};

// Called for every event the event-log uploader logs; may change the event in
// place. Its result is not used.
class RZNTrellowDecorator {
 public:
  virtual ~RZNTrellowDecorator() = default;
  virtual void decorateLogEvent(QVTx_LogEvent* event, std::int32_t logSource, const std::string& account,
                                QVTx_RZNTrellowLogger* logger, bool isAnonymousLog) = 0;
};

// The uploader's delegate, held weakly; its one method is optional (a
// separate interface).
class RZNTrellowLoggerDelegate : public platform::Object {
 public:
  ~RZNTrellowLoggerDelegate() override = default;
};
class RZNTrellowLoggerDelegateWillSendLogs {
 public:
  virtual ~RZNTrellowLoggerDelegateWillSendLogs() = default;
  // On the thread that starts a send.
  virtual void trellowLoggerWillSendLogs(QVTx_RZNTrellowLogger* logger) = 0;
};

// The uploader's account-to-authorizer callback: the authorizer that signs
// the uploads of the account, or nullptr.
using RZNTrellowAuthorizerForAccount =
    std::function<platform::Ref<PLWFetcherAuthorizationProtocol>(const std::string& account)>;
