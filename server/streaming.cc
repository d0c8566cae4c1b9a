/*
 * Streams a request body out and a reply body in, so that a reply can be parsed while it is still
 * arriving. The body collects its requests from the connection at the first read and turns them
 * into one payload. On the way back, fetched chunks pass through the reply into a bounded buffer,
 * where the fetching side waits when the buffer is full and the reading side waits when it is
 * empty. The first chunk, or the end of the fetch if none came, starts the handler on a global
 * queue. The reply's state and its buffer have separate locks, and the reply's lock is released
 * before the buffer is called, since adding data can block.
 */
#include "server/streaming.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/diagnostics.h"
#include "platform/class_info.h"
#include "server/connection.h"
#include "transport/session_fetcher.h"

PLATFORM_DEFINE_CLASS(QVTZOMAStreamingBody, platform::InputStream)
PLATFORM_DEFINE_CLASS(QVTZOMAStreamingReply, platform::Object)
PLATFORM_DEFINE_CLASS(QVTZOMAConnectionTaskID, platform::Object)

// ---------------------------------------------------------------------------
// ZOMADataInputProvider

void ZOMADataInputProvider::EnsureBytesLeft(std::size_t count) {
  while (true) {
    // Tested before the buffer, so after an error even bytes that have already arrived are not
    // handed out.
    if (gotError_) {
      QVTCLog("Needed %zu bytes, only 0 left", count);
      throw NotEnoughDataException();
    }
    const std::size_t left = data_.size() - start_;
    if (left >= count) {
      waitingFor_ = 0;
      return;
    }
    if (doneAdding_) {
      QVTCLog("Needed %zu bytes, only %zu left", count, left);
      throw NotEnoughDataException();
    }
    // Tell a chunk held back by the window that the reader needs more than
    // is buffered, so it must come in.
    waitingFor_ = count;
    spaceReady_.notifyAll();
    dataReady_.wait(mutex_);
  }
}

// Call with the mutex held and after EnsureBytesLeft(count), as the range is not checked here. It
// may move the buffer, so pointers into it are void afterwards.
void ZOMADataInputProvider::Consume(std::size_t count) {
  start_ += count;
  // Give back the consumed front once it is most of the buffer.
  if (start_ > (1u << 16) && start_ * 2 > data_.size()) {
    // Moving the rest down costs time, so it waits for more than 65,536 read bytes that are also
    // over half the buffer. At 70,000 read of 100,000 the remaining 30,000 move; at 70,000 of
    // 200,000 nothing does. Adding to discarded_ keeps BytesConsumed() unchanged by the move.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    discarded_ += start_;
    start_ = 0;
  }
  spaceReady_.notifyAll();
}

template <class T>
T ZOMADataInputProvider::Load() {
  platform::MutexLock lock(mutex_);
  EnsureBytesLeft(sizeof(T));
  T value;
  std::memcpy(&value, data_.data() + start_, sizeof(T));
  Consume(sizeof(T));
  return value;
}

// Does not wait: an empty buffer is not the end while more data may still be added.
bool ZOMADataInputProvider::IsAtEnd() const {
  platform::MutexLock lock(mutex_);
  return doneAdding_ && start_ == data_.size();
}

std::uint8_t ZOMADataInputProvider::ReadUnsignedByte() { return Load<std::uint8_t>(); }
std::uint16_t ZOMADataInputProvider::ReadBEUnsignedShort() { return Load<std::uint16_t>(); }
std::uint32_t ZOMADataInputProvider::ReadBEInt() { return Load<std::uint32_t>(); }
std::uint64_t ZOMADataInputProvider::ReadBELong() { return Load<std::uint64_t>(); }

void ZOMADataInputProvider::ReadBytes(void* destination, std::size_t count) {
  platform::MutexLock lock(mutex_);
  EnsureBytesLeft(count);
  if (count) std::memcpy(destination, data_.data() + start_, count);
  Consume(count);
}

// The consumer runs under the lock and gets a pointer into the buffer itself, so it must copy what
// it wants to keep. The bytes are consumed afterwards, since that step may move them; if the
// consumer throws, they stay unread.
void ZOMADataInputProvider::ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) {
  platform::MutexLock lock(mutex_);
  EnsureBytesLeft(count);
  consumer(data_.data() + start_);
  Consume(count);
}

// The skipped bytes must all be buffered at once, so a large skip can grow the buffer well past
// the window.
void ZOMADataInputProvider::SkipBytes(std::size_t count) {
  platform::MutexLock lock(mutex_);
  EnsureBytesLeft(count);
  Consume(count);
}

std::size_t ZOMADataInputProvider::BytesConsumed() const {
  platform::MutexLock lock(mutex_);
  return discarded_ + start_;
}

// Counts what is buffered now, not what the transfer still has to deliver.
std::size_t ZOMADataInputProvider::BytesLeft() const {
  platform::MutexLock lock(mutex_);
  return data_.size() - start_;
}

// Holds the calling thread back while the buffer is full, which slows the transfer to the reader's
// pace. The test looks at the bytes held before the chunk goes in, so the window can be passed by
// a chunk: with a window of 100 and 99 bytes left, a chunk of 50 makes 149.
void ZOMADataInputProvider::AddData(const platform::Bytes& chunk) {
  platform::MutexLock lock(mutex_);
  spaceReady_.wait(mutex_, [&]() PLATFORM_REQUIRES(mutex_) {
    const std::size_t left = data_.size() - start_;
    return readerFinished_ || gotError_ || left < window_ || waitingFor_ > left;
  });
  // The wait also ends when nobody will read the chunk, which is then dropped.
  if (readerFinished_ || gotError_) return;
  data_.insert(data_.end(), chunk.data(), chunk.data() + chunk.size());
  dataReady_.notifyAll();
}

// Wakes a waiting reader, which takes what is buffered if that is enough and otherwise throws.
void ZOMADataInputProvider::DoneAdding() {
  platform::MutexLock lock(mutex_);
  doneAdding_ = true;
  dataReady_.notifyAll();
  spaceReady_.notifyAll();
}

void ZOMADataInputProvider::SetError() {
  platform::MutexLock lock(mutex_);
  gotError_ = true;
  dataReady_.notifyAll();
  spaceReady_.notifyAll();
}

// Lets a reader stop early. Without this call the writer would stay blocked once the window is
// full; after it, chunks are dropped at once and the transfer can run to its end.
void ZOMADataInputProvider::ReaderFinished() {
  platform::MutexLock lock(mutex_);
  readerFinished_ = true;
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<std::uint8_t>().swap(data_);
  discarded_ += start_;
  start_ = 0;
  spaceReady_.notifyAll();
}

// ---------------------------------------------------------------------------
// QVTZOMAStreamingBody

QVTZOMAStreamingBody::QVTZOMAStreamingBody(platform::Ref<QVTZOMAConnection> connection,
                                           platform::Ref<QVTZOMARequestGroupID> groupID, bool ignoreRequests)
    : connection_(std::move(connection)), groupID_(std::move(groupID)), ignoreRequests_(ignoreRequests) {}

platform::Ref<QVTZOMAStreamingBody> QVTZOMAStreamingBody::initWithConnection(
    const platform::Ref<QVTZOMAConnection>& connection, const platform::Ref<QVTZOMARequestGroupID>& groupID,
    bool ignoreRequests) {
  return platform::Ref<QVTZOMAStreamingBody>(new QVTZOMAStreamingBody(connection, groupID, ignoreRequests));
}

void QVTZOMAStreamingBody::open() { setStatus(platform::StreamStatus::Open); }

void QVTZOMAStreamingBody::close() { setStatus(platform::StreamStatus::Closed); }

// Marks the requests as taken even when there are none, so that they are asked for just once. The
// caller holds the mutex.
qvtcore::zoma::Requests QVTZOMAStreamingBody::collectRequestsLocked() {
  collected_ = true;
  if (ignoreRequests_ || !connection_) return {};
  return connection_->requestsForStreamingBodyForGroupID(groupID_.get());
}

void QVTZOMAStreamingBody::buildPayloadLocked() {
  built_ = true;
  if (collected_) return;  // taken already (the transfer failed first): nothing to send
  qvtcore::zoma::Requests requests = collectRequestsLocked();
  // Built before the requests are moved into requests_, and also when the list is empty, as with
  // ignoreRequests_. The connection is let go right after, being of no more use.
  if (connection_) payload_ = connection_->buildServerPayloadForRequests(requests);
  connection_ = nullptr;
  requests_ = std::move(requests);
}

// The first read builds the payload, so requests queued up to that moment can still go along. A
// payload of 10 bytes read 8 at a time gives 8, then 2 with the status already at the end, then 0.
ssize_t QVTZOMAStreamingBody::read(std::uint8_t* buffer, std::size_t maxLength) {
  platform::MutexLock lock(mutex_);
  if (streamStatus() == platform::StreamStatus::NotOpen || streamStatus() == platform::StreamStatus::Closed) return -1;
  if (!built_) buildPayloadLocked();
  const std::size_t left = payload_.size() - payloadOffset_;
  if (left == 0) {
    setStatus(platform::StreamStatus::AtEnd);
    return 0;
  }
  const std::size_t n = std::min(left, maxLength);
  std::memcpy(buffer, payload_.data() + payloadOffset_, n);
  payloadOffset_ += n;
  if (payloadOffset_ == payload_.size()) setStatus(platform::StreamStatus::AtEnd);
  return static_cast<ssize_t>(n);
}

// If nothing was read yet, the requests are taken from the connection here so that the caller can
// still deal with them. A later read then finds them collected and sends an empty body.
qvtcore::zoma::Requests QVTZOMAStreamingBody::sentRequests() {
  platform::MutexLock lock(mutex_);
  if (!collected_) {
    requests_ = collectRequestsLocked();
    connection_ = nullptr;
  }
  return requests_;
}

// Afterwards sentRequests() gives an empty list, and a first read that comes later has nothing to
// send.
void QVTZOMAStreamingBody::releaseRequests() {
  platform::MutexLock lock(mutex_);
  requests_.clear();
  connection_ = nullptr;
}

// ---------------------------------------------------------------------------
// QVTZOMAStreamingReply

QVTZOMAStreamingReply::QVTZOMAStreamingReply(platform::Ref<platform::DispatchGroup> group,
                                             const platform::Ref<QVTx_PLWSessionFetcher>& fetcher, std::size_t window)
    : dispatchGroup_(std::move(group)), fetcher_(fetcher), provider_(window) {}

platform::Ref<QVTZOMAStreamingReply> QVTZOMAStreamingReply::initWithDispatchGroup(
    platform::Ref<platform::DispatchGroup> group, const platform::Ref<QVTx_PLWSessionFetcher>& fetcher,
    std::size_t window) {
  return platform::Ref<QVTZOMAStreamingReply>(new QVTZOMAStreamingReply(std::move(group), fetcher, window));
}

std::uint64_t QVTZOMAStreamingReply::dataLength() const {
  platform::MutexLock lock(mutex_);
  return dataLength_;
}

// The handler is stored before the fetch begins, because a chunk or a failure may arrive at once
// and needs it. The fetcher is held weakly; if it is already gone, the handler runs with a
// download error.
void QVTZOMAStreamingReply::startWithHandler(Handler handler) {
  {
    platform::MutexLock lock(mutex_);
    handler_ = std::move(handler);
  }
  platform::Ref<QVTx_PLWSessionFetcher> fetcher = fetcher_.lock();
  if (!fetcher) {
    fetchEnded(platform::Error(QVTx_kPLWSessionFetcherErrorDomain, kPLWSessionFetcherErrorDownloadFailed));
    return;
  }
  platform::Ref<QVTZOMAStreamingReply> self(this);
  fetcher->setAccumulateDataBlock(
      [self](const std::optional<platform::Bytes>& chunk) { self->accumulateFetchedData(chunk); });
  // A fetch that is stopped (or dropped while its service held it back)
  // gives back its completion without calling it: the reply then ends with
  // error 100, so that nobody waits for it.
  struct EndGuard {
    platform::Ref<QVTZOMAStreamingReply> reply;
    std::atomic<bool> called{false};
    ~EndGuard() {
      if (!called.load()) reply->fetchEnded(platform::Error(QVTZOMAConnectionErrorDomain, kQVTZOMAConnectionErrorUnreadableReply));
    }
  };
  auto guard = std::make_shared<EndGuard>();
  guard->reply = self;
  fetcher->beginFetchWithCompletionHandler([guard](std::optional<platform::Bytes>, std::optional<platform::Error> error) {
    // Set before fetchEnded so that the guard, destroyed with the last copy of this block, does
    // not report a second end.
    guard->called.store(true);
    guard->reply->fetchEnded(std::move(error));
  });
}

// A missing chunk means that the transfer starts its body over. That is harmless before the
// handler has started and a failure after it.
void QVTZOMAStreamingReply::accumulateFetchedData(const std::optional<platform::Bytes>& chunk) {
  bool started;
  {
    platform::MutexLock lock(mutex_);
    if (sawError_ || done_) return;
    started = started_;
    if (!chunk && started) {
      // The transfer restarted its body after the reader began: what was
      // read cannot be taken back, so the transfer counts as failed.
      sawError_ = true;
    }
    if (chunk) dataLength_ += chunk->size();
  }
  if (!chunk) {
    if (started) provider_.SetError();
    return;
  }
  // Called without the reply's lock because it may wait for the reader. The first chunk finds an
  // empty buffer and goes straight in, provided the window is above zero; the handler that empties
  // the buffer starts only after this.
  provider_.AddData(*chunk);
  if (started) return;
  std::optional<platform::Error> error;
  if (platform::Ref<QVTx_PLWSessionFetcher> fetcher = fetcher_.lock()) {
    noteResponse(*fetcher);
    const int status = fetcher->statusCode();
    // A status such as 404 reaches the handler as an error that carries this first chunk, if not
    // empty. The buffer gets no error, so the body can still be read.
    if (status >= 300) {
      platform::Dictionary info;
      if (!chunk->empty()) info[QVTx_kPLWSessionFetcherStatusDataKey] = platform::Value(*chunk);
      error = platform::Error(QVTx_kPLWSessionFetcherStatusDomain, status, std::move(info));
    }
  }
  startWithError(std::move(error));
}

void QVTZOMAStreamingReply::noteResponse(QVTx_PLWSessionFetcher& fetcher) {
  // Asked for before taking the lock, so the fetcher is not called under it. The first call
  // settles the content type, even if there were no headers then.
  std::optional<platform::HTTPHeaderFields> headers = fetcher.responseHeaders();
  platform::MutexLock lock(mutex_);
  if (responseNoted_) return;
  responseNoted_ = true;
  if (headers) contentType_ = headers->value("Content-Type");
}

std::optional<std::string> QVTZOMAStreamingReply::contentType() const {
  platform::MutexLock lock(mutex_);
  return contentType_;
}

// The first end counts and later ones are ignored. With an error the bytes still buffered become
// unreadable; without one the reader can finish them.
void QVTZOMAStreamingReply::fetchEnded(std::optional<platform::Error> error) {
  if (platform::Ref<QVTx_PLWSessionFetcher> fetcher = fetcher_.lock()) noteResponse(*fetcher);
  {
    platform::MutexLock lock(mutex_);
    if (done_) return;
    done_ = true;
    if (error) sawError_ = true;
  }
  if (error) provider_.SetError();
  provider_.DoneAdding();
  startWithError(error);  // does nothing once the reader started
  platform::MutexLock lock(mutex_);
  completed_.notifyAll();
}

// Runs the handler at most once, whichever of the first chunk and the end of the fetch comes
// first.
void QVTZOMAStreamingReply::startWithError(std::optional<platform::Error> error) {
  Handler handler;
  {
    platform::MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  if (!handler) return;
  platform::Ref<QVTZOMAStreamingReply> self(this);
  // The handler blocks while it reads, so on the calling thread it could hold up the very chunks
  // it waits for. The group counts it as outstanding work, and `self` keeps the buffer alive under
  // `input`, which lasts only for the call.
  platform::DispatchQueue::global()->async(dispatchGroup_, [self, handler, error] {
    qvtcore::utils::JavaDataInput input(&self->provider_);
    handler(&input, error, self.get());
  });
}

// Waits for the transfer to end, not for the handler to return. Zero or less means no time limit;
// otherwise false tells that the time ran out first.
bool QVTZOMAStreamingReply::waitForCompletionWithTimeout(double seconds) {
  platform::MutexLock lock(mutex_);
  if (seconds <= 0) {
    completed_.wait(mutex_, [&]() PLATFORM_REQUIRES(mutex_) { return done_; });
    return true;
  }
  return completed_.waitFor(mutex_, std::chrono::duration<double>(seconds),
                            [&]() PLATFORM_REQUIRES(mutex_) { return done_; });
}

// ---------------------------------------------------------------------------
// QVTZOMAConnectionTaskID

platform::BackgroundTaskIdentifier QVTZOMAConnectionTaskID::swappedTaskID(platform::BackgroundTaskIdentifier taskID) {
  platform::MutexLock lock(mutex_);
  // Reading the old value and storing the new one is a single step under the lock, so when two
  // threads swap, each stored identifier is handed to one of them and not to both.
  return std::exchange(taskID_, taskID);
}
