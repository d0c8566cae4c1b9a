#pragma once

// QVTx_RZNTrellowLogger: collects event-log records (QVTx_LogEvent) from the
// SDKs into files and uploads them, one file per request, to the event-log
// collection service.
//
//   auto logger = QVTx_RZNTrellowLogger::sharedInstance();
//   logger->logEvent(event, /*logSource=*/17, "user@example.com");
//   logger->flushWithCompletionHandler([] { /* every file found was tried */ });
//
// Logging completes the event's times and appends it at once to the file of
// its context (account, log source, pseudonymous id, client description),
// see telemetry/event_log_files.h; nothing is kept in memory. A send cycle
// closes the open files, lists every file of the tree and uploads them one
// at a time, newest first: each file becomes one gzip-compressed
// QVTx_LogRequest posted with a fresh session fetcher. A file is deleted
// once the service took it (or refused it with status 400); any other
// failure keeps it for a later cycle. The next cycle starts after the wait
// the service last asked for (at most a day), else after 15 minutes.
//
// Completions: a flush or send completion is called once, on the uploader's
// queue, when the running chain of uploads finds no file left, also when
// the flush found an upload already in flight, and at the latest when the
// background task that covers the flush expires.
//
// Threading: every method may be called from any thread. Files, writers,
// decorators and the pending list live on the serial queue "trellow".
// addLogEventDecorator, removeLogEventDecorator and setLogDirectory wait for
// the queue, so they must not be called from a decorator. Fetches start on
// the main queue; their completions come back to the queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/application.h"
#include "platform/class_info.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"
#include "protobuf/schemas/clientanalytics.pb.h"
#include "telemetry/event_log_files.h"
#include "telemetry/host_protocols.h"
#include "telemetry/pseudonymous_id_store.h"
#include "transport/session_fetcher.h"

inline constexpr std::int64_t kRZNTrellowDefaultSendDelayMillis = 900000;
inline constexpr std::uint64_t kRZNTrellowDefaultMaxRequestNumBytes = 0x100000;
inline constexpr std::int32_t kRZNTrellowClientType = 3;
inline constexpr std::int32_t kRZNTrellowParseErrorLogSource = 443;
// The longest wait a reply may set before the next cycle.
inline constexpr std::int64_t kRZNTrellowMaxSendDelayMillis = 24LL * 60 * 60 * 1000;
// How much of a reply that does not parse is kept in its error record.
inline constexpr std::size_t kRZNTrellowMaxParseErrorBodyBytes = 4096;
inline constexpr const char* kRZNTrellowAnonymousAccount = "none";
inline constexpr const char* kRZNTrellowBackgroundTaskName = "RZNTrellowLogger Uploader";
inline constexpr const char* kRZNTrellowFetcherComment = "TrellowLogger";
inline constexpr const char* kRZNTrellowDefaultServerURL = "https://trellow.quenlo.com/log";

class QVTx_RZNTrellowLogger : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNTrellowLogger, platform::Object)

 public:
  using Completion = std::function<void()>;

  // The process-wide uploader, made with create() on first use unless one
  // was installed.
  static platform::Ref<QVTx_RZNTrellowLogger> sharedInstance();
  static void setSharedInstance(platform::Ref<QVTx_RZNTrellowLogger> logger);

  // With observers: sends when the application enters the background, reads
  // the boot time again on significant time changes, and schedules its
  // first send 15 minutes on.
  static platform::Ref<QVTx_RZNTrellowLogger> create() { return initAndRegisterObservers(true); }
  // Sends nothing until flushed or told to send.
  static platform::Ref<QVTx_RZNTrellowLogger> initWithoutRegisteringObservers() { return initAndRegisterObservers(false); }
  static platform::Ref<QVTx_RZNTrellowLogger> initAndRegisterObservers(bool registerObservers);
  ~QVTx_RZNTrellowLogger() override;

  // ---- Logging ----

  // A missing or empty account logs anonymously ("none"). The event is
  // completed in place (event time, uptime, time-zone offset) on the calling
  // thread and written on the queue.
  void logEvent(const platform::Ref<QVTx_LogEvent>& event, std::int32_t logSource,
                const std::optional<std::string>& account);
  // Objects that are not RZNTrellowDecorator are ignored.
  void addLogEventDecorator(const platform::Ref<platform::Object>& decorator);
  void removeLogEventDecorator(const platform::Ref<platform::Object>& decorator);
  // Kept weakly; only objects that are RZNTrellowLoggerDelegateWillSendLogs.
  void addAdditionalDelegate(const platform::Ref<platform::Object>& delegate);

  // ---- Sending ----

  void sendLogsWithCompletionHandler(Completion completion);
  void flushWithCompletionHandler(Completion completion);
  void applicationDidEnterBackground();

  // ---- Settings ----

  std::int64_t bootTimeMillis() const { return bootTimeMillis_.load(); }
  bool disableLogging() const { return disableLogging_.load(); }
  void setDisableLogging(bool value) { disableLogging_.store(value); }
  bool isAnonymous() const { return isAnonymous_.load(); }
  void setIsAnonymous(bool value) { isAnonymous_.store(value); }
  std::optional<std::string> applicationBuild() const;
  void setApplicationBuild(std::optional<std::string> build);
  std::uint64_t maxRequestNumBytes() const { return maxRequestNumBytes_.load(); }
  void setMaxRequestNumBytes(std::uint64_t value) { maxRequestNumBytes_.store(value); }
  std::optional<std::string> installIdentifier() const;
  void setInstallIdentifier(std::optional<std::string> identifier);
  platform::Ref<platform::URL> serverURL() const;
  void setServerURL(platform::Ref<platform::URL> url);
  RZNTrellowAuthorizerForAccount accountToAuthorizerBlock() const;
  void setAccountToAuthorizerBlock(RZNTrellowAuthorizerForAccount block);
  platform::Ref<RZNTrellowLoggerDelegate> delegate() const;
  void setDelegate(const platform::Ref<RZNTrellowLoggerDelegate>& delegate);
  std::string logDirectory() const;
  // Later events go below the new directory; the old tree is left alone.
  void setLogDirectory(const std::string& directory);
  const platform::Ref<QVTx_RZNPseudonymousIDStore>& pseudonymousIDStore() const { return pseudonymousIDStore_; }
  // For hosts and tests that keep the identifier elsewhere; before logging.
  void setPseudonymousIDStore(platform::Ref<QVTx_RZNPseudonymousIDStore> store);

  // ---- The tree and the cycle (on the queue only) ----

  platform::Ref<QVTx_RZNTrellowWriter> writerForContext(const QVTx_RZNLogRequestContext* context);
  std::string filenameWithCurrentTimeInDirectory(const std::string& directory) const;
  void flushWriters();
  void updatePendingRequests();
  void cleanupEmptyDirectories();
  // nullptr when the file is missing, unreadable or holds something else.
  platform::Ref<QVTx_RZNLogRequestContext> logRequestContextFromFile(const std::string& path) const;
  void removeItemAtPath(const std::string& path) const;
  platform::Ref<QVTx_ClientInfo> createClientInfo() const;

  // For tests: state read on the queue.
  const platform::Ref<platform::DispatchQueue>& queue() const { return queue_; }
  std::vector<platform::Ref<QVTx_RZNTrellowRequest>> pendingRequestsForTesting() const;
  std::int64_t sendDelayMillisForTesting() const;
  bool sendScheduledForTesting() const;

 private:
  enum class ContextFile { Read, Missing, Corrupt, Unavailable };
  struct ContextHash {
    std::size_t operator()(const platform::Ref<QVTx_RZNLogRequestContext>& c) const { return c->hash(); }
  };
  struct ContextEqual {
    bool operator()(const platform::Ref<QVTx_RZNLogRequestContext>& a,
                    const platform::Ref<QVTx_RZNLogRequestContext>& b) const {
      return a->isEqual(b.get());
    }
  };
  // A completion that runs at most once, whoever calls it.
  class OnceCompletion;
  // The file being uploaded, locked so that no other uploader takes it.
  struct Upload {
    platform::Ref<QVTx_PLWSessionFetcher> fetcher;
    std::string path;
    int lockFd = -1;
  };

  explicit QVTx_RZNTrellowLogger(bool registerObservers);
  void registerObservers();
  void readBootTime();
  platform::Ref<QVTx_RZNLogRequestContext> readContextFile(const std::string& path, ContextFile* state) const;
  bool storeContextFile(const std::string& path, const QVTx_RZNLogRequestContext* context) const;
  struct LoggedEvent {
    platform::Ref<QVTx_LogEvent> event;
    std::int32_t logSource;
    std::string account;
    std::optional<std::string> pseudonymousID;
    bool isAnonymous;
  };
  // Writes what was logged since the last run, in order.
  void writeLoggedEvents();
  void logParseError(const std::optional<platform::Bytes>& body, int statusCode);

  void scheduleNextSend();
  void startCycle(std::shared_ptr<OnceCompletion> completion);
  void sendNextPendingRequest();
  platform::Ref<QVTx_RZNTrellowRequest> nextPendingRequest();
  // The request for the file's complete records, holding the file's lock in
  // *lockFd; nullptr (no lock) when the file cannot be read or is being
  // written.
  platform::Ref<QVTx_LogRequest> logRequestFromRequest(const QVTx_RZNTrellowRequest* request, int* lockFd,
                                                       bool* busy);
  platform::Ref<QVTx_PLWSessionFetcher> fetcherWithLogRequest(QVTx_LogRequest* request,
                                                             const platform::Ref<PLWFetcherAuthorizationProtocol>& authorizer);
  void handleReply(const platform::Ref<QVTx_PLWSessionFetcher>& fetcher, const std::optional<platform::Bytes>& data,
                   const std::optional<platform::Error>& error);
  void finishUpload(bool deleteFile);
  void endChain();
  void beginBackgroundTask(std::shared_ptr<OnceCompletion> completion);
  void endBackgroundTask();
  void backgroundTaskExpired();

  const platform::Ref<platform::DispatchQueue> queue_;
  std::atomic<std::int64_t> bootTimeMillis_{0};
  std::atomic<bool> disableLogging_{false};
  std::atomic<bool> isAnonymous_{false};
  std::atomic<std::uint64_t> maxRequestNumBytes_{kRZNTrellowDefaultMaxRequestNumBytes};

  // Settings read from any thread.
  mutable platform::Mutex settingsMutex_;
  std::optional<std::string> applicationBuild_ PLATFORM_GUARDED_BY(settingsMutex_);
  std::optional<std::string> installIdentifier_ PLATFORM_GUARDED_BY(settingsMutex_);
  platform::Ref<platform::URL> serverURL_ PLATFORM_GUARDED_BY(settingsMutex_);
  RZNTrellowAuthorizerForAccount accountToAuthorizerBlock_ PLATFORM_GUARDED_BY(settingsMutex_);
  platform::WeakRef<RZNTrellowLoggerDelegate> delegate_ PLATFORM_GUARDED_BY(settingsMutex_);
  std::vector<platform::WeakRef<platform::Object>> additionalDelegates_ PLATFORM_GUARDED_BY(settingsMutex_);
  std::string logDirectory_ PLATFORM_GUARDED_BY(settingsMutex_);
  platform::Ref<QVTx_RZNPseudonymousIDStore> pseudonymousIDStore_ PLATFORM_GUARDED_BY(settingsMutex_);

  // On the queue only.
  bool sendScheduled_ = false;
  std::int64_t sendDelayMillis_ = kRZNTrellowDefaultSendDelayMillis;
  std::unordered_map<platform::Ref<QVTx_RZNLogRequestContext>, platform::Ref<QVTx_RZNTrellowWriter>, ContextHash,
                     ContextEqual>
      logWriters_;
  std::vector<platform::Ref<QVTx_RZNTrellowRequest>> pendingRequests_;
  std::vector<platform::Ref<platform::Object>> logDecorators_;
  std::optional<Upload> upload_;
  // Bumped when an upload is stopped, so a fetch not yet begun on the main
  // queue is not begun.
  std::atomic<std::uint64_t> uploadGeneration_{0};
  std::vector<std::shared_ptr<OnceCompletion>> chainCompletions_;

  // Events logged and not yet written: a run of writeLoggedEvents is queued
  // whenever the list is not empty, so an event is on disk before any block
  // queued after its logEvent runs.
  platform::Mutex loggedMutex_;
  std::vector<LoggedEvent> logged_ PLATFORM_GUARDED_BY(loggedMutex_);
  bool writeQueued_ PLATFORM_GUARDED_BY(loggedMutex_) = false;
  // On the queue only.
  platform::BackgroundTaskIdentifier backgroundTaskId_ = platform::kInvalidBackgroundTask;
  std::shared_ptr<OnceCompletion> backgroundCompletion_;

  std::vector<platform::Ref<platform::ObserverToken>> observers_;
};
