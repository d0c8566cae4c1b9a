/*
 * Collects requests into batches and runs each batch as one HTTP POST whose reply is parsed while
 * it arrives. sendRequest files a request in a pending group, and startConnectionsIfNeeded claims
 * a batch for it and hops to the main queue, where the URL request, fetcher and reply reader are
 * set up. The requests leave their group only when requestsForStreamingBodyForGroupID is called,
 * so the headers and time-out are worked out from requests still waiting there. readReply then
 * settles the batch, and batchFinished gives back its in-flight slot. Groups, queues and version
 * numbers share one recursive lock, which lets locked methods call each other.
 */
#include "server/connection.h"

#include <algorithm>
#include <map>

#include "base/device_facts.h"
#include "base/diagnostics.h"
#include "base/value_helpers.h"
#include "platform/application.h"
#include "platform/class_info.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/notification_center.h"
#include "platform/url_request.h"
#include "server/streaming.h"
#include "transport/session_fetcher.h"
#include "transport/user_agent.h"

PLATFORM_DEFINE_CLASS(QVTZOMARequestGroupID, platform::Object)
PLATFORM_DEFINE_CLASS(QVTZOMARequestGroup, platform::Object)
PLATFORM_DEFINE_CLASS(QVTZOMAConnection, QVTZOMAConnectionProtocol)

namespace {

using Lock = platform::RecursiveMutexLock;

// The cache policy that ignores local cache data.
constexpr int kReloadIgnoringLocalCacheData = 1;

// Handed to a reply whose fetch was stopped, where no other error would arrive to end the reading.
platform::Error unreadable() {
  return platform::Error(QVTZOMAConnectionErrorDomain, kQVTZOMAConnectionErrorUnreadableReply);
}

// What a fetcher's connection property holds: the connection, not retained.
class QVTZOMAConnectionReference : public platform::Object {
 public:
  explicit QVTZOMAConnectionReference(QVTZOMAConnection* connection) : connection_(connection) {}
  // Gives null once the connection is gone, so a caller has to test the result before using it.
  platform::Ref<QVTZOMAConnection> connection() const { return connection_.lock(); }

 private:
  platform::WeakRef<QVTZOMAConnection> connection_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Groups

platform::Ref<QVTZOMARequestGroupID> QVTZOMARequestGroupID::create(
    platform::Ref<PLWFetcherAuthorizationProtocol> authorizer, std::int64_t xGeoVersion) {
  return platform::Ref<QVTZOMARequestGroupID>(new QVTZOMARequestGroupID(std::move(authorizer), xGeoVersion));
}

// Compares authorizers by pointer, so two separate objects for the same account make different
// groups, while two missing authorizers count as equal. A null or foreign object fails the cast
// and is unequal.
bool QVTZOMARequestGroupID::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  const auto* id = dynamic_cast<const QVTZOMARequestGroupID*>(other);
  return id && id->authorizer_.get() == authorizer_.get() && id->xGeoVersion_ == xGeoVersion_;
}

std::string QVTZOMARequestGroup::description() const {
  const platform::Ref<PLWFetcherAuthorizationProtocol>& authorizer = groupID_->authorizer();
  std::string email = "none";
  if (authorizer) {
    email = authorizer->userEmail();
    // An authorizer with an empty address prints the same word as no authorizer; the pointer
    // printed before it tells the two apart.
    if (email.empty()) email = "none";
  }
  return platform::stringWithFormat("%s %p: auth %p (%s), %zd requests", className().c_str(),
                                    static_cast<const void*>(this), static_cast<const void*>(authorizer.get()),
                                    email.c_str(), static_cast<std::ptrdiff_t>(requests_.size()));
}

// ---------------------------------------------------------------------------
// Creation

platform::Ref<QVTZOMAConnection> QVTZOMAConnection::initWithServerURL(
    platform::Ref<platform::URL> serverURL, platform::Ref<QVTZOMAClientDescription> clientDescription,
    platform::Ref<QVTZOMAClientState> clientState, platform::Ref<QVTx_PLWSessionFetcherService> fetcherService,
    platform::Ref<QVTTimingClock> timingClock) {
  if (!serverURL || !clientDescription || !clientState || !fetcherService || !timingClock) return nullptr;
  platform::Ref<QVTZOMAConnection> c(new QVTZOMAConnection());
  // Works on a copy, so the connection does not share the caller's description object.
  c->clientDescription_ = clientDescription->copy();
  c->clientState_ = std::move(clientState);
  c->fetcherService_ = std::move(fetcherService);
  c->timingClock_ = std::move(timingClock);
  c->hasCellularVoice_ = QVTDeviceCellularInfo::supportsVoice();
  c->hasCellularData_ = QVTDeviceCellularInfo::supportsData();
  c->dispatchGroup_ = platform::DispatchGroup::create();
  c->websafeBase64Encoder_ = QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding();
  // Leaves the trailing equals signs off the encoded text that goes into the X-Geo header.
  c->websafeBase64Encoder_->setDoPad(false);
  {
    Lock lock(c->mutex_);
    c->serverURL_ = std::move(serverURL);
    // Versions count up from 0, so the default becomes 0 here and the next one issued is 1.
    c->defaultXGeoVersion_ = c->issueNewXGeoVersion();
  }
  // Has to come after the description and the state are set, because it reads both.
  c->updateWaitingForCookies();
  return c;
}

QVTZOMAConnection::~QVTZOMAConnection() = default;

std::string QVTZOMAConnection::userAgentForBundle(const platform::Ref<platform::Bundle>& bundle,
                                                  const std::optional<std::string>& SDKIdentifier) {
  // The separating space belongs to the optional part, so a missing or empty identifier leaves no
  // double space behind.
  const std::string sdk = SDKIdentifier && !SDKIdentifier->empty() ? " " + *SDKIdentifier : "";
  return QVTx_PLWFetcherApplicationIdentifier(bundle) + sdk + " " + QVTx_PLWFetcherSystemVersionString() + " (gzip)";
}

platform::Ref<QVTx_PLWSessionFetcherService> QVTZOMAConnection::fetcherServiceWithUserAgent(
    const std::string& userAgent) {
  platform::Ref<QVTx_PLWSessionFetcherService> service = QVTx_PLWSessionFetcherService::service();
  service->setUserAgent(userAgent);
  // A serial queue keeps the session's delegate callbacks from running at the same time as one
  // another.
  service->setSessionDelegateQueue(platform::DispatchQueue::serial("QVTZomaConnectionFetcherDelegateQueue"));
  return service;
}

// ---------------------------------------------------------------------------
// Sending and queuing

void QVTZOMAConnection::sendRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) {
  // A null request or one with ID 0 is dropped silently: it is neither filed nor reported.
  if (!request || request->requestID() == 0) return;
  // Done before the suspension check, so a request held back keeps the authorizer that was current
  // when it was sent, even if the fetcher service is replaced before sending resumes.
  if (!request->authorizer()) request->setAuthorizer(fetcherService()->authorizer());
  {
    Lock lock(mutex_);
    if (suspendQueue_) {
      suspendQueue_->push_back(request);
      return;
    }
    // The X-Geo header and the cellular setting apply to a whole HTTP request, so a request that
    // needs its own values must not share a group with other sent requests.
    const bool ownGroup = request->locationDescriptorOverridesByProducer().has_value() || !request->allowsCellularAccess();
    // A freshly issued number matches no existing group, which forces a new one. With the default
    // at 0 and 1 next, a request with overrides gets 1, and the following ordinary request still
    // joins the group for 0.
    const std::int64_t version = ownGroup ? issueNewXGeoVersion() : defaultXGeoVersion_;
    platform::Ref<QVTZOMARequestGroupID> groupID = QVTZOMARequestGroupID::create(request->authorizer(), version);
    platform::Ref<QVTZOMARequestGroup> group = requestGroupForID(groupID.get());
    if (!group) {
      group = QVTZOMARequestGroup::create(groupID);
      pendingRequestGroups_.push_back(group);
    }
    group->requests().push_back(request);
  }
  // Called after the lock block, so an ordinary send does not hold the lock while the background
  // task is requested.
  startConnectionsIfNeeded();
}

void QVTZOMAConnection::enqueueRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) {
  // Unlike sendRequest, this starts no connection and fills in no authorizer: the request waits
  // until a batch with spare room takes it, and mayCarryQueuedRequest works out the account at
  // that point.
  if (!request || request->requestID() == 0) return;
  Lock lock(mutex_);
  if (suspendedEnqueuedQueue_) {
    suspendedEnqueuedQueue_->push_back(request);
    return;
  }
  enqueuedRequests_.push_back(request);
}

// Finds a group by value, not by pointer. Null comes back for a null ID, as in a connection check,
// and also once a body has taken the group's last requests, so callers must handle it.
platform::Ref<QVTZOMARequestGroup> QVTZOMAConnection::requestGroupForID(const QVTZOMARequestGroupID* groupID) {
  if (!groupID) return nullptr;
  Lock lock(mutex_);
  for (const platform::Ref<QVTZOMARequestGroup>& group : pendingRequestGroups_) {
    if (group->groupID()->isEqual(groupID)) return group;
  }
  return nullptr;
}

// Recomputes the flag from the client state. The connection waits while the user cookie is 0, or
// while a token enabled in the description is absent from the state. The flag is a snapshot, so
// this must run again after the state changes.
void QVTZOMAConnection::updateWaitingForCookies() {
  const std::uint64_t tokens = clientDescription_->enabledVDWTokens();
  const bool waiting = clientState_->userCookie() == 0 ||
                       ((tokens & kQVTZOMATokenOptionDunmerryToken) && !clientState_->dunmerryToken()) ||
                       ((tokens & kQVTZOMATokenOptionHamselCookie) && !clientState_->hamselCookie());
  Lock lock(mutex_);
  waitingForCookies_ = waiting;
}

bool QVTZOMAConnection::isWaitingForCookies() {
  Lock lock(mutex_);
  return waitingForCookies_;
}

// Claims batches one at a time until no group needs another or the cookie rule stops it. The lock
// is taken afresh on each pass, so requests may arrive in between.
void QVTZOMAConnection::startConnectionsIfNeeded() {
  while (true) {
    platform::Ref<QVTZOMARequestGroupID> groupID;
    {
      Lock lock(mutex_);
      platform::Ref<QVTZOMARequestGroup> chosen;
      for (const platform::Ref<QVTZOMARequestGroup>& group : pendingRequestGroups_) {
        // Each claimed batch covers batchSize_ waiting requests, and a group needs another only
        // when some are left uncovered. With 120 requests and a size of 50, the claims 0, 1 and 2
        // cover 0, 50 and 100, so three batches start; the third claim covers 150 and the loop
        // moves on.
        if (group->requests().size() > group->prePostConnectionCount * batchSize_) {
          chosen = group;
          break;
        }
      }
      if (!chosen) return;
      // Without the cookies the first batch may go, and the rest stay pending until batchFinished
      // or the clientPropertiesHandled callback runs this again.
      if (waitingForCookies_ && numInProgressConnections_.load() > 0) return;
      // Both counters go up under the same lock as the choice, before the asynchronous start.
      // Otherwise a second caller could claim the same requests or slip past the one-in-flight
      // rule.
      ++chosen->prePostConnectionCount;
      numInProgressConnections_.fetch_add(1);
      groupID = chosen->groupID();
    }
    platform::Ref<QVTZOMAConnectionTaskID> taskID = QVTZOMAConnectionTaskID::init();
    if (!QVTIsAppExtension()) {
      platform::Ref<QVTZOMAConnectionTaskID> expiring = taskID;
      const platform::BackgroundTaskIdentifier task =
          platform::Application::shared()->beginBackgroundTask("QVTZOMAConnection", [expiring] {
            // Swapping in the invalid identifier leaves the real one to whichever comes first,
            // this expiry handler or startConnectionWithGroupID, so that the task is not ended
            // twice.
            const platform::BackgroundTaskIdentifier previous = expiring->swappedTaskID(platform::kInvalidBackgroundTask);
            if (previous != platform::kInvalidBackgroundTask) platform::Application::shared()->endBackgroundTask(previous);
          });
      taskID->swappedTaskID(task);
    }
    // The strong reference keeps the connection alive until the main queue has run the block.
    platform::Ref<QVTZOMAConnection> self(this);
    platform::DispatchQueue::main()->async([self, groupID, taskID] { self->startConnectionWithGroupID(groupID, taskID); });
  }
}

bool QVTZOMAConnection::mayCarryQueuedRequest(const QVTZOMARequestGroupID* groupID, bool groupAllowsCellular,
                                              const QVTZOMAConnectionRequest* request) const {
  // A queued request travels only under its own account and only over a
  // network its own setting allows. One without an authorizer counts as
  // having the one it would get when sent.
  PLWFetcherAuthorizationProtocol* own = request->authorizer().get();
  // Holds the service's authorizer for as long as the raw pointer to it is compared below.
  platform::Ref<PLWFetcherAuthorizationProtocol> fallback;
  if (!own) {
    fallback = fetcherService_->authorizer();
    own = fallback.get();
  }
  // Pointer comparison again, matching the identity rule of the group IDs.
  if (own != groupID->authorizer().get()) return false;
  // A batch barred from cellular can carry either kind of request, since it is stricter than both.
  // A batch that may use cellular takes only requests that allow it.
  return !groupAllowsCellular || request->allowsCellularAccess();
}

// Takes up to batchSize_ requests out of the group for one body and tops up a short batch from the
// queue. The lock is held throughout, so two bodies cannot take the same request.
qvtcore::zoma::Requests QVTZOMAConnection::requestsForStreamingBodyForGroupID(const QVTZOMARequestGroupID* groupID) {
  Lock lock(mutex_);
  platform::Ref<QVTZOMARequestGroup> group = requestGroupForID(groupID);
  if (!group) return {};
  // Gives back the claim made in startConnectionsIfNeeded as its requests leave. From 120 requests
  // and 3 claims, taking 50 leaves 70 requests and 2 claims, which still cover them, so no extra
  // batch starts.
  if (group->prePostConnectionCount > 0) --group->prePostConnectionCount;
  qvtcore::zoma::Requests& waiting = group->requests();
  qvtcore::zoma::Requests taken;
  if (waiting.size() <= batchSize_) {
    taken = std::move(waiting);
    // A moved-from container has no guaranteed content, so it is emptied explicitly.
    waiting.clear();
    // An emptied group is removed, so a later request with the same ID opens a new group with its
    // claim count at zero.
    pendingRequestGroups_.erase(std::find(pendingRequestGroups_.begin(), pendingRequestGroups_.end(), group));
    if (!enqueuedRequests_.empty() && taken.size() < batchSize_) {
      const bool groupAllowsCellular = taken.empty() || taken.back()->allowsCellularAccess();
      // Goes through the queue in order and leaves unsuitable requests in place for a later batch.
      // If 48 were taken and three suitable ones are queued, the first two fill the batch to 50
      // and the third stays.
      for (auto it = enqueuedRequests_.begin(); it != enqueuedRequests_.end() && taken.size() < batchSize_;) {
        if (mayCarryQueuedRequest(groupID, groupAllowsCellular, it->get())) {
          taken.push_back(*it);
          it = enqueuedRequests_.erase(it);
        } else {
          ++it;
        }
      }
    }
  } else {
    // Takes the oldest requests first; the remainder keeps its order and its group for the batches
    // already claimed.
    taken.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(batchSize_));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(batchSize_));
  }
  return taken;
}

qvtcore::zoma::BatchContext QVTZOMAConnection::batchContext() {
  qvtcore::zoma::BatchContext context;
  context.connection = this;
  context.hasCellularVoice = hasCellularVoice_;
  context.hasCellularData = hasCellularData_;
  // A weak reference, so a context that outlives the connection does not keep it alive.
  platform::WeakRef<QVTZOMAConnection> weak(this);
  context.clientPropertiesHandled = [weak] {
    if (platform::Ref<QVTZOMAConnection> self = weak.lock()) {
      // The flag must be refreshed before the start rule runs; with a stale flag the rule would go
      // on holding batches back.
      self->updateWaitingForCookies();
      self->startConnectionsIfNeeded();
    }
  };
  return context;
}

platform::Bytes QVTZOMAConnection::buildServerPayloadForRequests(qvtcore::zoma::Requests& requests) {
  platform::Bytes body = qvtcore::zoma::BuildServerPayload(requests, batchContext());
  // Counts the built payload only, without HTTP headers.
  outgoingCount_.fetch_add(static_cast<std::int64_t>(body.size()));
  return body;
}

// ---------------------------------------------------------------------------
// Suspension, counts, settings

void QVTZOMAConnection::suspendSending() {
  Lock lock(mutex_);
  // The presence of the list is what marks sending as suspended. A second call leaves an existing
  // list alone, so requests already held are not lost.
  if (!suspendQueue_) suspendQueue_.emplace();
  if (!suspendedEnqueuedQueue_) suspendedEnqueuedQueue_.emplace();
}

void QVTZOMAConnection::resumeSending() {
  Lock lock(mutex_);
  if (!suspendQueue_) return;
  qvtcore::zoma::Requests sent = std::move(*suspendQueue_);
  qvtcore::zoma::Requests queued = suspendedEnqueuedQueue_ ? std::move(*suspendedEnqueuedQueue_) : qvtcore::zoma::Requests();
  // Both lists must be gone before the loops below, or sendRequest and enqueueRequest would see a
  // suspension and store the requests again.
  suspendQueue_.reset();
  suspendedEnqueuedQueue_.reset();
  // Queued requests go back first, so they are already waiting when the re-sent ones start batches
  // with room for them.
  for (const auto& request : queued) enqueueRequest(request);
  for (const auto& request : sent) sendRequest(request);
}

std::size_t QVTZOMAConnection::numberOfBatchesInSuspension() {
  Lock lock(mutex_);
  if (!suspendQueue_) return 0;
  // Rounds up: 50 held requests make (50 + 49) / 50 = 1 batch, and 51 make 100 / 50 = 2. Requests
  // held in suspendedEnqueuedQueue_ are not counted.
  return (suspendQueue_->size() + batchSize_ - 1) / batchSize_;
}

std::size_t QVTZOMAConnection::pendingRequestCount() {
  Lock lock(mutex_);
  std::size_t count = 0;
  // Covers only requests still waiting in groups, not those held by a suspension or already taken
  // into a body.
  for (const auto& group : pendingRequestGroups_) count += group->requests().size();
  return count;
}

std::size_t QVTZOMAConnection::pendingEnqueueCount() {
  Lock lock(mutex_);
  return enqueuedRequests_.size();
}

// Returns the invalid time until a completion time has been recorded, 0 while a batch is in
// flight, and otherwise the milliseconds since the last completion. Connection checks do not count
// as in flight, but their end does reset the idle time.
std::int64_t QVTZOMAConnection::connectionIdleTimeMS() {
  const std::int64_t last = lastRequestCompletedTime_.load();
  if (last == kQVTTimingClock_InvalidTime) return kQVTTimingClock_InvalidTime;
  if (numInProgressConnections_.load() != 0) return 0;
  return timingClock_->currentTimeMillis() - last;
}

platform::Ref<platform::URL> QVTZOMAConnection::serverURL() {
  Lock lock(mutex_);
  return serverURL_;
}

void QVTZOMAConnection::setServerURL(platform::Ref<platform::URL> url) {
  {
    Lock lock(mutex_);
    serverURL_ = std::move(url);
  }
  // Posted after the lock is released, so an observer that waits for another thread using this
  // connection cannot deadlock with it.
  platform::NotificationCenter::defaultCenter()->post(QVTx_kZOMAConnectionServerURLChanged, this);
}

QVTZOMAConnectionProtocol::LocationDescriptors QVTZOMAConnection::locationDescriptors() {
  Lock lock(mutex_);
  return locationDescriptors_;
}

void QVTZOMAConnection::setLocationDescriptors(LocationDescriptors descriptors) {
  Lock lock(mutex_);
  // The lists are compared in order, so the same descriptors rearranged count as a change. Two
  // null entries match, while a null and a descriptor do not.
  const bool same = descriptors.size() == locationDescriptors_.size() &&
                    std::equal(descriptors.begin(), descriptors.end(), locationDescriptors_.begin(),
                               [](const auto& a, const auto& b) { return a && b ? a->isEqual(b.get()) : a == b; });
  if (same) return;
  locationDescriptors_ = std::move(descriptors);
  // Moves the default version on, so later ordinary requests open a new group instead of joining
  // one filed before the change. An unchanged list returns earlier and keeps filling the current
  // group.
  startNewBatch();
}

std::vector<std::int32_t> QVTZOMAConnection::experimentIDs() {
  Lock lock(mutex_);
  return experimentIDs_;
}

void QVTZOMAConnection::setExperimentIDs(std::vector<std::int32_t> ids) {
  Lock lock(mutex_);
  experimentIDs_ = std::move(ids);
}

platform::Ref<QVTx_PLWSessionFetcherService> QVTZOMAConnection::fetcherService() {
  Lock lock(mutex_);
  return fetcherService_;
}

void QVTZOMAConnection::setCustomFetcherService(platform::Ref<QVTx_PLWSessionFetcherService> service) {
  Lock lock(mutex_);
  fetcherService_ = std::move(service);
}

// Either pointer may be null. The two counters are loaded separately, so the pair need not belong
// to the same instant.
void QVTZOMAConnection::getOutgoingByteCount(std::int64_t* outgoing, std::int64_t* incoming) const {
  if (outgoing) *outgoing = outgoingCount_.load();
  if (incoming) *incoming = incomingCount_.load();
}

std::int64_t QVTZOMAConnection::issueNewXGeoVersion() {
  Lock lock(mutex_);
  return nextXGeoVersion_++;
}

void QVTZOMAConnection::startNewBatch() {
  Lock lock(mutex_);
  // Requests already filed stay in their old group and are still sent; only those sent after this
  // get the new version.
  defaultXGeoVersion_ = issueNewXGeoVersion();
}

bool QVTZOMAConnection::waitOnCurrentStreamingConnectionsWithTimeout(double seconds) {
  // The cast cuts off fractions of a millisecond, so 0.0129 seconds becomes 12 ms and the wait
  // lasts 0.012.
  const double wholeMilliseconds = static_cast<double>(static_cast<std::int64_t>(seconds * 1000)) / 1000.0;
  return dispatchGroup_->wait(wholeMilliseconds);
}

// ---------------------------------------------------------------------------
// Starting a batch

void QVTZOMAConnection::startConnectionWithGroupID(const platform::Ref<QVTZOMARequestGroupID>& groupID,
                                                   const platform::Ref<QVTZOMAConnectionTaskID>& taskID) {
  platform::NotificationCenter::defaultCenter()->post(QVTx_kZOMAConnectionStartingSendNotification, this);
  internalStartConnectionWithGroupID(groupID, false, nullptr);
  if (!QVTIsAppExtension() && taskID) {
    // The background task covers the stretch from claiming the batch to this point, where the
    // start call has returned; it does not wait for the reply.
    const platform::BackgroundTaskIdentifier previous = taskID->swappedTaskID(platform::kInvalidBackgroundTask);
    if (previous != platform::kInvalidBackgroundTask) platform::Application::shared()->endBackgroundTask(previous);
  }
}

// Builds one header value from all descriptors, each as a w, a space and its encoded bytes, joined
// by spaces; two descriptors give w first w second. The result is empty when none could be
// encoded, and the caller then sends no header.
std::string QVTZOMAConnection::XGeoHeaderValueFromLocationDescriptors(const LocationDescriptors& descriptors) {
  std::string value;
  for (const platform::Ref<QVTx_LOCULocationDescriptor>& descriptor : descriptors) {
    if (!descriptor) continue;
    platform::Bytes bytes;
    try {
      bytes = descriptor->data();
    } catch (const platform::Exception& e) {
      QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Exception trying to serialize: %@", e.what());
      // A descriptor that cannot be serialized is left out, and the others are still sent.
      continue;
    }
    std::optional<std::string> text;
    {
      // The encoder is one object shared by the whole connection, so its use is serialized.
      Lock lock(mutex_);
      text = websafeBase64Encoder_->encode(bytes);
    }
    if (!text || text->empty()) continue;
    if (!value.empty()) value += ' ';
    value += "w " + *text;
  }
  return value;
}

// Runs the normal start path without a group, so there is no authorizer, no X-Geo header and no
// in-flight slot. The callback later receives whether the reply header was good.
void QVTZOMAConnection::checkConnection(std::function<void(bool)> completion) {
  internalStartConnectionWithGroupID(nullptr, true, std::move(completion));
}

void QVTZOMAConnection::internalStartConnectionWithGroupID(const platform::Ref<QVTZOMARequestGroupID>& groupID,
                                                           bool asConnectionCheck,
                                                           std::function<void(bool)> serverCallback) {
  platform::Ref<QVTZOMAConnection> self(this);
  platform::Ref<QVTZOMAStreamingBody> body = QVTZOMAStreamingBody::initWithConnection(self, groupID, asConnectionCheck);

  platform::Ref<platform::URLRequest> request = platform::URLRequest::requestWithURL(serverURL());
  request->setCachePolicy(kReloadIgnoringLocalCacheData);
  request->setValue("application/binary", "Content-Type");

  if (!asConnectionCheck && !suppressUserState()) {
    LocationDescriptors descriptors;
    for (const auto& d : locationDescriptors()) {
      // Copies, because merging the overrides below would otherwise change the connection's own
      // descriptors.
      if (d) descriptors.push_back(d->copy());
    }
    std::map<std::int32_t, platform::Ref<QVTx_LOCULocationDescriptor>> overrides;
    {
      Lock lock(mutex_);
      if (platform::Ref<QVTZOMARequestGroup> group = requestGroupForID(groupID.get())) {
        for (const auto& r : group->requests()) {
          if (auto byProducer = r->locationDescriptorOverridesByProducer()) {
            // emplace keeps the first entry for a producer, so a later request in the group does
            // not replace an earlier override.
            for (const auto& [producer, descriptor] : *byProducer) overrides.emplace(producer, descriptor);
          }
        }
      }
    }
    // Merges each override into the shared descriptor of the same producer and appends the
    // unmatched ones. With shared producers 1 and 2 and overrides for 2 and 3, the result is 1,
    // the merged 2, then 3.
    for (auto& descriptor : descriptors) {
      auto found = overrides.find(descriptor->producer());
      if (found == overrides.end()) continue;
      descriptor->mergeFrom(found->second.get());
      // Erasing a used override leaves only the unmatched ones for the loop that appends them.
      overrides.erase(found);
    }
    for (const auto& [producer, descriptor] : overrides) descriptors.push_back(descriptor);
    const std::string xGeo = XGeoHeaderValueFromLocationDescriptors(descriptors);
    if (!xGeo.empty()) request->setValue(xGeo, "X-Geo");
  }

  double timeout = minimumBatchTimeout_.load();
  {
    Lock lock(mutex_);
    if (platform::Ref<QVTZOMARequestGroup> group = requestGroupForID(groupID.get())) {
      for (const auto& r : group->requests()) {
        // The longest time-out in the group wins, but never less than the minimum: with a minimum
        // of 15, requests asking for 10 and 30 give 30. Queued requests that join the body later
        // have no say in it.
        timeout = std::max(timeout, r->httpTimeout());
        // The last request decides, which is sound because sendRequest gives each request without
        // cellular access a group of its own.
        request->setAllowsCellularAccess(r->allowsCellularAccess());
      }
    }
  }
  request->setTimeoutInterval(timeout);

  platform::Ref<QVTx_PLWSessionFetcher> fetcher = fetcherService()->fetcherWithRequest(request);
  fetcher->setAuthorizer(groupID ? groupID->authorizer() : nullptr);
  // A retry would need the body a second time, and the body can be handed over only once.
  fetcher->setRetryEnabled(false);
  // Shared through a pointer because std::function may copy the lambda, and all copies must see
  // the same flag.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  fetcher->setBodyStreamProvider([body, handedOver](std::function<void(platform::Ref<platform::InputStream>)> done) {
    // The body is built once and cannot be replayed: a second ask gets
    // nothing, and the transfer fails rather than sending an empty body.
    done(handedOver->exchange(true) ? nullptr : platform::Ref<platform::InputStream>(body));
  });
  // Answering with null refuses the redirect, so the body and its headers are not sent on to
  // another address.
  fetcher->setWillRedirectBlock([](const platform::Ref<platform::HTTPURLResponse>&,
                                   const platform::Ref<platform::URLRequest>&,
                                   std::function<void(platform::Ref<platform::URLRequest>)> done) { done(nullptr); });
  if (asConnectionCheck) fetcher->setProperty(platform::Value(true), QVTx_kZOMAFetcherIsConnectionCheck);
  fetcher->setProperty(platform::Value(platform::make<QVTZOMAConnectionReference>(this)),
                       QVTx_kZOMAFetcherConnectionKey);

  platform::Ref<QVTZOMAStreamingReply> reply = QVTZOMAStreamingReply::initWithDispatchGroup(dispatchGroup_, fetcher);

  // A stopped fetcher (its own stop, or the service's stop-all) calls no
  // completion: end the reply here so that the reader stops waiting.
  platform::WeakRef<QVTZOMAStreamingReply> weakReply(reply);
  platform::WeakRef<QVTx_PLWSessionFetcher> weakFetcher(fetcher);
  // Registered before the reply is started, so a stop right after the start is still noticed.
  platform::Ref<platform::ObserverToken> stopObserver = platform::NotificationCenter::defaultCenter()->addObserver(
      QVTx_kPLWSessionFetcherStoppedNotification, fetcher.get(), nullptr,
      [weakReply, weakFetcher](const platform::Notification&) {
        platform::Ref<QVTx_PLWSessionFetcher> f = weakFetcher.lock();
        platform::Ref<QVTZOMAStreamingReply> r = weakReply.lock();
        if (!f || !r) return;
        bool stopped = f->userStoppedFetching();
        if (!stopped) {
          if (platform::Ref<PLWSessionFetcherServiceProtocol> service = f->service()) {
            const auto all = service->stoppedAllFetchersDate();
            const auto began = f->initialBeginFetchDate();
            // A stop-all counts only if it came at or after this fetch began. A fetch begun at 10
            // is ended by a stop-all at 12, but not by one at 8 that hit earlier fetches.
            stopped = all && began && !(*all < *began);
          }
        }
        if (stopped) r->fetchEnded(unreadable());
      });

  // The handler's captures keep the connection, the body and the observer token alive until the
  // reply has been read.
  reply->startWithHandler([self, body, asConnectionCheck, serverCallback, stopObserver](
                              qvtcore::utils::JavaDataInput* input, std::optional<platform::Error> error,
                              QVTZOMAStreamingReply* r) {
    self->readReply(input, std::move(error), r, body, asConnectionCheck, serverCallback);
    // Removed only after readReply returns, so a stop during parsing can still end the reply.
    platform::NotificationCenter::defaultCenter()->removeObserver(stopObserver);
  });
}

void QVTZOMAConnection::readReply(qvtcore::utils::JavaDataInput* input, std::optional<platform::Error> error,
                                  QVTZOMAStreamingReply* reply, const platform::Ref<QVTZOMAStreamingBody>& body,
                                  bool asConnectionCheck, std::function<void(bool)> serverCallback) {
  const std::optional<std::string> contentType = reply->contentType();
  // Copied here because the body releases its requests further down.
  const qvtcore::zoma::Requests requests = body->sentRequests();
  const qvtcore::zoma::ReplyOutcome outcome =
      qvtcore::zoma::ReadBatchReply(input, contentType, error, requests, this);
  if (serverCallback) {
    const bool good = outcome.headerGood;
    // The caller's block runs on the main queue, not on the reading thread, and does not wait for
    // the transfer to end.
    platform::DispatchQueue::main()->async([serverCallback, good] { serverCallback(good); });
  }
  // Both figures are read before the provider is told that reading is over, while they still
  // describe where the parser stopped.
  const std::size_t consumed = reply->provider().BytesConsumed();
  const bool leftInBuffer = reply->provider().BytesLeft() > 0;
  reply->provider().ReaderFinished();
  reply->waitForCompletionWithTimeout(replyWaitTimeout_.load());
  body->releaseRequests();
  // Extra bytes are reported only after a clean parse, since a failed one is expected to leave
  // data unread. dataLength is read after the wait to include bytes that arrived late.
  if (!outcome.error && (leftInBuffer || reply->dataLength() > consumed)) qvtcore::zoma::ReportUnreadReplyBytes();
  // Adds what the parser consumed, which can be less than what was downloaded.
  incomingCount_.fetch_add(static_cast<std::int64_t>(consumed));
  batchFinished(asConnectionCheck);
}

void QVTZOMAConnection::batchFinished(bool asConnectionCheck) {
  // A connection check never raised the count, so lowering it here would let an extra batch past
  // the cookie rule.
  if (!asConnectionCheck) numInProgressConnections_.fetch_sub(1);
  lastRequestCompletedTime_.store(timingClock_->currentTimeMillis());
  // Only the cookie rule leaves claimable batches behind; without it the start loop has already
  // launched every batch that was due.
  if (asConnectionCheck || !isWaitingForCookies()) return;
  // Held back for the cookie: the batches that waited may start now.
  platform::Ref<QVTZOMAConnection> self(this);
  platform::DispatchQueue::main()->async([self] { self->startConnectionsIfNeeded(); });
}
