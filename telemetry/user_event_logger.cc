/*
 * Turns reported user actions into event messages, holds them in an in-memory queue and passes
 * that queue on, as one request or to the retrier. Two paths lead into the queue:
 * queueAndProcessEvent gives an event a numbered id and links it to the one processed before,
 * while camera changes and prefetch upgrades go straight to queueEvent. Impressions gather in a
 * separate set until queueImpressions makes them one event, which a page activation also triggers.
 * The queue, the counter, the ids and the page state share one mutex, which must be recursive
 * because methods holding it call one another.
 */
#include "telemetry/user_event_logger.h"

#include <utility>

#include "platform/class_info.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "protobuf/runtime/pb_array.h"
#include "protobuf/schemas/logvisualelementlite.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/protobuffer_request.h"

using platform::Ref;

const char* const kQVTUserEvent3LoggerWillActivatePageNotification =
    "kQVTUserEvent3LoggerWillActivatePageNotification";
const char* const kQVTUserEvent3LoggerDidQueueEventNotification = "kQVTUserEvent3LoggerDidQueueEventNotification";

PLATFORM_DEFINE_CLASS(QVTUserEvent3Logger, platform::Object)

namespace {

// The two interaction types stamped with the application's start time.
constexpr std::int32_t kAppStartStampedVeType = 0x216E;  // and 0x216F

// A string field set to the value, or to nothing: as a setter given nil, a
// missing value clears the field and still makes a message created on demand
// part of its parent.
void setStringField(QVTx_PBGeneratedMessage* message, const char* getterName,
                    const std::optional<std::string>& value) {
  // The field is found by name at run time, so the compiler does not notice when a getter is
  // renamed in the schema.
  const QVTx_PBFieldDescriptor* field = message->messageDescriptor()->fieldWithName(getterName);
  // leak() gives up the local reference, so the new string is handed over to the setter and not
  // released at the end of the statement.
  QVTx_PBSetRetainedObjectIvarWithField(message, field, value ? PBStringObject::make(*value).leak() : nullptr);
}

}  // namespace

void QVTSetLoggingParams(QVTx_JQZZLoggingParams* params, const std::optional<std::string>& ei,
                         const std::optional<std::string>& ved, std::int32_t veType) {
  if (!params) return;
  setStringField(params, "ei", ei);
  setStringField(params, "ved", ved);
  // ei and ved are already written at this point. An invalid type leaves clientVeTree and
  // clickTracking as they were.
  if (!QVTx_WBLQIsTypeValidForLogging(veType)) return;
  // The test is for presence, not content: an empty ved string still selects the element tree.
  if (ved) {
    Ref<QVTx_LOGVisualElementLiteProto> element = QVTx_LOGVisualElementLiteProto::message();
    element->setUiType(veType);
    params->setClientVeTreeArray(QVTx_PBMutableArray::arrayWithObject(element.get()).get());
  } else {
    params->clickTracking()->setVeType(veType);
  }
}

// The impression set is made from the member clock_, because the argument has been moved from by
// then. This relies on clock_ being declared before pendingImpressions_ in the class, as members
// are initialised in that order.
QVTUserEvent3Logger::QVTUserEvent3Logger(Ref<QVTZOMAConnectionProtocol> connection, Ref<QVTTimingClock> clock,
                                         Ref<QVTLoggerDefaults> loggerDefaults)
    : connection_(std::move(connection)),
      clock_(std::move(clock)),
      userDefaults_(std::move(loggerDefaults)),
      pendingImpressions_(QVTUserEvent3ImpressionSet::initWithTimingClock(clock_)) {}

Ref<QVTUserEvent3Logger> QVTUserEvent3Logger::initWithConnection(Ref<QVTZOMAConnectionProtocol> connection,
                                                                 Ref<QVTTimingClock> clock,
                                                                 Ref<QVTLoggerDefaults> loggerDefaults) {
  Ref<QVTUserEvent3Logger> logger(new QVTUserEvent3Logger(std::move(connection), std::move(clock),
                                                          std::move(loggerDefaults)));
  // Without defaults the counter starts at 0 and no server id is known, so the first processed
  // event gets the id ":0" unless a server id is set before it.
  if (QVTLoggerDefaults* defaults = logger->userDefaults_.get()) {
    platform::RecursiveMutexLock lock(logger->mutex_);
    logger->nextSequenceID_ = defaults->nextLoggerSequenceID();
    std::optional<std::string> recent = defaults->recentServerEventID();
    if (isServerGeneratedEI(recent)) {
      logger->recentServerEventID_ = std::move(recent);
    } else {
      defaults->setRecentServerEventID(std::nullopt);
    }
  }
  return logger;
}

// Without a clock, events that bring no timestamp of their own are stamped 0, and so is the send
// time.
std::int64_t QVTUserEvent3Logger::nowMillis() const { return clock_ ? clock_->currentTimeMillis() : 0; }

// Event ids and the queue.

std::string QVTUserEvent3Logger::clientEventIdForLoggedEvent(QVTx_LOGVDWLoggedUserEvent3* loggedEvent) {
  std::uint32_t sequence;
  std::string base;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // Taking the number and saving the next one happen under one lock, so two threads cannot get
    // the same number. With server id "abc" and counter 7 the result is "abc:7", and 8 is saved
    // for the next launch.
    sequence = nextSequenceID_;
    nextSequenceID_ = sequence + 1;
    if (userDefaults_) userDefaults_->setNextLoggerSequenceID(nextSequenceID_);
    base = recentServerEventID_.value_or("");
  }
  // The field is signed while the counter is not. From 2147483648 on the field holds a negative
  // number, but the text id keeps the unsigned one: 4294967295 is stored as -1, and the counter
  // then wraps to 0.
  if (loggedEvent) loggedEvent->setSequenceId(static_cast<std::int32_t>(sequence));
  return base + ":" + std::to_string(sequence);
}

std::string QVTUserEvent3Logger::uniqueClientEventId() { return clientEventIdForLoggedEvent(nullptr); }

std::string QVTUserEvent3Logger::queueAndProcessEvent(const Ref<QVTx_VDWUserEvent3>& event) {
  // The lock is held for the whole method, so that numbering, parent links and queue order agree
  // when several threads log at once.
  platform::RecursiveMutexLock lock(mutex_);
  QVTx_LOGVDWLoggedUserEvent3* logged = event->loggedUe3();
  std::string id = clientEventIdForLoggedEvent(logged);
  event->setClientEventId(id);
  // previousEventID_ still names the event processed before this one. For the first event it is
  // empty, which clears the field.
  setStringField(event->loggingParams(), "logicalParentId", previousEventID_);
  // A timestamp set by the caller moves from the inner message to the outer event, where
  // queueEvent finds it and does not stamp the current time. With an application start at 1000 and
  // a clock at 5000, the event carries 1000 and the inner field is unset.
  if (logged->hasRawClientTimestampMs()) {
    event->setRawClientTimestampMs(logged->rawClientTimestampMs());
    logged->setHasRawClientTimestampMs(false);
  }
  queueEvent(event);
  // Updated only after queueing, so an observer of the queue notification that reads
  // previousEventID() still gets this event's parent.
  previousEventID_ = id;
  return id;
}

void QVTUserEvent3Logger::queueEvent(const Ref<QVTx_VDWUserEvent3>& event) {
  {
    platform::RecursiveMutexLock lock(mutex_);
    if (!event->hasRawClientTimestampMs()) event->setRawClientTimestampMs(nowMillis());
    pendingEvents_.push_back(event);
  }
  // Posted after the inner scope has released the lock. Camera changes and prefetch upgrades are
  // therefore announced without it, whereas queueAndProcessEvent still holds its own lock here.
  platform::NotificationCenter::defaultCenter()->post(kQVTUserEvent3LoggerDidQueueEventNotification, event.get());
}

// Interactions and other processed events.

std::string QVTUserEvent3Logger::addUserInteraction(std::int32_t action, std::int32_t veType,
                                                    QVTx_LOGVDWUserInteraction_Params* params) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  QVTx_LOGVDWUserInteraction* interaction = event->loggedUe3()->userInteraction();
  interaction->setAction(action);
  interaction->setParams(params);
  if (QVTx_WBLQIsTypeValidForLogging(veType)) interaction->clientLeafVe()->setUiType(veType);
  // Clearing the lowest bit lets one comparison match both types: 0x216E and 0x216F both give
  // 0x216E, while 0x2170 stays 0x2170. The time goes into the inner message, from where
  // queueAndProcessEvent moves it to the event.
  if ((veType & ~1) == kAppStartStampedVeType && clock_) {
    event->loggedUe3()->setRawClientTimestampMs(clock_->appStartTimeMillis());
  }
  return queueAndProcessEvent(event);
}

std::string QVTUserEvent3Logger::addUserInteraction(std::int32_t action, platform::Object* ve, std::int32_t veType,
                                                    QVTx_LOGVDWUserInteraction_Params* params) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  QVTx_LOGVDWUserInteraction* interaction = event->loggedUe3()->userInteraction();
  interaction->setAction(action);
  std::optional<std::string> ei, ved;
  // A cast of null gives null, so a null element, or one that is not a QVTServerVisualElement,
  // leaves ei and ved missing and both fields cleared.
  if (auto* server = dynamic_cast<QVTServerVisualElement*>(ve)) {
    ei = server->ei();
    ved = server->ved();
  }
  setStringField(interaction, "contentEi", ei);
  setStringField(interaction->contentVe(), "serverVed", ved);
  if (QVTx_WBLQIsTypeValidForLogging(veType)) interaction->clientLeafVe()->setUiType(veType);
  // This cast does not depend on the one above: an element may give a fingerprint without giving
  // ei and ved. The signed field keeps the same 64 bits, so a fingerprint of 2^63 or more appears
  // as a negative number.
  if (auto* fingerprinted = dynamic_cast<QVTServerVisualElementFingerprint*>(ve)) {
    const std::uint64_t fprint = fingerprinted->fprint();
    if (fprint != kQVTVisualElementFingerprintNone) interaction->setFeatureFprint(static_cast<std::int64_t>(fprint));
  }
  interaction->setParams(params);
  return queueAndProcessEvent(event);
}

std::string QVTUserEvent3Logger::addUserInteraction(std::int32_t action, platform::Object* ve) {
  return addUserInteraction(action, ve, QVTx_kWBLQTypeForLoggingNone, nullptr);
}

// Fills the same fields as the overload taking an element, from an ei and ved the caller already
// has, but sets no fingerprint and no params.
std::string QVTUserEvent3Logger::addUserInteraction(std::int32_t action, const std::optional<std::string>& ei,
                                                    const std::optional<std::string>& ved, std::int32_t veType) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  QVTx_LOGVDWUserInteraction* interaction = event->loggedUe3()->userInteraction();
  interaction->setAction(action);
  setStringField(interaction, "contentEi", ei);
  setStringField(interaction->contentVe(), "serverVed", ved);
  if (QVTx_WBLQIsTypeValidForLogging(veType)) interaction->clientLeafVe()->setUiType(veType);
  return queueAndProcessEvent(event);
}

std::string QVTUserEvent3Logger::addPrimaryUserAction(std::int32_t primaryUserAction, std::int32_t veType) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  QVTx_LOGVDWUserInteraction* interaction = event->loggedUe3()->userInteraction();
  // Only primaryUserAction is set; the action field that the other interaction methods fill stays
  // unset.
  interaction->setPrimaryUserAction(primaryUserAction);
  if (QVTx_WBLQIsTypeValidForLogging(veType)) interaction->clientLeafVe()->setUiType(veType);
  return queueAndProcessEvent(event);
}

std::string QVTUserEvent3Logger::addAppEvent(Ref<QVTx_LOGVDWAppEvent> appEvent) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->loggedUe3()->setAppEvent(appEvent.get());
  return queueAndProcessEvent(event);
}

void QVTUserEvent3Logger::addAppCheckpoint(std::int32_t appCheckpoint) {
  Ref<QVTx_LOGVDWAppEvent> appEvent = QVTx_LOGVDWAppEvent::message();
  appEvent->setAppCheckpoint(appCheckpoint);
  // The returned id is dropped, but the checkpoint is still a processed event: it uses up a number
  // and becomes the parent of the next one.
  addAppEvent(appEvent);
}

void QVTUserEvent3Logger::addNavigationSession(Ref<QVTx_LOGVDWNavigationSession> navigationSession) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->loggedUe3()->setNavigationSession(navigationSession.get());
  queueAndProcessEvent(event);
}

// Queued-only events.

void QVTUserEvent3Logger::addCameraChange(Ref<QVTx_FXLBCamera> camera, Ref<QVTx_JQZZSContent> content,
                                          std::int32_t veType) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  {
    // The lock covers just the read of the parent id and ends before queueEvent, so observers are
    // not called under it. previousEventID_ is not changed, so several camera changes in a row
    // name the same parent.
    platform::RecursiveMutexLock lock(mutex_);
    setStringField(event->loggingParams(), "logicalParentId", previousEventID_);
  }
  event->loggingParams()->clickTracking()->setVeType(veType);
  event->viewportUpdate()->setSceneCamera(camera.get());
  event->viewportUpdate()->setSceneContent(content.get());
  queueEvent(event);
}

void QVTUserEvent3Logger::addMapCameraChange(Ref<QVTx_FXLBCamera> camera, Ref<QVTx_JQZZSContent> content,
                                             Ref<QVTx_JQZZLoggingParams> loggingParams,
                                             const std::optional<std::vector<Ref<QVTx_JQZZLoggedFeature>>>& loggedFeatures,
                                             std::int32_t veType) {
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->setLoggingParams(loggingParams.get());
  // A parent id supplied by the caller wins. With null params, loggingParams() creates the message
  // on demand and the previous event's id goes into it.
  if (!loggingParams || !loggingParams->hasLogicalParentId()) {
    platform::RecursiveMutexLock lock(mutex_);
    setStringField(event->loggingParams(), "logicalParentId", previousEventID_);
  }
  event->loggingParams()->clickTracking()->setVeType(veType);
  event->viewportUpdate()->setSceneCamera(camera.get());
  event->viewportUpdate()->setSceneContent(content.get());
  // A missing list leaves the viewport's features alone, whereas an empty one replaces them with
  // an empty array.
  if (loggedFeatures) {
    Ref<QVTx_PBMutableArray> features = QVTx_PBMutableArray::arrayWithValueType(PBArrayValueTypeObject);
    for (const Ref<QVTx_JQZZLoggedFeature>& feature : *loggedFeatures) features->addObject(feature.get());
    event->viewportUpdate()->setLoggedFeatureArray(features.get());
  }
  queueEvent(event);
}

void QVTUserEvent3Logger::addPrefetchUpgrade(std::int32_t type, const std::optional<std::string>& ei) {
  constexpr std::int32_t kDeduplicatedType = 5;
  if (type == kDeduplicatedType) {
    platform::RecursiveMutexLock lock(mutex_);
    // A missing ei has its own entry, so it too is logged once per send.
    const std::string key = ei ? "+" + *ei : std::string();
    // insert() both tests and records the key under the lock, so two threads cannot log the same
    // ei. The "+" keeps an empty ei apart from a missing one: "abc" becomes "+abc", an empty
    // string "+", and a missing ei the empty key.
    if (!tilePrefetchUpgradeProcessedEIs_.insert(key).second) return;
  }
  Ref<QVTx_VDWPrefetchUpgrade> upgrade = QVTx_VDWPrefetchUpgrade::message();
  upgrade->setType(type);
  setStringField(upgrade.get(), "ei", ei);
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->setPrefetchUpgrade(upgrade.get());
  // The event goes straight to the queue, so it takes no sequence number and does not become the
  // parent of later events.
  queueEvent(event);
}

// Pages and impressions.

void QVTUserEvent3Logger::activatePage(platform::Object* page, std::int32_t veType, std::int32_t activationId) {
  {
    platform::RecursiveMutexLock lock(mutex_);
    // The page object is not compared, so a different object with the same type and id does not
    // replace the active one. Both values start at 0, so activating type 0 with id 0 on a new
    // logger does nothing.
    if (veType == activePageType_ && activationId == activePageId_) return;
  }
  // Posted without this method's lock and before the change: observers still read the old page as
  // active, and impressions they add now are included in the batch queued below.
  platform::NotificationCenter::defaultCenter()->post(kQVTUserEvent3LoggerWillActivatePageNotification, page);
  platform::RecursiveMutexLock lock(mutex_);
  // The weak reference does not keep the page alive. After the page is gone activePage() answers
  // null, while the type and id stay.
  activePage_ = platform::WeakRef<platform::Object>(page);
  activePageType_ = veType;
  activePageId_ = activationId;
  // Must come after the type is updated, as the impressions' root element takes it, and before the
  // page event, so that the impressions become that event's parent. If the impressions get ":4",
  // the page event gets ":5" and names ":4".
  queueImpressions();
  Ref<QVTx_LOGVisualElementLiteProto> element = QVTx_LOGVisualElementLiteProto::message();
  element->setUiType(veType);
  Ref<QVTx_LOGVDWPageActivatedEvent> activated = QVTx_LOGVDWPageActivatedEvent::message();
  activated->clientVeTreeArray()->addObject(element.get());
  activated->setActivationId(activationId);
  Ref<QVTx_VDWUserEvent3> event = QVTx_VDWUserEvent3::message();
  event->loggedUe3()->setPageActivatedEvent(activated.get());
  queueAndProcessEvent(event);
}

void QVTUserEvent3Logger::activatePage(platform::Object* page, std::int32_t activationId) {
  // A null page fails the cast too and so gets the default type.
  auto* client = dynamic_cast<WBLQClientVisualElement*>(page);
  activatePage(page, client ? client->veType() : kDefaultPageType, activationId);
}

bool QVTUserEvent3Logger::addImpression(platform::Object* object) {
  platform::RecursiveMutexLock lock(mutex_);
  return pendingImpressions_->add(object);
}

bool QVTUserEvent3Logger::addImpression(platform::Object* object, std::int32_t veType) {
  platform::RecursiveMutexLock lock(mutex_);
  return pendingImpressions_->add(object, veType);
}

bool QVTUserEvent3Logger::addImpressionVeType(std::int32_t veType) {
  platform::RecursiveMutexLock lock(mutex_);
  return pendingImpressions_->addVeType(veType);
}

bool QVTUserEvent3Logger::addImpressionVeType(std::int32_t veType, bool isVisible) {
  platform::RecursiveMutexLock lock(mutex_);
  // The set receives no ei and no ved, just the type and the caller's visibility; the ei variant
  // below passes visible as true.
  return pendingImpressions_->addEi(std::nullopt, std::nullopt, veType, isVisible);
}

bool QVTUserEvent3Logger::addImpressionEi(const std::optional<std::string>& ei, const std::optional<std::string>& ved,
                                          std::int32_t veType) {
  platform::RecursiveMutexLock lock(mutex_);
  return pendingImpressions_->addEi(ei, ved, veType, true);
}

void QVTUserEvent3Logger::queueImpressions() {
  platform::RecursiveMutexLock lock(mutex_);
  if (Ref<QVTx_VDWUserEvent3> event = pendingImpressions_->userEvent()) {
    Ref<QVTx_LOGVisualElementLiteProto> root = QVTx_LOGVisualElementLiteProto::message();
    root->setUiType(activePageType_);
    // The copy is taken before the child indices are added, so the tree entry holds the type
    // alone. The full root goes into the event's flat element list further down.
    event->loggedUe3()->impressions()->clientVeTreeArray()->addObject(root->copy().get());
    QVTx_PBMutableArray* elements = event->visualElementArray();
    const std::uint64_t n = elements->count();
    // Children are named by their position in that list, highest first. With three elements the
    // root gets 2, 1, 0 and is then appended at position 3, so it never lists itself and no
    // existing position shifts.
    for (std::uint64_t i = n; i > 0; --i) root->containsElementsArray()->addInt32(static_cast<std::int32_t>(i - 1));
    elements->addObject(root.get());
    queueAndProcessEvent(event);
  }
  // The set is emptied whether or not there was an event. The lock has been held since
  // userEvent(), so an impression that another thread adds through the logger waits and falls into
  // the next batch.
  pendingImpressions_->removeAllObjects();
}

// Sending and saving.

void QVTUserEvent3Logger::sendPendingEventsWithCompletionHandler(SendCompletion completionHandler) {
  Events taken;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // The swap empties the queue in one step, so events queued from here on belong to the next
    // send and none is sent by two concurrent calls.
    taken.swap(pendingEvents_);
  }
  if (taken.empty()) {
    // Nothing to send is a send that succeeded: a caller waiting on the
    // completion (to end a background task, say) must hear of it.
    if (completionHandler) {
      platform::DispatchQueue::main()->async([completionHandler] { completionHandler(std::nullopt); });
    }
    return;
  }
  Ref<QVTx_VDWUserEvent3RequestProto> message = QVTx_VDWUserEvent3RequestProto::message();
  for (const Ref<QVTx_VDWUserEvent3>& event : taken) message->eventArray()->addObject(event.get());
  message->setClientSendTimestampMs(nowMillis());
  // The handler holds this reference and the taken events, so the logger outlives the request and
  // the events can be given back on failure.
  Ref<QVTUserEvent3Logger> self(this);
  Ref<QVTZOMAProtobufferRequest> request = QVTZOMAProtobufferRequest::requestWithID(
      kRequestID, message, QVTx_VDWUserEvent3ResponseProto::messageClass(), platform::DispatchQueue::main(),
      [self, taken, completionHandler](Ref<QVTx_PBGeneratedMessage>, std::optional<platform::Error> error) {
        if (error) {
          self->handleFailedEvents(taken);
          if (completionHandler) completionHandler(error);
          return;
        }
        // The retrier is asked to resend before the caller's completion runs, and that resend
        // reports to nobody.
        if (Ref<QVTUserEvent3Retrier> retrier = self->retrier()) retrier->retryMostRecentUserEventsWithCompletionHandler(nullptr);
        if (completionHandler) completionHandler(std::nullopt);
      });
  if (connection_) connection_->sendRequest(request);
  platform::RecursiveMutexLock lock(mutex_);
  // The set is cleared once the request is handed over, without waiting for the outcome, so an ei
  // may be logged again even if this send later fails. An empty send returns earlier and leaves
  // the set as it is.
  tilePrefetchUpgradeProcessedEIs_.clear();
}

void QVTUserEvent3Logger::handleFailedEvents(Events events) {
  if (Ref<QVTUserEvent3Retrier> retrier = this->retrier()) {
    retrier->saveUserEventsForRetrying(std::move(events), nullptr);
    return;
  }
  platform::RecursiveMutexLock lock(mutex_);
  // The events go back directly and not through queueEvent, so they keep their ids and timestamps
  // and are not announced again. If C was queued meanwhile, failed A and B give C, A, B.
  pendingEvents_.insert(pendingEvents_.end(), events.begin(), events.end());
}

std::uint64_t QVTUserEvent3Logger::savePendingEventsWithCompletionHandler(
    QVTUserEvent3Retrier::Completion completionHandler) {
  Ref<QVTUserEvent3Retrier> retrier = this->retrier();
  // Checked before the queue is taken, so without a retrier the events stay queued.
  if (!retrier) return 0;
  Events taken;
  {
    platform::RecursiveMutexLock lock(mutex_);
    taken.swap(pendingEvents_);
  }
  // The count is read before the vector is moved away. An empty queue also answers 0, but then the
  // retrier is still called and receives the completion.
  const std::uint64_t count = taken.size();
  retrier->saveUserEventsForRetrying(std::move(taken), std::move(completionHandler));
  return count;
}

// Ids, reset and properties.

void QVTUserEvent3Logger::setRecentServerEventID(const std::optional<std::string>& recentServerEventID) {
  if (!recentServerEventID || recentServerEventID->empty() || !isServerGeneratedEI(recentServerEventID)) return;
  platform::RecursiveMutexLock lock(mutex_);
  // An unchanged id skips the write to the defaults. A new one does not restart the counter: after
  // "abc:7" the next event is "def:8".
  if (recentServerEventID_ == recentServerEventID) return;
  recentServerEventID_ = recentServerEventID;
  if (userDefaults_) userDefaults_->setRecentServerEventID(recentServerEventID);
}

void QVTUserEvent3Logger::reset() {
  // One lock covers the whole reset, so no other thread can queue an event between the steps.
  // previousEventID_ is kept, so the next processed event gets number 0 but still names the last
  // one from before the reset as its parent.
  platform::RecursiveMutexLock lock(mutex_);
  nextSequenceID_ = 0;
  if (userDefaults_) userDefaults_->setNextLoggerSequenceID(0);
  pendingEvents_.clear();
  pendingImpressions_->removeAllObjects();
  tilePrefetchUpgradeProcessedEIs_.clear();
}

bool QVTUserEvent3Logger::isServerGeneratedEI(const std::optional<std::string>& ei) {
  return qvt_detail::isServerGeneratedEI(ei);
}

bool QVTUserEvent3Logger::isClientGeneratedEI(const std::optional<std::string>& ei) {
  return qvt_detail::isClientGeneratedEI(ei);
}

std::int32_t QVTUserEvent3Logger::activePageType() const {
  platform::RecursiveMutexLock lock(mutex_);
  return activePageType_;
}

std::int32_t QVTUserEvent3Logger::activePageId() const {
  platform::RecursiveMutexLock lock(mutex_);
  return activePageId_;
}

Ref<platform::Object> QVTUserEvent3Logger::activePage() const {
  platform::RecursiveMutexLock lock(mutex_);
  return activePage_.lock();
}

Ref<QVTUserEvent3Retrier> QVTUserEvent3Logger::retrier() const {
  platform::RecursiveMutexLock lock(mutex_);
  return retrier_;
}

void QVTUserEvent3Logger::setRetrier(Ref<QVTUserEvent3Retrier> retrier) {
  platform::RecursiveMutexLock lock(mutex_);
  retrier_ = std::move(retrier);
}

std::optional<std::string> QVTUserEvent3Logger::previousEventID() const {
  platform::RecursiveMutexLock lock(mutex_);
  return previousEventID_;
}

void QVTUserEvent3Logger::setPreviousEventID(const std::optional<std::string>& previousEventID) {
  platform::RecursiveMutexLock lock(mutex_);
  // The value becomes the logical parent of the next processed event; nullopt leaves that event
  // without one.
  previousEventID_ = previousEventID;
}

QVTUserEvent3Logger::DebugOutputFilter QVTUserEvent3Logger::debugOutputFilter() const {
  platform::RecursiveMutexLock lock(mutex_);
  return debugOutputFilter_;
}

void QVTUserEvent3Logger::setDebugOutputFilter(DebugOutputFilter filter) {
  platform::RecursiveMutexLock lock(mutex_);
  debugOutputFilter_ = std::move(filter);
}

std::int32_t QVTUserEvent3Logger::queuedEventCount() const {
  platform::RecursiveMutexLock lock(mutex_);
  return static_cast<std::int32_t>(pendingEvents_.size());
}

std::vector<Ref<QVTx_VDWUserEvent3>> QVTUserEvent3Logger::queuedEventsCopy() const {
  platform::RecursiveMutexLock lock(mutex_);
  std::vector<Ref<QVTx_VDWUserEvent3>> copies;
  copies.reserve(pendingEvents_.size());
  // Copying under the lock gives a list that matches the queue at a single moment.
  for (const Ref<QVTx_VDWUserEvent3>& event : pendingEvents_) copies.push_back(event->copy());
  return copies;
}
