/*
 * Keeps a small set of server-supplied parameter groups in memory and on disk, and renews them as
 * they age. Groups from the file and from replies both go through updateParamGroup, which keeps
 * the group as received in paramGroupsMap_, the source of request hashes and file snapshots, and
 * puts the values readers see in fields guarded by paramsMutex_. lastUpdateTimeMs_ steers the
 * refreshing: negative means no dated set is held, otherwise its age decides between sending and
 * waiting. Start-up, timers, retries, refetches and app or network notifications all send through
 * sendClientParametersRequestAllowingRetries. Start has to come first, because a reply is accepted
 * only when it has as many groups as the map holds.
 */
#include "server/client_parameters.h"

#include <cmath>
#include <utility>

#include "base/file_io_queue.h"
#include "base/file_utilities.h"
#include "base/network_monitor.h"
#include "platform/application.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/time_source.h"
#include "platform/url.h"
#include "protobuf/runtime/message_file.h"
#include "server/protobuffer_request.h"

PLATFORM_DEFINE_CLASS(QVTClientParameters, platform::Object)

const char* const kQVTClientParametersUpdated = "kQVTClientParametersUpdated";

namespace {

constexpr std::int32_t kClientParametersRequestID = 75;
// Three hours in milliseconds, the same span as kRefreshPeriodSeconds. The two have to change
// together, or areParamsFresh and the refresh timer would disagree about when a set is due.
constexpr std::int64_t kFreshnessMs = 10800000;
constexpr double kRefreshPeriodSeconds = 10800;
constexpr double kRefreshToleranceSeconds = 300;
// Retries after the first attempt, so a full round is eight sends. The back-off in
// handleClientParameterResponse also counts from this number.
constexpr int kFetchRetries = 7;

using Features = QVTx_VDWEnableFeatureParametersProto;

// The switches the server steers, and how a new group changes each: `both`
// keeps a switch on only while the old and the new group have it on; the
// others take the new group's value.
struct FeatureSwitch {
  // Getter and setter are member pointers, so one loop in mergeEnabledFeatureParams can handle
  // every row. Both must name the same switch, as nothing checks that they match.
  bool (Features::*get)() const;
  void (Features::*set)(bool);
  bool both;
};

// A switch missing from this table is not steered by later replies: the merge starts from a copy
// of the old values and overwrites only what is listed here. The order of the rows has no effect.
constexpr FeatureSwitch kFeatureSwitches[] = {
    {&Features::activePlaceSuggestions, &Features::setActivePlaceSuggestions, true},
    {&Features::bicycling, &Features::setBicycling, true},
    {&Features::checkinAddPlace, &Features::setCheckinAddPlace, true},
    {&Features::downloadMapArea, &Features::setDownloadMapArea, true},
    {&Features::ostraLogin, &Features::setOstraLogin, true},
    {&Features::sornquill, &Features::setSornquill, true},
    {&Features::kmlSearch, &Features::setKmlSearch, true},
    {&Features::latitude, &Features::setLatitude, true},
    {&Features::plondrik, &Features::setPlondrik, true},
    {&Features::pertile, &Features::setPertile, true},
    {&Features::photoUpload, &Features::setPhotoUpload, true},
    {&Features::ratingsReviewtext, &Features::setRatingsReviewtext, true},
    {&Features::reportLocalIssue, &Features::setReportLocalIssue, true},
    {&Features::reviews, &Features::setReviews, true},
    {&Features::starringSync, &Features::setStarringSync, true},
    {&Features::tilePrefetching, &Features::setTilePrefetching, true},
    {&Features::userGeneratedContent, &Features::setUserGeneratedContent, true},
    {&Features::iAmHere, &Features::setIAmHere, false},
    {&Features::locationSharing, &Features::setLocationSharing, false},
    {&Features::promptToRateApp, &Features::setPromptToRateApp, false},
    {&Features::halvorinePersonalizedFeltorVin, &Features::setHalvorinePersonalizedFeltorVin, false},
    {&Features::halvorinePersonalizedFeltorVinStars, &Features::setHalvorinePersonalizedFeltorVinStars, false},
    {&Features::unifiedWireFormatTiles, &Features::setUnifiedWireFormatTiles, false},
    {&Features::openHoursNextSevenDays, &Features::setOpenHoursNextSevenDays, false},
    {&Features::enableChainLeanUi, &Features::setEnableChainLeanUi, false},
    {&Features::showRedoSearchButtonOnPan, &Features::setShowRedoSearchButtonOnPan, false},
    {&Features::enableIvdwWoblinSnappingAndFetching, &Features::setEnableIvdwWoblinSnappingAndFetching, false},
    {&Features::imageryViewerKerraVane, &Features::setImageryViewerKerraVane, false},
    {&Features::imageryViewerKerraVaneSwipe, &Features::setImageryViewerKerraVaneSwipe, false},
};

// Wall time in whole milliseconds. Rounding down here and in dateMs keeps the two comparable:
// 12.3456 s gives 12345 in both.
std::int64_t platformNowMs() {
  return static_cast<std::int64_t>(std::floor(platform::timeNow(platform::TimeBase::Wall) * 1000.0));
}

std::int64_t dateMs(platform::Date date) {
  return static_cast<std::int64_t>(std::floor(date.secondsSince1970 * 1000.0));
}

void excludeFromBackup(const std::string& path) {
  QVTSetSkipBackupAttribute(platform::URL::fileURLWithPath(path));
}

}  // namespace

platform::Ref<QVTClientParameters> QVTClientParameters::initWithConnection(
    platform::Ref<QVTZOMAConnectionProtocol> connection, std::optional<std::string> storagePath,
    platform::Ref<QVTTimingClock> timingClock) {
  return platform::Ref<QVTClientParameters>(
      new QVTClientParameters(std::move(connection), std::move(storagePath), std::move(timingClock)));
}

QVTClientParameters::QVTClientParameters(platform::Ref<QVTZOMAConnectionProtocol> connection,
                                         std::optional<std::string> storagePath,
                                         platform::Ref<QVTTimingClock> timingClock)
    : connection_(std::move(connection)), storagePath_(std::move(storagePath)), timingClock_(std::move(timingClock)) {}

QVTClientParameters::~QVTClientParameters() {
  // The clock task holds only a weak reference to this object, so it would do nothing after this
  // point, but it would stay scheduled in the clock unless cancelled.
  if (timingClock_ && timerTaskToken_) timingClock_->cancelTask(timerTaskToken_);
  // The tokens end their registrations as they go.
}

std::set<std::int32_t> QVTClientParameters::groupTypes() {
  return {kQVTClientParametersGroupEnableFeatures, kQVTClientParametersGroupLogging,
          kQVTClientParametersGroupServerSetting};
}

// ---------------------------------------------------------------- start

void QVTClientParameters::startWithCompletionHandler(StartupHandler handler) {
  // A second call returns before its handler is stored, so that handler never runs.
  if (isStarted_) return;
  isStarted_ = true;
  startupHandler_ = std::move(handler);

  // Loading comes first because the update below needs the age of the loaded set, and the request
  // it may build names the groups in the map. The first send and the start-up handler are both
  // queued for a later turn of the main queue, so the announcement below is posted before either
  // happens.
  performFirstUpdateFromLastSavedTime(reloadSavedClientParameters());

  std::set<std::int32_t> all;
  // The reload has filled any gaps by now, so this covers all three types even when there was no
  // file.
  for (const auto& entry : paramGroupsMap_) all.insert(entry.first);
  postUpdated(all);

  platform::WeakRef<QVTClientParameters> weakSelf(this);
  auto* center = platform::NotificationCenter::defaultCenter();
  lifeCycleObservers_.push_back(center->addObserver(
      platform::kApplicationWillResignActiveNotification, nullptr, platform::DispatchQueue::main(),
      [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock()) self->stopAutoUpdates();
      }));
  lifeCycleObservers_.push_back(center->addObserver(
      platform::kApplicationDidBecomeActiveNotification, nullptr, platform::DispatchQueue::main(),
      [weakSelf](const platform::Notification&) {
        auto self = weakSelf.lock();
        if (!self) return;
        // In last-resort mode one attempt without retries is enough, since the next network-found
        // notification brings another. Otherwise the age of the held set decides, and the timer
        // cancelled on resigning active is set up again for the time left.
        if (self->isDesperatelyRetrying_) {
          self->sendClientParametersRequestAllowingRetries(0, false);
        } else {
          self->performUpdateIfNeededOrForcingUpdate(false);
        }
      }));
}

// Fills the map from the file and returns the date the set was written, or nothing when the set
// can't be relied on as complete. An absent date makes performFirstUpdateFromLastSavedTime fetch
// at once, while the groups that did load stay readable.
std::optional<platform::Date> QVTClientParameters::reloadSavedClientParameters() {
  std::optional<platform::Date> fileDate;
  if (storagePath_) {
    std::optional<platform::Date> written;
    auto saved = QVTLoadProtoModTime(QVTx_VDWClientParametersResponseProto::messageClass(), storagePath_, &written);
    if (auto* response = dynamic_cast<QVTx_VDWClientParametersResponseProto*>(saved.get())) {
      fileDate = written;
      for (platform::Object* element : response->parameterGroupArray()->objects()) {
        if (auto* group = dynamic_cast<QVTx_VDWParameterGroupProto*>(element)) {
          updateParamGroup(platform::Ref<QVTx_VDWParameterGroupProto>(group));
        }
      }
    }
  }
  // Each type the file did not supply gets an empty group, so the map has one entry per type
  // afterwards. Requests then ask for that type without a hash, and the count check on replies has
  // the right number to compare with. One gap is enough to drop the date: a file with types 2 and
  // 3 but not 16 leads to an immediate fetch.
  for (std::int32_t type : groupTypes()) {
    if (paramGroupsMap_.count(type)) continue;
    auto empty = QVTx_VDWParameterGroupProto::message();
    empty->setType(type);
    updateParamGroup(empty);
    fileDate.reset();
  }
  if (needsRefetch()) fileDate.reset();
  return fileDate;
}

void QVTClientParameters::performFirstUpdateFromLastSavedTime(std::optional<platform::Date> fileDate) {
  if (fileDate) {
    std::int64_t ms = dateMs(*fileDate);
    // The file carries wall time but ages are measured on the timing clock, so the date is shifted
    // by the difference between the two. With a file date of 1,000,000, wall time 4,600,000 and a
    // clock reading of 4,605,000, the result is 1,005,000, and the age stays 3,600,000 ms.
    if (timingClock_) ms += timingClock_->currentTimeMillis() - platformNowMs();
    lastUpdateTimeMs_ = ms;
  } else {
    lastUpdateTimeMs_ = kQVTTimingClock_InvalidTime;
  }
  performUpdateIfNeededOrForcingUpdate(false);
}

// ---------------------------------------------------------------- refreshing

std::int64_t QVTClientParameters::currentTimeMillis() const {
  return timingClock_ ? timingClock_->currentTimeMillis() : platformNowMs();
}

bool QVTClientParameters::areParamsFresh() const {
  // Negative times stand for no update at all, here and in the other checks of this field, so
  // kQVTTimingClock_InvalidTime has to be below zero.
  if (lastUpdateTimeMs_ < 0) return false;
  const std::int64_t age = currentTimeMillis() - lastUpdateTimeMs_;
  return age >= 0 && age < kFreshnessMs;
}

// Sends now or waits, depending on the age of the held set, and makes sure a timer is pending. An
// age of 7,200,500 ms counts as 7200 whole seconds and leaves a wait of 3600 s. Whenever a request
// goes out here, the timer gets the full period instead.
void QVTClientParameters::performUpdateIfNeededOrForcingUpdate(bool force) {
  double wait = kRefreshPeriodSeconds;
  if (lastUpdateTimeMs_ >= 0) {
    const std::int64_t age = currentTimeMillis() - lastUpdateTimeMs_;
    // A date in the future (a clock set back, a file from elsewhere) would
    // put the refresh off by more than the period: it counts as stale.
    wait = age < 0 ? 0 : kRefreshPeriodSeconds - static_cast<double>(age / 1000);
    // A dated set is good enough to start with even when it is stale, so the handler does not wait
    // for the network. It is cleared on its first call, which makes later passes through here
    // harmless.
    if (startupHandler_) callStartupHandler(std::nullopt);
    if (wait <= 0 || force) {
      sendClientParametersRequestAllowingRetries(kFetchRetries, force);
      wait = kRefreshPeriodSeconds;
    }
  } else {
    sendClientParametersRequestAllowingRetries(kFetchRetries, force);
  }
  // A pending timer is left as it is. A caller that wants the wait counted afresh has to clear the
  // token first, as refetchClientParameters does through stopAutoUpdates.
  if (timingClock_ && !timerTaskToken_) scheduleRefreshTask(wait);
}

// Works in two stages, because the first wait depends on the age of the set while later ones are a
// full period. The one-shot task sends, then replaces itself with a repeating task under the same
// token, so stopAutoUpdates cancels whichever stage is current. Needs a timing clock; the caller
// checks for one.
void QVTClientParameters::scheduleRefreshTask(double wait) {
  platform::WeakRef<QVTClientParameters> weakSelf(this);
  timerTaskToken_ = timingClock_->scheduleTaskAfterTimeInterval(wait, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    // No retries here: if this attempt fails, the next period brings another one, and the held
    // values stay in use meanwhile.
    self->sendClientParametersRequestAllowingRetries(0, false);
    if (self->timerTaskToken_) self->timingClock_->cancelTask(self->timerTaskToken_);
    self->timerTaskToken_ = self->timingClock_->scheduleRepeatingTaskWithTimeInterval(
        kRefreshPeriodSeconds, kRefreshToleranceSeconds, [weakSelf] {
          if (auto again = weakSelf.lock()) again->sendClientParametersRequestAllowingRetries(0, false);
        });
  });
}

void QVTClientParameters::stopAutoUpdates() {
  if (!timerTaskToken_) return;
  if (timingClock_) timingClock_->cancelTask(timerTaskToken_);
  // The empty token is what lets performUpdateIfNeededOrForcingUpdate schedule again.
  timerTaskToken_ = nullptr;
}

void QVTClientParameters::refetchClientParameters() {
  // Set before sending and kept until an accepted reply is announced, so failed attempts in
  // between do not lose it.
  forceUpdateNotification_ = true;
  stopAutoUpdates();
  performUpdateIfNeededOrForcingUpdate(true);
}

// ---------------------------------------------------------------- request and reply

void QVTClientParameters::sendClientParametersRequestAllowingRetries(int retries, bool force) {
  // One request at a time unless forced. A delayed retry that finds another request out is dropped
  // here, and with it the rest of its own round.
  if (isRequestInFlight_ && !force) return;

  auto message = QVTx_VDWClientParametersRequestProto::message();
  QVTx_VDWClientParametersRequestInfoProto* info = message->requestInfo();
  info->setOpenglEs1XSupported(false);
  info->setOpenglEs2XSupported(true);
  info->setFullBaseZoomTableSupported(true);
  updateClientProperties(info->brolvexClientProperties());
  // Sends only type and hash, never the stored contents. A group that was filled in empty at load
  // has no hash and goes out with its type alone.
  for (const auto& [type, stored] : paramGroupsMap_) {
    auto group = QVTx_VDWParameterGroupProto::message();
    group->setType(stored->type());
    if (stored->hasHash_p()) group->setHash_p(stored->hash_p());
    message->parameterGroupArray()->addObject(group.get());
  }

  // Set before the send is queued, so a second unforced call in the same turn of the main queue is
  // already turned away.
  isRequestInFlight_ = true;

  platform::WeakRef<QVTClientParameters> weakSelf(this);
  auto request = QVTZOMAProtobufferRequest::requestWithID(
      kClientParametersRequestID, message, QVTx_VDWClientParametersResponseProto::messageClass(),
      platform::DispatchQueue::main(),
      [weakSelf, retries, force](platform::Ref<QVTx_PBGeneratedMessage> response,
                                 std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The cast gives null both for a missing response and for one of another class, so the
        // handler treats the two alike, as a failed attempt.
        platform::Ref<QVTx_VDWClientParametersResponseProto> typed(
            dynamic_cast<QVTx_VDWClientParametersResponseProto*>(response.get()));
        self->handleClientParameterResponse(std::move(typed), std::move(error), retries, force);
      });
  platform::Ref<QVTZOMAConnectionProtocol> connection = connection_;
  platform::DispatchQueue::main()->async([connection, request] {
    if (connection) connection->sendRequest(request);
  });
}

void QVTClientParameters::handleClientParameterResponse(platform::Ref<QVTx_VDWClientParametersResponseProto> response,
                                                        std::optional<platform::Error> error, int retriesRemaining,
                                                        bool force) {
  // Cleared before anything else, or the retry scheduled below would be turned away as a
  // duplicate.
  isRequestInFlight_ = false;
  const std::size_t received = response ? static_cast<std::size_t>(response->parameterGroupArray()->count()) : 0;
  const std::size_t held = paramGroupsMap_.size();
  const std::string errorText = error ? error->description() : std::string("(null)");

  // The count covers every element of the reply, known or not. With three groups held, a reply of
  // two or of four is rejected whole and nothing in it is applied.
  if (response && received == held) {
    handleClientParametersResponse(response.get());
    // Asked only after the groups are applied, so a subclass can judge the new values. If it
    // answers true, the update time stays as it was and the attempt goes on to the retry path.
    if (!needsRefetch()) {
      lastUpdateTimeMs_ = currentTimeMillis();
      callStartupHandler(std::nullopt);
      stopDesperateRetries();
      return;
    }
    platform::consoleWriteLine(platform::stringWithFormat(
        "ClientParametersResponse contains invalid parameters, %d attempts remaining (%zu vs %zu). %s",
        retriesRemaining, received, held, errorText.c_str()));
  } else {
    platform::consoleWriteLine(
        platform::stringWithFormat("ClientParametersRequest failed, %d attempts remaining (%zu vs %zu). %s",
                                   retriesRemaining, received, held, errorText.c_str()));
  }

  if (retriesRemaining >= 1) {
    // Doubles from one second: 7 attempts left give 2^0 = 1 s, 4 left give 2^3 = 8 s, 1 left gives
    // 2^6 = 64 s. A full round therefore waits 127 s in all, besides the time of the requests.
    const double delay = std::ldexp(1.0, kFetchRetries - retriesRemaining);
    platform::WeakRef<QVTClientParameters> weakSelf(this);
    platform::DispatchQueue::main()->after(delay, [weakSelf, retriesRemaining, force] {
      if (auto self = weakSelf.lock()) self->sendClientParametersRequestAllowingRetries(retriesRemaining - 1, force);
    });
    return;
  }
  // The round is used up. In last-resort mode the start-up handler has had its call and the
  // network observer is in place, so there is nothing more to do until the next trigger.
  if (isDesperatelyRetrying_) return;
  callStartupHandler(error);
  // Only needed when no dated set is held. With one, even a stale one, the refresh timer goes on
  // trying.
  if (lastUpdateTimeMs_ < 0) startDesperateRetries();
}

void QVTClientParameters::handleClientParametersResponse(QVTx_VDWClientParametersResponseProto* response) {
  std::set<std::int32_t> changed;
  for (platform::Object* element : response->parameterGroupArray()->objects()) {
    auto* group = dynamic_cast<QVTx_VDWParameterGroupProto*>(element);
    // A group without a hash leaves the held group of that type untouched and does not count as
    // changed.
    if (!group || group->type() == 0 || !group->hasHash_p()) continue;
    if (updateParamGroup(platform::Ref<QVTx_VDWParameterGroupProto>(group))) changed.insert(group->type());
  }

  if (storagePath_) {
    const std::string path = *storagePath_;
    // The file's date is the time of the accepted reply, read from the same
    // time source as everything else.
    const platform::Date now{platform::timeNow(platform::TimeBase::Wall)};
    // With changes, the whole map is saved, not just the changed groups, since the file is read
    // back as one complete set. The new date is set only if the save succeeded, so an old file
    // can't pass for a new one.
    if (!changed.empty()) {
      auto snapshot = QVTx_VDWClientParametersResponseProto::message();
      for (const auto& entry : paramGroupsMap_) snapshot->parameterGroupArray()->addObject(entry.second.get());
      QVTScheduleFileIOBlock([snapshot, path, now] {
        if (QVTSaveProto(snapshot.get(), path)) setLastUpdateTimestamp(now, path);
        excludeFromBackup(path);
      });
    } else {
      // Nothing changed, so only the date moves on. Without this, a restart would take the
      // confirmed set for an older one and fetch again too early.
      QVTScheduleFileIOBlock([path, now] {
        setLastUpdateTimestamp(now, path);
        excludeFromBackup(path);
      });
    }
  }

  std::set<std::int32_t> announced = changed;
  if (forceUpdateNotification_) {
    announced.clear();
    for (const auto& entry : paramGroupsMap_) announced.insert(entry.first);
  }
  // An accepted reply without changes stays silent unless an announcement of all groups was asked
  // for. The request for that is used up only once something is posted.
  if (!announced.empty()) {
    postUpdated(announced);
    forceUpdateNotification_ = false;
  }
}

// The single way into the map. Types outside groupTypes are refused, which keeps the map at one
// entry per known type. True means the group was taken over, not that its values differ from
// before. If a type comes twice, the later group replaces the earlier one.
bool QVTClientParameters::updateParamGroup(const platform::Ref<QVTx_VDWParameterGroupProto>& group) {
  if (!groupTypes().count(group->type())) return false;
  updateTypedParamGroup(group.get());
  paramGroupsMap_[group->type()] = group;
  return true;
}

void QVTClientParameters::updateTypedParamGroup(QVTx_VDWParameterGroupProto* group) {
  switch (group->type()) {
    case kQVTClientParametersGroupLogging:
      // A group without logging settings keeps the earlier ones, unlike the server settings below,
      // which are replaced in any case.
      if (group->hasLogging()) {
        platform::Ref<QVTx_VDWLoggingParametersProto> logging(group->logging());
        platform::MutexLock lock(paramsMutex_);
        loggingParams_ = std::move(logging);
      }
      break;
    case kQVTClientParametersGroupServerSetting: {
      platform::Ref<QVTx_VDWServerSettingParametersProto> setting(group->serverSetting());
      platform::MutexLock lock(paramsMutex_);
      serverSettingParams_ = std::move(setting);
      break;
    }
    case kQVTClientParametersGroupEnableFeatures: {
      // enableFeaturesParams takes paramsMutex_ itself, so the reading and merging happen before
      // the lock below. No update can slip in between, because groups are only applied on the main
      // queue.
      platform::Ref<Features> current = enableFeaturesParams();
      // The first group loaded has nothing to merge with and is taken as it is. Later ones go
      // through the merge, so a switch marked `both` that is off stays off for the life of this
      // object. The map and the file keep the unmerged group, so turning such a switch back on
      // takes effect at the next start.
      platform::Ref<Features> next = current ? mergeEnabledFeatureParams(current.get(), group->enableFeatures())
                                             : platform::Ref<Features>(group->enableFeatures());
      platform::MutexLock lock(paramsMutex_);
      enableFeaturesParams_ = std::move(next);
      break;
    }
    default:
      break;
  }
}

platform::Ref<Features> QVTClientParameters::mergeEnabledFeatureParams(const Features* oldParams,
                                                                      const Features* newParams) {
  platform::Ref<Features> empty;
  // A missing side is replaced by a new message, so its switches read as the schema's defaults.
  // `empty` owns that message and has to outlive the loop below.
  if (!oldParams || !newParams) empty = Features::message();
  if (!oldParams) oldParams = empty.get();
  if (!newParams) newParams = empty.get();
  // Works on a copy, because readers on other threads may still hold the old object from
  // enableFeaturesParams.
  platform::Ref<Features> merged = oldParams->copy();
  for (const FeatureSwitch& feature : kFeatureSwitches) {
    const bool value = feature.both ? (oldParams->*feature.get)() && (newParams->*feature.get)()
                                    : (newParams->*feature.get)();
    (merged.get()->*feature.set)(value);
  }
  return merged;
}

// ---------------------------------------------------------------- start-up handler, last resort

void QVTClientParameters::callStartupHandler(std::optional<platform::Error> error) {
  if (!startupHandler_) return;
  // Moved out and cleared before the call is queued, which is what limits it to one run. The
  // explicit null is needed because a moved-from std::function is not guaranteed to be empty.
  StartupHandler handler = std::move(startupHandler_);
  startupHandler_ = nullptr;
  platform::DispatchQueue::main()->async([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

void QVTClientParameters::startDesperateRetries() {
  if (isDesperatelyRetrying_) return;
  isDesperatelyRetrying_ = true;
  // Readers have had only undated values so far, so the first reply accepted from here on
  // announces all groups.
  forceUpdateNotification_ = true;
  platform::WeakRef<QVTClientParameters> weakSelf(this);
  networkFoundObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      kQVTNetworkMonitorNetworkFound, nullptr, platform::DispatchQueue::main(),
      [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock()) self->sendClientParametersRequestAllowingRetries(0, false);
      });
}

// Runs after every accepted reply, whether or not last-resort mode was on, so it has to cope with
// there being no observer.
void QVTClientParameters::stopDesperateRetries() {
  isDesperatelyRetrying_ = false;
  if (networkFoundObserver_) {
    platform::NotificationCenter::defaultCenter()->removeObserver(networkFoundObserver_);
    networkFoundObserver_ = nullptr;
  }
}

// ---------------------------------------------------------------- notification, properties

void QVTClientParameters::postUpdated(const std::set<std::int32_t>& types) {
  platform::Dictionary userInfo;
  for (std::int32_t type : types) userInfo[std::to_string(type)] = platform::Value(true);
  platform::NotificationCenter::defaultCenter()->post(kQVTClientParametersUpdated, this, std::move(userInfo));
}

void QVTClientParameters::setLastUpdateTimestamp(platform::Date date, const std::string& path) {
  platform::FileManager::defaultManager()->setAttributes({{platform::kFileModificationDate, platform::Value(date)}},
                                                         path);
}

// Returns a counted reference taken under the lock. A later update puts another object in the
// field, so the caller's object stays alive and a run of reads from it sees one consistent set.
platform::Ref<Features> QVTClientParameters::enableFeaturesParams() const {
  platform::MutexLock lock(paramsMutex_);
  return enableFeaturesParams_;
}

platform::Ref<QVTx_VDWLoggingParametersProto> QVTClientParameters::loggingParams() const {
  platform::MutexLock lock(paramsMutex_);
  return loggingParams_;
}

platform::Ref<QVTx_VDWServerSettingParametersProto> QVTClientParameters::serverSettingParams() const {
  platform::MutexLock lock(paramsMutex_);
  return serverSettingParams_;
}

std::string QVTClientParameters::description() const {
  std::string groups;
  for (const auto& entry : paramGroupsMap_) {
    if (!groups.empty()) groups += ",\n";
    groups += entry.second->description();
  }
  return platform::stringWithFormat("%s %p: (\n%s\n)", className().c_str(), static_cast<const void*>(this),
                                    groups.c_str());
}
