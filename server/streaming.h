#pragma once

// The two objects that let a batch be posted before its body is known and
// read while its reply is still downloading.
//
// QVTZOMAStreamingBody is the request-body stream the URL session pulls: on
// its first read it takes its group's requests out of the connection and
// builds the body, so requests sent between the start of the fetch and that
// read still travel. It cannot be replayed: a transfer that needs the body
// again gets no second stream and fails.
//
// QVTZOMAStreamingReply collects the reply's chunks into a blocking byte
// source (ZOMADataInputProvider) and runs the reply reader on a global queue
// from the first chunk on (or from the end of a fetch that brought none). An
// HTTP status of 300 or more starts the reader with that status's error. A
// transfer that fails, is stopped, or restarts its body after the reader
// started makes the reader's next read that lacks bytes fail.
//
// The provider keeps at most a bounded window of unread bytes: a chunk that
// would grow it past the window waits until the reader has taken enough (or
// until the reader waits for more than the window holds, or ends), so a
// long reply is read in flat memory. Bytes that arrive after the reader
// finished are counted and dropped.
//
// Threading: chunks and the end of the fetch arrive on the fetcher's
// callback queue; the reader runs on a global queue; the body is read on the
// URL session's transfer thread. Each object guards its state with its own
// lock; the provider's reader blocks on a condition variable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/bytes.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/input_stream.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "server/batch_format.h"
#include "server/data_stream.h"
#include "transport/session_fetcher.h"

class QVTZOMAConnection;
class QVTZOMARequestGroupID;

// A blocking byte source over a reply that is still arriving.
class ZOMADataInputProvider : public qvtcore::utils::DataInputProvider {
 public:
  // `window`: unread bytes held before a new chunk waits for the reader.
  explicit ZOMADataInputProvider(std::size_t window = kDefaultWindow) : window_(window) {}

  static constexpr std::size_t kDefaultWindow = 4u << 20;

  bool IsAtEnd() const override;
  std::uint8_t ReadUnsignedByte() override;
  std::uint16_t ReadBEUnsignedShort() override;
  std::uint32_t ReadBEInt() override;
  std::uint64_t ReadBELong() override;
  void ReadBytes(void* destination, std::size_t count) override;
  void ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) override;
  void SkipBytes(std::size_t count) override;
  std::size_t BytesConsumed() const override;

  // The fetch's side.
  void AddData(const platform::Bytes& chunk);
  void DoneAdding();
  void SetError();
  // The reader's side: it will read no more (later chunks are dropped).
  void ReaderFinished();
  // Bytes received and not consumed.
  std::size_t BytesLeft() const;

 private:
  // Waits until `count` bytes are there; throws NotEnoughDataException
  // (with the console line) when they cannot come.
  void EnsureBytesLeft(std::size_t count) PLATFORM_REQUIRES(mutex_);
  template <class T>
  T Load();
  void Consume(std::size_t count) PLATFORM_REQUIRES(mutex_);

  const std::size_t window_;
  mutable platform::Mutex mutex_;
  platform::CondVar dataReady_;   // the reader waits for bytes
  platform::CondVar spaceReady_;  // a chunk waits for room
  bool doneAdding_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool gotError_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool readerFinished_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::size_t waitingFor_ PLATFORM_GUARDED_BY(mutex_) = 0;      // bytes the blocked reader needs, 0 when not blocked
  std::vector<std::uint8_t> data_ PLATFORM_GUARDED_BY(mutex_);  // data_[start_, end) not yet consumed
  std::size_t start_ PLATFORM_GUARDED_BY(mutex_) = 0;
  std::size_t discarded_ PLATFORM_GUARDED_BY(mutex_) = 0;  // consumed bytes dropped from the front of data_
};

class QVTZOMAStreamingBody : public platform::InputStream {
  PLATFORM_OBJECT(QVTZOMAStreamingBody, platform::InputStream)

 public:
  // No group and `ignoreRequests` for a connection check.
  static platform::Ref<QVTZOMAStreamingBody> initWithConnection(const platform::Ref<QVTZOMAConnection>& connection,
                                                                const platform::Ref<QVTZOMARequestGroupID>& groupID,
                                                                bool ignoreRequests);

  void open() override;
  void close() override;
  // Builds the body on the first call; 0 once everything was delivered.
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool getBuffer(const std::uint8_t**, std::size_t*) override { return false; }
  bool hasBytesAvailable() const override { return true; }

  // The requests this body took (with the connection's own two first once
  // built), taking them now when that has not happened.
  qvtcore::zoma::Requests sentRequests();
  // Drops the requests and the connection.
  void releaseRequests();
  void logRequestPayload() {}

 private:
  QVTZOMAStreamingBody(platform::Ref<QVTZOMAConnection> connection, platform::Ref<QVTZOMARequestGroupID> groupID,
                       bool ignoreRequests);
  qvtcore::zoma::Requests collectRequestsLocked() PLATFORM_REQUIRES(mutex_);
  void buildPayloadLocked() PLATFORM_REQUIRES(mutex_);

  platform::Mutex mutex_;
  platform::Ref<QVTZOMAConnection> connection_ PLATFORM_GUARDED_BY(mutex_);
  const platform::Ref<QVTZOMARequestGroupID> groupID_;
  const bool ignoreRequests_;
  bool collected_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool built_ PLATFORM_GUARDED_BY(mutex_) = false;
  platform::Bytes payload_ PLATFORM_GUARDED_BY(mutex_);
  std::size_t payloadOffset_ PLATFORM_GUARDED_BY(mutex_) = 0;
  qvtcore::zoma::Requests requests_ PLATFORM_GUARDED_BY(mutex_);
};

class QVTZOMAStreamingReply : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAStreamingReply, platform::Object)

 public:
  // The reader: the input over the reply, the transport's or status error,
  // the reply object. Runs once, on a global queue, inside the group.
  using Handler =
      std::function<void(qvtcore::utils::JavaDataInput* input, std::optional<platform::Error> error,
                         QVTZOMAStreamingReply* reply)>;

  static platform::Ref<QVTZOMAStreamingReply> initWithDispatchGroup(platform::Ref<platform::DispatchGroup> group,
                                                                    const platform::Ref<QVTx_PLWSessionFetcher>& fetcher,
                                                                    std::size_t window = ZOMADataInputProvider::kDefaultWindow);

  // Hooks the fetcher's chunks and begins the fetch.
  void startWithHandler(Handler handler);
  void accumulateFetchedData(const std::optional<platform::Bytes>& chunk);
  // The end of the transfer, with its error or none (also a stopped fetch).
  void fetchEnded(std::optional<platform::Error> error);
  // True when the fetch ended within the time (not greater than 0: no limit).
  bool waitForCompletionWithTimeout(double seconds);

  platform::Ref<QVTx_PLWSessionFetcher> owningFetcher() const { return fetcher_.lock(); }
  // The response's "Content-Type", as the fetcher had it at the first chunk
  // (or at the end of a fetch without one); the reader may run after the
  // fetcher has gone.
  std::optional<std::string> contentType() const;
  std::uint64_t dataLength() const;
  ZOMADataInputProvider& provider() { return provider_; }

 private:
  QVTZOMAStreamingReply(platform::Ref<platform::DispatchGroup> group, const platform::Ref<QVTx_PLWSessionFetcher>& fetcher,
                        std::size_t window);
  void startWithError(std::optional<platform::Error> error);
  void noteResponse(QVTx_PLWSessionFetcher& fetcher);

  const platform::Ref<platform::DispatchGroup> dispatchGroup_;
  const platform::WeakRef<QVTx_PLWSessionFetcher> fetcher_;
  ZOMADataInputProvider provider_;
  mutable platform::Mutex mutex_;
  platform::CondVar completed_;
  Handler handler_ PLATFORM_GUARDED_BY(mutex_);
  bool responseNoted_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::optional<std::string> contentType_ PLATFORM_GUARDED_BY(mutex_);
  bool started_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool done_ PLATFORM_GUARDED_BY(mutex_) = false;
  bool sawError_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::uint64_t dataLength_ PLATFORM_GUARDED_BY(mutex_) = 0;
};

// The background-task id of a batch start, swapped under a lock.
class QVTZOMAConnectionTaskID : public platform::Object {
  PLATFORM_OBJECT(QVTZOMAConnectionTaskID, platform::Object)

 public:
  static platform::Ref<QVTZOMAConnectionTaskID> init() {
    return platform::Ref<QVTZOMAConnectionTaskID>(new QVTZOMAConnectionTaskID());
  }
  // Answers the previous id.
  platform::BackgroundTaskIdentifier swappedTaskID(platform::BackgroundTaskIdentifier taskID);

 private:
  QVTZOMAConnectionTaskID() = default;
  platform::Mutex mutex_;
  platform::BackgroundTaskIdentifier taskID_ PLATFORM_GUARDED_BY(mutex_) = platform::kInvalidBackgroundTask;
};
