#pragma once

// The transfer engine behind URLSession: one thread per session driving a
// libcurl multi handle, and the per-task state it keeps. Private to the
// URL-session layer (url_session.cc and url_session_engine.cc).
//
// Threading: everything in TransferState is touched only on the engine's
// thread; other threads reach it by post()ing a command.

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dispatch.h"
#include "platform/dispatch_data.h"
#include "platform/thread_annotations.h"
#include "platform/url_session.h"

namespace platform::detail {

class BodyDecoder;
struct EarlyFinish;

// The body of a task whose completion handler takes it whole. A length known
// before the first byte (an undecoded body's Content-Length) is filled into
// one buffer of that size, which is then handed on as it is; otherwise each
// piece is kept as a region and the regions are joined once, at the end.
class BodyAccumulator {
 public:
  // Reserves for `length` bytes (capped: the figure is the server's word).
  void expect(std::int64_t length);
  void append(const std::uint8_t* data, std::size_t size);
  // The whole body; the accumulator is empty afterwards.
  Bytes take();

 private:
  std::vector<std::uint8_t> reserved_;
  DispatchData regions_;
};

struct TransferState {
  enum class Kind { Data, Upload, Download };
  // Where the transfer is; changed only by SessionEngine::moveTo.
  //   Created -> Preparing -> Sending -> Receiving -> BodyIn -> Finished
  // with the detours: Sending -> Redirected or Challenged -> Preparing (the
  // next hop); Sending -> AwaitingDisposition -> Receiving, or, when no byte
  // was left to come, -> BodyInAwaitingDisposition -> BodyIn; a failure from
  // any phase -> Aborting (inside a libcurl callback) -> Finished.
  enum class Phase {
    Created,                    // not resumed yet
    Preparing,                  // cookies, a body stream or an answer awaited; no libcurl handle
    Sending,                    // a hop in flight; its response head not complete
    Redirected,                 // the head was a redirect: its body is kept for a refusal
    Challenged,                 // the head was a Basic challenge for the delegate
    AwaitingDisposition,        // the final head is with the delegate; libcurl holds the body back
    Receiving,                  // the body flows to its sink
    BodyInAwaitingDisposition,  // every byte is in; the delegate has not answered the head
    BodyIn,                     // every byte is in: finishing
    Aborting,                   // completion waits for libcurl to let go of the handle
    Finished,
  };

  Ref<URLSessionTask> task;  // the reporting task (a data task may become a download)
  Kind kind = Kind::Data;
  URLSession::DataCompletion completion;
  BodyAccumulator accumulated;

  // Body source: bytes, a file, or a stream (asked of the delegate when
  // `streamedFromDelegate`).
  std::optional<Bytes> bodyData;
  std::string bodyFile;
  bool streamedFromDelegate = false;
  Ref<InputStream> bodyStream;
  int bodyFd = -1;
  std::int64_t bodyLength = -1;  // -1: unknown, sent chunked
  std::size_t bodyOffset = 0;
  bool bodyConsumed = false;  // some hop has read the body
  Error bodyError;
  bool bodyFailed = false;

  // The hop in flight.
  Ref<URLRequest> request;
  std::string authorization;  // "Basic ..." answered to a challenge
  std::string cookieHeader;
  CURL* easy = nullptr;
  bool easyIsSpare = false;  // the handle goes back to the engine's spares when the hop ends
  curl_slist* headerList = nullptr;
  std::uint64_t generation = 0;  // bumped whenever an answer is awaited
  Phase phase = Phase::Created;
  bool suspended = false;  // by the caller, in any phase

  // The response of the hop.
  int status = 0;
  std::string httpVersion;
  std::vector<std::string> rawLines;
  Ref<HTTPURLResponse> hopResponse;
  std::string intermediateBody;  // of a redirect or a challenge
  bool pausedForDisposition = false;  // libcurl was told to hold the body back
  // Bytes of an undecoded data body that came while the delegate had the
  // head, kept here (up to a limit, then libcurl is paused) and handed on
  // once it answered.
  std::vector<std::uint8_t> heldBody;
  // The delegate's answer to the head, and a transfer whose every byte came
  // before it: see EarlyFinish.
  std::shared_ptr<EarlyFinish> earlyFinish;
  std::optional<Bytes> localBody;  // data: and file: contents, a refused redirect's body
  int redirects = 0;
  int authenticationFailures = 0;
  Ref<URLCredential> lastCredential;
  std::int64_t bodyBytesRead = 0;  // handed to libcurl this hop (no chunk framing)
  std::int64_t lastUploadNow = 0;  // reported to the delegate
  // The hop's gzip or deflate body is decoded here rather than by libcurl,
  // which ends a stream cut short as if it were whole.
  std::shared_ptr<BodyDecoder> decoder;  // shared: the type is complete only in the engine
  bool decodeFailed = false;
  // The idle time-out: a hop that receives and sends nothing for this long
  // (waiting for the delegate aside) fails. 0: none.
  double idleTimeout = 0;
  std::chrono::steady_clock::time_point lastActivity;

  // Server trust deferred to the delegate.
  Ref<ServerTrust> pendingTrust;
  std::string trustFailure;
  bool delegateJudgesTrust = false;

  // Downloads.
  int fd = -1;
  std::string tempPath;
  std::int64_t written = 0;
  std::int64_t resumeOffset = 0;
  bool resuming = false;
  std::string etag, lastModified;
  std::function<void(std::optional<Bytes>)> resumeDataHandler;

  ~TransferState();
};

class SessionEngine : public std::enable_shared_from_this<SessionEngine> {
 public:
  explicit SessionEngine(int maxConnectionsPerHost);
  ~SessionEngine();

  void start();
  // Runs `command` on the engine's thread.
  void post(std::function<void()> command);
  // Runs `command` on the engine's thread when it next wakes for anything
  // else (at the latest after its idle poll): for tidying that nothing waits
  // for.
  void postQuietly(std::function<void()> command);
  // Posts `block` to `queue`. On an engine's thread the block waits in the
  // engine's outbox until the end of the engine's pass, where consecutive
  // blocks for one queue go as one: delegate calls keep their order and one
  // pass's calls cost one hand-off.
  // A block that is not `light` (it may work long, or let go of much) is
  // never run on the engine's thread.
  static void toQueue(const Ref<DispatchQueue>& queue, std::function<void()> block, bool light = true);
  // Ends the thread; joins unless called on it.
  void shutdown();
  struct CallbackScope {
    explicit CallbackScope(SessionEngine& e) : engine(e) { ++engine.callbackDepth_; }
    ~CallbackScope() { --engine.callbackDepth_; }
    SessionEngine& engine;
  };

  bool onEngineThread() const { return std::this_thread::get_id() == threadId_; }
  // The one place a transfer's phase changes.
  static void moveTo(TransferState& state, TransferState::Phase phase) { state.phase = phase; }

  // Commands (engine thread).
  void startTask(const std::shared_ptr<TransferState>& state);
  void cancelTask(const std::shared_ptr<TransferState>& state, bool produceResumeData);
  void suspendTask(const std::shared_ptr<TransferState>& state, bool suspend);
  // Fails the hops idle past their time-out; answers the milliseconds until
  // the next one would be (at most `limit`).
  long expireIdleTransfers(long limit);

  // Callbacks from libcurl (engine thread).
  std::size_t onHeader(TransferState& state, const char* data, std::size_t size);
  std::size_t onWrite(TransferState& state, const char* data, std::size_t size);
  std::size_t onRead(TransferState& state, char* buffer, std::size_t size);
  int onProgress(TransferState& state, curl_off_t ulnow);
  std::size_t readBody(TransferState& state, char* buffer, std::size_t size);
  int onVerify(TransferState& state, void* storeContext);

  // Resume data this layer made: parse it, or nullopt.
  struct ResumeInfo {
    std::string url, tempPath, etag, lastModified;
    std::int64_t offset = 0;
  };
  static std::optional<ResumeInfo> parseResumeData(const Bytes& data);
  static Bytes makeResumeData(const ResumeInfo& info);
  static std::string downloadDirectory();

 private:
  void run();
  void processDone(CURL* easy, CURLcode code);
  void beginHop(const std::shared_ptr<TransferState>& state);
  // Sets up the hop's libcurl handle from the request and starts it; a
  // streamed body that was read already is first asked for again.
  void launchHop(const std::shared_ptr<TransferState>& state);
  static bool bodyNeedsNewStream(const TransferState& state);
  // Forgets what the previous hop received.
  static void resetHopResponse(TransferState& state);
  // URL, callbacks, decoding and the idle time-out.
  void configureTransfer(TransferState& state);
  // Peer verification through ServerTrust and the minimum protocol version.
  static void configureTLS(TransferState& state);
  // The method, and where libcurl reads the body from; answers whether a
  // body goes out.
  static bool configureMethodAndBody(TransferState& state);
  // Exactly the caller's fields plus the layer's own (cookies, credentials,
  // framing, a resumed range).
  static curl_slist* headerListForHop(const TransferState& state, bool hasBody);
  // Hands the handle to the multi handle: the hop is in flight.
  void activateHop(const std::shared_ptr<TransferState>& state);
  bool prepareBody(const std::shared_ptr<TransferState>& state);
  void rewindBodyThen(const std::shared_ptr<TransferState>& state, std::function<void()> next);
  void serveLocal(const std::shared_ptr<TransferState>& state);
  void headersComplete(const std::shared_ptr<TransferState>& state);
  void becomeFinalResponse(const std::shared_ptr<TransferState>& state, Ref<URLResponse> response);
  void answerDisposition(const std::shared_ptr<TransferState>& state, URLSessionResponseDisposition disposition);
  void deliverBytes(const std::shared_ptr<TransferState>& state, const std::uint8_t* data, std::size_t size);
  void handleRedirect(const std::shared_ptr<TransferState>& state);
  void handleAuthentication(const std::shared_ptr<TransferState>& state);
  void handleTrust(const std::shared_ptr<TransferState>& state);
  void finishTransfer(const std::shared_ptr<TransferState>& state);
  void deliverHeldBody(const std::shared_ptr<TransferState>& state);
  // After a write to the download file failed: the transfer fails as libcurl
  // fails one whose write callback refused bytes.
  bool failIfDownloadWriteFailed(const std::shared_ptr<TransferState>& state);
  void queueEarlyFinish(const std::shared_ptr<TransferState>& state);
  // The engine's side of a transfer finished on the delegate queue.
  void retireEarlyFinished(const std::shared_ptr<TransferState>& state);
  // Hands the outbox's blocks to their queues; with `mayRunHere`, a run of
  // blocks for a serial queue that is idle runs on this thread, as that
  // queue's block, instead of waking a thread for it.
  struct Outgoing;
  void flushOutbox(bool mayRunHere);
  bool runHere(std::vector<Outgoing>& outgoing, std::size_t begin, std::size_t end);
  // Before the engine sleeps in curl_multi_poll: watches, for at most the
  // spin budget and without sleeping, for a command or a ready socket; true
  // when one came.
  bool watchForWork();
  static constexpr std::int64_t kWatchMostNanos = 100'000;
  void fail(const std::shared_ptr<TransferState>& state, Error error);
  void complete(const std::shared_ptr<TransferState>& state, std::optional<Error> error);
  void detachEasy(TransferState& state);
  // A handle for the hop: a kept one for plain HTTP, a new one otherwise.
  CURL* takeEasy(TransferState& state);
  // Resets the handles the last hops gave back, once the engine is idle.
  void resetReturnedEasies();
  bool openDownloadFile(TransferState& state, bool truncate);
  std::optional<Bytes> resumeDataFor(const TransferState& state) const;

  // A once-only completion that runs `answer` on the engine thread, unless the
  // state moved on (finished, or a newer question was asked) meanwhile.
  template <class... Args>
  std::function<void(Args...)> answerer(const std::shared_ptr<TransferState>& state,
                                        std::type_identity_t<std::function<void(Args...)>> answer);

  CURLM* multi_ = nullptr;
  int callbackDepth_ = 0;  // inside a libcurl callback: handles must not be removed
  std::thread thread_;
  std::thread::id threadId_;
  Mutex mutex_;
  std::vector<std::function<void()>> commands_ PLATFORM_GUARDED_BY(mutex_);
  // The pass's commands, swapped with commands_: both keep their capacity,
  // so a pass allocates nothing for them. Engine thread only.
  std::vector<std::function<void()>> running_;
  bool stopping_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool polling_ PLATFORM_GUARDED_BY(mutex_) = false;  // in (or about to enter) curl_multi_poll: a post must wake it
  std::atomic<bool> hasCommands_{false};              // commands_ is not empty; read without the lock while watching
  platform::detail::SpinBudget spin_{kWatchMostNanos};
  platform::detail::EventStamp posted_;  // when post() last queued a command
  struct Outgoing {
    Ref<DispatchQueue> queue;
    std::function<void()> block;
    bool light;
  };
  std::vector<Outgoing> outbox_;    // engine thread only
  std::vector<Outgoing> flushing_;  // the outbox being flushed; swapped with it to keep both capacities
  std::size_t outboxBytes_ = 0;   // body bytes waiting in it
  // Handles of ended plain-HTTP hops, kept for the next ones: making and
  // freeing a handle costs more than the rest of a small GET's set-up. Only
  // handles that never carried TLS are kept, and TLS hops always get a new
  // one, so no TLS session can resume past the verify callback.
  static constexpr std::size_t kSpareEasiesMost = 8;
  std::vector<CURL*> returnedEasies_;  // to be reset
  std::vector<CURL*> spareEasies_;     // reset, ready
  std::map<CURL*, std::shared_ptr<TransferState>> active_;
  std::set<std::shared_ptr<TransferState>> waiting_;  // started, no easy handle now
  std::map<std::string, std::set<std::string>> acceptedTrust_;  // host:port -> leaf fingerprints
};

}  // namespace platform::detail
