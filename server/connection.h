#pragma once

// QVTZOMAConnection: the client of the binary server protocol.
//
// Requests are filed under request groups, keyed by the request's
// authorizer (by identity) and an X-Geo version (a number that changes with
// the location descriptors, and is new for every request with location
// overrides or without cellular access). A group gets one streaming HTTP POST
// (a batch) per 50 waiting requests; queued requests (enqueueRequest) ride
// along in a body with spare room, but only in a group with the same
// authorizer whose cellular setting they allow. Without a user cookie only
// one batch is in flight at a time; the start rule runs again when a batch
// ends. Sending can be suspended and resumed.
//
//   auto connection = QVTZOMAConnection::initWithServerURL(url, description, state,
//                                                          fetcherService, clock);
//   connection->sendRequest(request);
//
// A batch's body is built when the URL session first reads it
// (server/streaming.h), and its reply is read on a global queue while it
// downloads (server/batch_format.h). Every request that went into a body
// ends with exactly one outcome; a stopped or failed transfer fails the
// requests not yet answered, and nothing waits for ever.
//
// Threading: sendRequest and enqueueRequest may be called from any thread;
// batches begin on the main thread. The connection's recursive lock guards
// the groups, the queues, the suspension lists, the cookie-wait flag, the
// X-Geo encoder, the server URL and the fetcher service; it is not held
// while a fetch begins or a request's block runs (resumeSending re-sends
// under it). The byte counts and the in-flight count are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/string_encoding.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "protobuf/schemas/loculocationdescriptor.pb.h"
#include "server/batch_format.h"
#include "server/client_state.h"
#include "server/connection_protocol.h"
#include "server/connection_request.h"
#include "transport/fetcher_authorization.h"
#include "transport/fetcher_service.h"

class QVTZOMAStreamingBody;
class QVTZOMAStreamingReply;
class QVTx_PLWSessionFetcher;
class QVTZOMAConnectionTaskID;

inline constexpr const char* QVTx_kZOMAConnectionServerURLChanged = "ZOMAConnectionServerURLChanged";
inline constexpr const char* QVTx_kZOMAConnectionStartingSendNotification = "ZOMAConnectionStartingSendNotification";
inline constexpr const char* QVTx_kZOMAFetcherConnectionKey = "kZOMAFetcherConnectionKey";
inline constexpr const char* QVTx_kZOMAFetcherIsConnectionCheck = "isConnectionCheck";

class QVTZOMARequestGroupID : public platform::Object {
  PLATFORM_OBJECT(QVTZOMARequestGroupID, platform::Object)

 public:
  static platform::Ref<QVTZOMARequestGroupID> create(platform::Ref<PLWFetcherAuthorizationProtocol> authorizer,
                                                     std::int64_t xGeoVersion);
  const platform::Ref<PLWFetcherAuthorizationProtocol>& authorizer() const { return authorizer_; }
  std::int64_t xGeoVersion() const { return xGeoVersion_; }
  // The same authorizer object (identity) and version.
  bool isEqual(const platform::Object* other) const override;
  std::size_t hash() const override { return static_cast<std::size_t>(xGeoVersion_); }

 private:
  QVTZOMARequestGroupID(platform::Ref<PLWFetcherAuthorizationProtocol> authorizer, std::int64_t version)
      : authorizer_(std::move(authorizer)), xGeoVersion_(version) {}
  platform::Ref<PLWFetcherAuthorizationProtocol> authorizer_;
  std::int64_t xGeoVersion_;
};

class QVTZOMARequestGroup : public platform::Object {
  PLATFORM_OBJECT(QVTZOMARequestGroup, platform::Object)

 public:
  static platform::Ref<QVTZOMARequestGroup> create(platform::Ref<QVTZOMARequestGroupID> groupID) {
    return platform::Ref<QVTZOMARequestGroup>(new QVTZOMARequestGroup(std::move(groupID)));
  }
  const platform::Ref<QVTZOMARequestGroupID>& groupID() const { return groupID_; }
  qvtcore::zoma::Requests& requests() { return requests_; }
  std::uint64_t prePostConnectionCount = 0;
  std::string description() const override;

 private:
  explicit QVTZOMARequestGroup(platform::Ref<QVTZOMARequestGroupID> groupID) : groupID_(std::move(groupID)) {}
  platform::Ref<QVTZOMARequestGroupID> groupID_;
  qvtcore::zoma::Requests requests_;
};

class QVTZOMAConnection : public QVTZOMAConnectionProtocol {
  PLATFORM_OBJECT(QVTZOMAConnection, QVTZOMAConnectionProtocol)

 public:
  // Null when any argument is missing.
  static platform::Ref<QVTZOMAConnection> initWithServerURL(platform::Ref<platform::URL> serverURL,
                                                            platform::Ref<QVTZOMAClientDescription> clientDescription,
                                                            platform::Ref<QVTZOMAClientState> clientState,
                                                            platform::Ref<QVTx_PLWSessionFetcherService> fetcherService,
                                                            platform::Ref<QVTTimingClock> timingClock);
  ~QVTZOMAConnection() override;

  // "<application identifier>[ <SDK identifier>] <system part> (gzip)".
  static std::string userAgentForBundle(const platform::Ref<platform::Bundle>& bundle,
                                        const std::optional<std::string>& SDKIdentifier);
  // A service with that user agent and a serial delegate queue of its own.
  static platform::Ref<QVTx_PLWSessionFetcherService> fetcherServiceWithUserAgent(const std::string& userAgent);

  // ---- The protocol ----
  void sendRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) override;
  void enqueueRequest(const platform::Ref<QVTZOMAConnectionRequest>& request) override;
  std::int64_t connectionIdleTimeMS() override;
  void checkConnection(std::function<void(bool)> completion) override;
  void suspendSending() override;
  void resumeSending() override;
  platform::Ref<platform::URL> serverURL() override;
  void setServerURL(platform::Ref<platform::URL> url) override;
  platform::Ref<QVTZOMAClientDescription> clientDescription() override { return clientDescription_; }
  platform::Ref<QVTZOMAClientState> clientState() override { return clientState_; }
  std::optional<std::string> legalCountry() override { return clientState_->legalCountry(); }
  bool hasLocationFix() override { return hasLocationFix_.load(); }
  void setHasLocationFix(bool hasFix) override { hasLocationFix_.store(hasFix); }
  LocationDescriptors locationDescriptors() override;
  void setLocationDescriptors(LocationDescriptors descriptors) override;
  std::size_t pendingRequestCount() override;
  std::size_t pendingEnqueueCount() override;
  std::size_t numberOfBatchesInSuspension() override;
  std::int32_t navUsage() override { return navUsage_.load(); }
  void setNavUsage(std::int32_t usage) override { navUsage_.store(usage); }
  std::vector<std::int32_t> experimentIDs() override;
  void setExperimentIDs(std::vector<std::int32_t> ids) override;
  bool voiceSearchEnabled() override { return voiceSearchEnabled_.load(); }
  void setVoiceSearchEnabled(bool enabled) override { voiceSearchEnabled_.store(enabled); }
  bool suppressUserState() override { return suppressUserState_.load(); }
  void setSuppressUserState(bool suppress) override { suppressUserState_.store(suppress); }

  // ---- The class ----
  // Waits (whole milliseconds) until every reply reader finished.
  bool waitOnCurrentStreamingConnectionsWithTimeout(double seconds);
  std::int64_t numberOfConnectionsInProgress() const { return numInProgressConnections_.load(); }
  bool isWaitingForCookies();
  platform::Ref<QVTx_PLWSessionFetcherService> fetcherService();
  void setCustomFetcherService(platform::Ref<QVTx_PLWSessionFetcherService> service);
  const platform::Ref<QVTTimingClock>& timingClock() const { return timingClock_; }
  std::uint64_t batchSize() const { return batchSize_; }
  std::int64_t lastRequestCompletedTime() const { return lastRequestCompletedTime_.load(); }
  void setLastRequestCompletedTime(std::int64_t ms) { lastRequestCompletedTime_.store(ms); }
  void getOutgoingByteCount(std::int64_t* outgoing, std::int64_t* incoming) const;
  std::int64_t issueNewXGeoVersion();
  void startNewBatch();
  void writeLogResponseBodyForFetcher(QVTx_PLWSessionFetcher*) {}

  // Time limits: the smallest HTTP time-out of a batch (15 s) and how long a
  // reader waits for its transfer to end (120 s). Hosts keep the defaults;
  // tests shorten them.
  void setMinimumBatchTimeout(double seconds) { minimumBatchTimeout_.store(seconds); }
  void setReplyWaitTimeout(double seconds) { replyWaitTimeout_.store(seconds); }

  // ---- Used by the batch's parts ----
  platform::Ref<QVTZOMARequestGroup> requestGroupForID(const QVTZOMARequestGroupID* groupID);
  qvtcore::zoma::Requests requestsForStreamingBodyForGroupID(const QVTZOMARequestGroupID* groupID);
  platform::Bytes buildServerPayloadForRequests(qvtcore::zoma::Requests& requests);
  void updateWaitingForCookies();
  void startConnectionsIfNeeded();
  std::string XGeoHeaderValueFromLocationDescriptors(const LocationDescriptors& descriptors);
  void startConnectionWithGroupID(const platform::Ref<QVTZOMARequestGroupID>& groupID,
                                  const platform::Ref<QVTZOMAConnectionTaskID>& taskID);
  void internalStartConnectionWithGroupID(const platform::Ref<QVTZOMARequestGroupID>& groupID, bool asConnectionCheck,
                                          std::function<void(bool)> serverCallback);

 private:
  QVTZOMAConnection() = default;
  qvtcore::zoma::BatchContext batchContext();
  bool mayCarryQueuedRequest(const QVTZOMARequestGroupID* groupID, bool groupAllowsCellular,
                             const QVTZOMAConnectionRequest* request) const;
  void readReply(qvtcore::utils::JavaDataInput* input, std::optional<platform::Error> error, QVTZOMAStreamingReply* reply,
                 const platform::Ref<QVTZOMAStreamingBody>& body, bool asConnectionCheck,
                 std::function<void(bool)> serverCallback);
  void batchFinished(bool asConnectionCheck);

  platform::RecursiveMutex mutex_;
  platform::Ref<platform::URL> serverURL_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<qvtcore::zoma::Requests> suspendQueue_ PLATFORM_GUARDED_BY(mutex_);
  std::optional<qvtcore::zoma::Requests> suspendedEnqueuedQueue_ PLATFORM_GUARDED_BY(mutex_);
  std::vector<platform::Ref<QVTZOMARequestGroup>> pendingRequestGroups_ PLATFORM_GUARDED_BY(mutex_);
  qvtcore::zoma::Requests enqueuedRequests_ PLATFORM_GUARDED_BY(mutex_);
  bool waitingForCookies_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::atomic<std::int64_t> outgoingCount_{0};
  std::atomic<std::int64_t> incomingCount_{0};
  std::atomic<std::int64_t> numInProgressConnections_{0};
  std::int64_t defaultXGeoVersion_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::int64_t nextXGeoVersion_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::vector<std::int32_t> experimentIDs_ PLATFORM_GUARDED_BY(mutex_);
  std::atomic<bool> hasLocationFix_{false};
  std::atomic<bool> suppressUserState_{false};
  std::atomic<bool> voiceSearchEnabled_{false};
  std::atomic<std::int32_t> navUsage_{0};
  LocationDescriptors locationDescriptors_ PLATFORM_GUARDED_BY(mutex_);
  const std::uint64_t batchSize_ = 50;
  std::atomic<std::int64_t> lastRequestCompletedTime_{kQVTTimingClock_InvalidTime};
  std::atomic<double> minimumBatchTimeout_{15.0};
  std::atomic<double> replyWaitTimeout_{120.0};
  // Set by initWithServerURL before the connection is shared, and only read
  // after that, so no lock.
  platform::Ref<QVTx_PLWStringEncoding> websafeBase64Encoder_;
  bool hasCellularVoice_ = false;
  bool hasCellularData_ = false;
  platform::Ref<platform::DispatchGroup> dispatchGroup_;
  platform::Ref<QVTZOMAClientDescription> clientDescription_;
  platform::Ref<QVTZOMAClientState> clientState_;
  platform::Ref<QVTx_PLWSessionFetcherService> fetcherService_;
  platform::Ref<QVTTimingClock> timingClock_;
};
