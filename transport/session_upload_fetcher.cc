// The resumable upload: start request, chunks, offset queries, cancel, and
// re-attaching chunk fetchers of background sessions.

#include "transport/session_upload_fetcher.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/http_header_fields.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "transport/fetcher_service.h"
#include "transport/user_agent.h"

using platform::Bytes;
using platform::Error;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTx_PLWSessionUploadFetcher, QVTx_PLWSessionFetcher)
PLATFORM_DEFINE_CLASS_NAMED(transport::UploadFileHandle, platform::Object, "QVTx_PLWUploadFileHandle")

namespace transport::detail {
std::string makeUUIDString();
}  // namespace transport::detail

namespace {

using Lock = platform::RecursiveMutexLock;

constexpr const char* kProtocolHeader = "X-Zunq-Upload-Protocol";
// The values sent here are start, upload, finalize, "upload, finalize", query and cancel.
// commandOf reads the value back from a finished request, so chunkFetcherFinished can tell a query
// from a chunk.
constexpr const char* kCommandHeader = "X-Zunq-Upload-Command";
constexpr const char* kContentTypeHeader = "X-Zunq-Upload-Content-Type";
constexpr const char* kContentLengthHeader = "X-Zunq-Upload-Content-Length";
constexpr const char* kOffsetHeader = "X-Zunq-Upload-Offset";
constexpr const char* kStatusHeader = "X-Zunq-Upload-Status";
constexpr const char* kURLHeader = "X-Zunq-Upload-URL";
constexpr const char* kGranularityHeader = "X-Zunq-Upload-Chunk-Granularity";
constexpr const char* kSizeReceivedHeader = "X-Zunq-Upload-Size-Received";
// setupRequestHeaders looks for this mark before appending it, so repeated calls leave a single
// copy in the User-Agent.
constexpr const char* kUserAgentMark = "(PLWSUF/1)";
constexpr const char* kParentProperty = "_uploadFetcherChunkParent";
// Counted in bytes. A remainder that exceeds the chunk size by less than this goes out with the
// final chunk instead of costing one more tiny request; uploadNextChunkWithOffset applies it.
constexpr std::int64_t kTailThatRidesWithTheLastChunk = 2500;
// Round trips (query and the chunk it leads to) that may leave the server's
// offset where it was before the upload gives up.
constexpr int kMaxRoundTripsWithoutProgress = 3;

// Final and Cancelled both end the upload. Unknown covers a response without headers, without the
// status header, or with a word that statusFrom does not recognise.
enum class UploadStatus { Unknown = 0, Active = 1, Final = 2, Cancelled = 3 };

// The match is exact and case-sensitive, so "Final" or "final " counts as Unknown.
UploadStatus statusFrom(const std::optional<platform::HTTPHeaderFields>& headers) {
  if (!headers) return UploadStatus::Unknown;
  std::optional<std::string> text = headers->value(kStatusHeader);
  if (!text) return UploadStatus::Unknown;
  if (*text == "active") return UploadStatus::Active;
  if (*text == "final") return UploadStatus::Final;
  if (*text == "cancelled") return UploadStatus::Cancelled;
  return UploadStatus::Unknown;
}

// A whole decimal number and nothing else.
std::optional<std::int64_t> parseInteger(const std::optional<std::string>& text) {
  // Absent, empty, overflowing or partly numeric text all give nullopt: "12 " fails because
  // parsing stops before the end. A leading minus is accepted, so "-5" gives -5 and callers must
  // check the sign themselves.
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Zero means no granularity. A missing or malformed header gives 0, and uploadNextChunkWithOffset
// rounds only when the value is at least 1, so a negative number is ignored as well.
std::int64_t granularityFrom(const std::optional<platform::HTTPHeaderFields>& headers) {
  if (!headers) return 0;
  return parseInteger(headers->value(kGranularityHeader)).value_or(0);
}

// Local failures such as a bad range, a short read or a missing source share this one domain and
// code; only the description tells them apart.
Error chunkError(const std::string& text) {
  return Error(QVTx_kPLWSessionFetcherErrorDomain, kPLWSessionFetcherErrorBackgroundExpiration,
               {{"description", text}});
}

// Builds a 501 status error locally, whatever status the server sent, for answers the upload
// cannot go on from. A non-empty response body travels along in userInfo so the caller can still
// inspect it.
Error status501(const std::optional<Bytes>& body) {
  platform::Dictionary userInfo;
  if (body && !body->empty()) userInfo[QVTx_kPLWSessionFetcherStatusDataKey] = *body;
  return Error(QVTx_kPLWSessionFetcherStatusDomain, 501, std::move(userInfo));
}

std::optional<std::string> commandOf(const Ref<platform::URLRequest>& request) {
  return request ? request->valueForHTTPHeaderField(kCommandHeader) : std::nullopt;
}

// The non-owning reference a chunk fetcher keeps to its upload.
class ParentReference : public platform::Object {
  PLATFORM_OBJECT(ParentReference, platform::Object)

 public:
  explicit ParentReference(QVTx_PLWSessionUploadFetcher* parent) : parent_(parent) {}
  Ref<QVTx_PLWSessionUploadFetcher> parent() const { return parent_.lock(); }

 private:
  // Weak because the upload holds its chunk fetcher strongly, and the chunk fetcher holds this
  // object in its properties. A strong reference would close a cycle and keep both alive. Once the
  // upload is gone, parent() returns null.
  platform::WeakRef<QVTx_PLWSessionUploadFetcher> parent_;
};

// Upload fetchers whose chunk fetchers use background sessions.
struct TrackedUploads {
  // Code in this document copies strong references out under this mutex and takes an upload's own
  // lock after releasing it. Keep that order, so that the two locks are not nested.
  platform::Mutex mutex;
  std::vector<platform::WeakRef<QVTx_PLWSessionUploadFetcher>> entries PLATFORM_GUARDED_BY(mutex);
};

// The list is allocated once and deliberately not destroyed, so uploads released during process
// exit cannot reach a dead mutex. Initialising the function-local static is thread-safe.
TrackedUploads& trackedUploads() {
  static auto* tracked = new TrackedUploads();
  return *tracked;
}

// Writes a chunk to a new file in the private temporary directory: created
// exclusively, never through a link, mode 0600.
Ref<platform::URL> writeTemporaryChunk(const Bytes& bytes) {
  // Any failure gives null rather than an error, and uploadNextChunkWithOffset then sends the same
  // bytes as an in-memory body. On success the file belongs to the chunk fetcher as its body, and
  // destroyChunkFetcher deletes it.
  std::optional<std::string> directory = platform::FileManager::defaultManager()->temporaryDirectory();
  if (!directory) return nullptr;
  const std::string path = *directory + "/PLWUpload_temp_" + transport::detail::makeUUIDString();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  // write may accept fewer bytes than asked, so the loop advances by what was taken. An
  // interrupted call is repeated; any other error or a zero result gives up. An empty chunk skips
  // the loop and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until then, so its failure also condemns the
  // file. A partly written file is unlinked below and not handed out.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return nullptr;
  }
  return platform::URL::fileURLWithPath(path);
}

std::string lastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PLATFORM_DEFINE_CLASS_NAMED(ParentReference, platform::Object, "QVTx_PLWUploadParentReference")

// ---- File handles ----

Ref<transport::UploadFileHandle> transport::UploadFileHandle::fileHandleForReadingAtPath(const std::string& path,
                                                                                        Error* error) {
  // On failure the errno is turned into a file error that keeps the path;
  // generateChunkSubdataWithOffset uses its code to recognise a file that is no longer there.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::setError(error, platform::fileErrorFromErrno(errno, path, false));
    return nullptr;
  }
  return Ref<UploadFileHandle>(new UploadFileHandle(fd));
}

// Takes ownership of the descriptor: the destructor closes it, so the caller must not. A negative
// descriptor gives null.
Ref<transport::UploadFileHandle> transport::UploadFileHandle::fileHandleWithFileDescriptor(int fd) {
  if (fd < 0) return nullptr;
  return Ref<UploadFileHandle>(new UploadFileHandle(fd));
}

transport::UploadFileHandle::~UploadFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the file's present size, or -1 when fstat fails; fullUploadLengthLocked raises that -1
// to 0.
std::int64_t transport::UploadFileHandle::endOffset() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

// Returns exactly length bytes or an error, not a short result. pread takes its position as an
// argument and leaves the descriptor's own position alone, so several reads on one handle do not
// disturb each other.
std::optional<Bytes> transport::UploadFileHandle::readAt(std::int64_t offset, std::int64_t length,
                                                         Error* error) const {
  if (offset < 0 || length < 0) {
    platform::setError(error, chunkError("Range invalid for upload file"));
    return std::nullopt;
  }
  int failure = 0;
  std::size_t got = 0;
  Bytes bytes = Bytes::filledBy(static_cast<std::size_t>(length), [&](std::uint8_t* buffer) {
    // pread may return less than asked, so reading goes on until the buffer is full, the file ends
    // (0) or a real error occurs. The outcome leaves the lambda through got and failure.
    while (got < static_cast<std::size_t>(length)) {
      ssize_t n = ::pread(fd_, buffer + got, static_cast<std::size_t>(length) - got,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        return;
      }
      if (n == 0) return;
      got += static_cast<std::size_t>(n);
    }
  });
  if (failure != 0) {
    platform::setError(error, platform::fileErrorFromErrno(failure, "", false));
    return std::nullopt;
  }
  // Catches a file that shrank or was shorter than declared. With length 1000 and 600 bytes left,
  // the first pread gives 600 and the next gives 0, so got stays 600 and the read fails.
  if (got != static_cast<std::size_t>(length)) {
    platform::setError(error, chunkError(platform::stringWithFormat(
                                  "File ended before the chunk: offset: %lld\tlength: %lld\tread: %lld",
                                  static_cast<long long>(offset), static_cast<long long>(length),
                                  static_cast<long long>(got))));
    return std::nullopt;
  }
  return bytes;
}

// ---- Making ----

QVTx_PLWSessionUploadFetcher::QVTx_PLWSessionUploadFetcher(const Ref<platform::URLRequest>& request,
                                                           const Ref<platform::URLSessionConfiguration>& configuration)
    : QVTx_PLWSessionFetcher(request, configuration) {}

QVTx_PLWSessionUploadFetcher::~QVTx_PLWSessionUploadFetcher() = default;

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherWithRequest(
    const Ref<platform::URLRequest>& request, const Ref<PLWSessionFetcherServiceProtocol>& fetcherService) {
  Ref<QVTx_PLWSessionUploadFetcher> fetcher;
  // The service creates its fetcher through this factory, which makes it build an upload fetcher
  // instead of a plain one while still applying its own setup. The result comes back typed as the
  // base class, hence the casts below.
  auto make = [](const Ref<platform::URLRequest>& r, const Ref<platform::URLSessionConfiguration>& c) {
    return Ref<QVTx_PLWSessionFetcher>(new QVTx_PLWSessionUploadFetcher(r, c));
  };
  if (auto* service = dynamic_cast<QVTx_PLWSessionFetcherService*>(fetcherService.get())) {
    fetcher = platform::dynamicCast<QVTx_PLWSessionUploadFetcher>(service->fetcherWithRequest(request, make));
  } else {
    // Taken when no service is given, and also when the protocol is implemented by something other
    // than the concrete service class.
    fetcher = platform::dynamicCast<QVTx_PLWSessionUploadFetcher>(make(request, nullptr));
  }
  // Uses the setter, not the field, because a change of value also enters the upload in the
  // tracked list that the background lookups search.
  if (fetcher) fetcher->setUseBackgroundSession(true);
  return fetcher;
}

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherWithRequest(
    const Ref<platform::URLRequest>& request, std::optional<std::string> uploadMIMEType, std::int64_t chunkSize,
    const Ref<PLWSessionFetcherServiceProtocol>& fetcherService) {
  Ref<QVTx_PLWSessionUploadFetcher> fetcher = uploadFetcherWithRequest(request, fetcherService);
  // The null location marks this as a fresh upload: beginFetchWithCompletionHandler sends the
  // start request and takes the location from its response.
  if (fetcher) fetcher->setLocationURL(nullptr, std::move(uploadMIMEType), chunkSize);
  return fetcher;
}

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherWithLocation(
    const Ref<platform::URL>& uploadLocationURL, std::optional<std::string> uploadMIMEType, std::int64_t chunkSize,
    const Ref<PLWSessionFetcherServiceProtocol>& fetcherService) {
  // No start request is needed because the server already has an upload at this location. A
  // non-null location sets isRestartedUpload_, so beginning the fetch first asks the server for
  // its offset.
  Ref<QVTx_PLWSessionUploadFetcher> fetcher = uploadFetcherWithRequest(nullptr, fetcherService);
  if (fetcher) fetcher->setLocationURL(uploadLocationURL, std::move(uploadMIMEType), chunkSize);
  return fetcher;
}

void QVTx_PLWSessionUploadFetcher::setLocationURL(const Ref<platform::URL>& location,
                                                  std::optional<std::string> uploadMIMEType, std::int64_t chunkSize) {
  Lock lock(this->lock());
  uploadLocationURL_ = location;
  uploadMIMEType_ = std::move(uploadMIMEType);
  chunkSize_ = chunkSize;
  // Both -1 values mean "not known": the length is then derived from the source, and statusCode()
  // falls back to the base fetcher. A length set explicitly before this call is lost, so
  // setUploadFileLength must come after it.
  uploadFileLength_ = -1;
  recentChunkStatusCode_ = -1;
  isRestartedUpload_ = location != nullptr;
}

// ---- Sources ----

std::optional<Bytes> QVTx_PLWSessionUploadFetcher::uploadData() const {
  Lock lock(this->lock());
  return uploadData_;
}

void QVTx_PLWSessionUploadFetcher::setUploadData(std::optional<Bytes> data) {
  {
    Lock lock(this->lock());
    // Setting equal data again changes nothing and skips the header update. Otherwise the headers
    // are rebuilt, because the declared content length depends on the source.
    if (uploadData_ == data) return;
    uploadData_ = std::move(data);
  }
  setupRequestHeaders();
}

Ref<transport::UploadFileHandle> QVTx_PLWSessionUploadFetcher::uploadFileHandle() const {
  Lock lock(this->lock());
  return uploadFileHandle_;
}

void QVTx_PLWSessionUploadFetcher::setUploadFileHandle(Ref<transport::UploadFileHandle> handle) {
  {
    Lock lock(this->lock());
    if (uploadFileHandle_ == handle) return;
    uploadFileHandle_ = std::move(handle);
  }
  setupRequestHeaders();
}

Ref<platform::URL> QVTx_PLWSessionUploadFetcher::uploadFileURL() const {
  Lock lock(this->lock());
  return uploadFileURL_;
}

void QVTx_PLWSessionUploadFetcher::setUploadFileURL(Ref<platform::URL> url) {
  {
    Lock lock(this->lock());
    // URLs are compared by value when both are present. If either is null, the pointer comparison
    // treats two nulls as the same and null against a URL as a change.
    const bool same = (url && uploadFileURL_) ? url->isEqual(uploadFileURL_.get()) : url == uploadFileURL_;
    if (same) return;
    uploadFileURL_ = std::move(url);
  }
  setupRequestHeaders();
}

QVTx_PLWSessionUploadFetcher::DataProvider QVTx_PLWSessionUploadFetcher::uploadDataProvider() const {
  Lock lock(this->lock());
  return uploadDataProvider_;
}

void QVTx_PLWSessionUploadFetcher::setUploadDataLength(std::int64_t fullLength, DataProvider provider) {
  {
    Lock lock(this->lock());
    uploadDataProvider_ = std::move(provider);
    // A provider cannot be asked for its size, so the caller states the full length here. Each
    // requested range is later checked against it, and the Content-Length header announces it.
    uploadFileLength_ = fullLength;
  }
  setupRequestHeaders();
}

void QVTx_PLWSessionUploadFetcher::setUploadFileLength(std::int64_t length) {
  Lock lock(this->lock());
  // Leaves the request headers as they are. The new length reaches them at the next
  // setupRequestHeaders call, which a source change or beginFetchWithCompletionHandler makes.
  uploadFileLength_ = length;
}

std::optional<std::string> QVTx_PLWSessionUploadFetcher::uploadMIMEType() const {
  Lock lock(this->lock());
  return uploadMIMEType_;
}

void QVTx_PLWSessionUploadFetcher::setUploadMIMEType(std::optional<std::string> type) {
  Lock lock(this->lock());
  // As with the file length, the type header is refreshed only when setupRequestHeaders next runs,
  // at the latest when the fetch begins.
  uploadMIMEType_ = std::move(type);
}

std::int64_t QVTx_PLWSessionUploadFetcher::chunkSize() const {
  Lock lock(this->lock());
  return chunkSize_;
}

void QVTx_PLWSessionUploadFetcher::setChunkSize(std::int64_t size) {
  Lock lock(this->lock());
  chunkSize_ = size;
}

// The caller must hold the lock. Setting one source does not clear the others, so this order
// decides: with both data and a file URL set, the bytes come from the data.
QVTx_PLWSessionUploadFetcher::Source QVTx_PLWSessionUploadFetcher::sourceLocked() const {
  if (uploadData_) return Source::Data;
  if (uploadDataProvider_) return Source::Provider;
  if (uploadFileURL_) return Source::FileURL;
  if (uploadFileHandle_) return Source::FileHandle;
  return Source::None;
}

std::int64_t QVTx_PLWSessionUploadFetcher::fullUploadLength() const {
  Lock lock(this->lock());
  return fullUploadLengthLocked();
}

// The caller must hold the lock. Data in memory reports its own size and overrides a declared
// length; a declared length overrides measuring a file. A file whose size cannot be read counts as
// 0, as does an upload with no source.
std::int64_t QVTx_PLWSessionUploadFetcher::fullUploadLengthLocked() const {
  if (uploadData_) return static_cast<std::int64_t>(uploadData_->size());
  if (uploadFileLength_ >= 0) return uploadFileLength_;
  if (uploadFileHandle_) return std::max<std::int64_t>(uploadFileHandle_->endOffset(), 0);
  if (uploadFileURL_) {
    auto attributes = platform::FileManager::defaultManager()->attributesOfItemAtPath(uploadFileURL_->path());
    if (attributes) return platform::Value(*attributes)[platform::kFileSize].integerValue().value_or(0);
  }
  return 0;
}

// Safe to repeat: the values are overwritten, not accumulated. The source setters and
// beginFetchWithCompletionHandler all call it, so the start request reflects the latest source,
// type and length. An upload made from a location may have no request, and then nothing happens.
void QVTx_PLWSessionUploadFetcher::setupRequestHeaders() {
  Lock lock(this->lock());
  Ref<platform::URLRequest> request = mutableRequest();
  if (!request) return;
  request->setValue(std::string_view("resumable"), kProtocolHeader);
  request->setValue(std::string_view("start"), kCommandHeader);
  if (uploadMIMEType_) {
    request->setValue(std::string_view(*uploadMIMEType_), kContentTypeHeader);
  } else {
    // Clears a content type left by an earlier call, when the MIME type has since been reset.
    request->setValue(std::nullopt, kContentTypeHeader);
  }
  request->setValue(std::string_view(std::to_string(fullUploadLengthLocked())), kContentLengthHeader);
  std::string agent = request->valueForHTTPHeaderField("User-Agent").value_or("");
  if (agent.find(kUserAgentMark) == std::string::npos) {
    if (agent.empty()) agent = QVTx_PLWFetcherStandardUserAgentString(nullptr);
    agent += std::string(" ") + kUserAgentMark;
    request->setValue(std::string_view(agent), "User-Agent");
  }
  // The start request carries a command and possibly a body, so a GET becomes a POST. Another
  // method chosen by the caller is kept.
  if (platform::equalsIgnoringCase(request->HTTPMethod(), "GET")) request->setHTTPMethod("POST");
  // Remembers the size of the start request's own body. beginChunkFetches copies it to
  // initialBodySent_ once that request succeeds, so that progress counts those bytes too.
  initialBodyLength_ = bodyLength();
}

// ---- Accessors ----

#define UPLOAD_GETTER(Type, getter, field)            \
  Type QVTx_PLWSessionUploadFetcher::getter() const { \
    Lock lock(this->lock());                          \
    return field;                                     \
  }

// Each of these returns a copy taken under the lock, so the caller can go on using the result
// after another thread replaces the field.
UPLOAD_GETTER(Ref<QVTx_PLWSessionFetcher>, chunkFetcher, chunkFetcher_)
UPLOAD_GETTER(Ref<QVTx_PLWSessionFetcher>, fetcherInFlight, fetcherInFlight_)
UPLOAD_GETTER(Ref<platform::DispatchQueue>, delegateCallbackQueue, delegateCallbackQueue_)
UPLOAD_GETTER(bool, isRestartedUpload, isRestartedUpload_)
UPLOAD_GETTER(std::int64_t, initialBodyLength, initialBodyLength_)
UPLOAD_GETTER(std::int64_t, initialBodySent, initialBodySent_)
UPLOAD_GETTER(Ref<platform::URL>, uploadLocationURL, uploadLocationURL_)
UPLOAD_GETTER(bool, useBackgroundSession, useBackgroundSessionOnChunkFetchers_)
UPLOAD_GETTER(bool, isPaused, isPaused_)
UPLOAD_GETTER(Ref<platform::URLRequest>, lastChunkRequest, lastChunkRequest_)
UPLOAD_GETTER(QVTx_PLWSessionFetcher::CompletionHandler, delegateCompletionHandler, delegateCompletionHandler_)

#undef UPLOAD_GETTER

void QVTx_PLWSessionUploadFetcher::setUseBackgroundSession(bool value) {
  // The comparison and the assignment happen under the upload's lock, but tracking is updated
  // after it is released, because that takes the list's mutex.
  bool changed;
  {
    Lock lock(this->lock());
    changed = useBackgroundSessionOnChunkFetchers_ != value;
    useBackgroundSessionOnChunkFetchers_ = value;
  }
  if (changed) trackForBackgroundChunks(value);
}

void QVTx_PLWSessionUploadFetcher::trackForBackgroundChunks(bool track) {
  TrackedUploads& tracked = trackedUploads();
  platform::MutexLock guard(tracked.mutex);
  auto& entries = tracked.entries;
  // Removes this upload's old entry along with expired ones before adding it again, so tracking
  // twice leaves a single entry. With track false the removal is the whole job.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [this](const auto& weak) { return weak.expired() || weak.refersTo(this); }),
                entries.end());
  if (track) entries.emplace_back(this);
}

void QVTx_PLWSessionUploadFetcher::setCompletionHandler(CompletionHandler handler) {
  Lock lock(this->lock());
  // beginFetchWithCompletionHandler overwrites this with its own argument, so a handler set
  // earlier does not survive the start of a fetch.
  delegateCompletionHandler_ = std::move(handler);
}

Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionUploadFetcher::activeFetcher() const {
  Lock lock(this->lock());
  if (fetcherInFlight_) return fetcherInFlight_;
  // Falls back to the upload itself, so the result is not null even between chunks. The cast is
  // needed because Ref holds a non-const pointer while this method is const.
  return Ref<QVTx_PLWSessionFetcher>(const_cast<QVTx_PLWSessionUploadFetcher*>(this));
}

bool QVTx_PLWSessionUploadFetcher::isFetching() const {
  Ref<QVTx_PLWSessionFetcher> inFlight = fetcherInFlight();
  // While the start request runs, the fetcher in flight is this object, and the base class must
  // answer for it. A different fetcher in flight, such as a chunk or a query, means the upload is
  // busy.
  if (inFlight && inFlight.get() != this) return true;
  return QVTx_PLWSessionFetcher::isFetching();
}

std::optional<platform::HTTPHeaderFields> QVTx_PLWSessionUploadFetcher::responseHeaders() const {
  Ref<QVTx_PLWSessionFetcher> chunk;
  {
    Lock lock(this->lock());
    // Headers come from the live chunk if there is one, then from the copy destroyChunkFetcher
    // saved, then from the start response. The chunk is asked after the lock is released.
    chunk = chunkFetcher_;
    if (!chunk && recentChunkResponseHeaders_) return recentChunkResponseHeaders_;
  }
  if (chunk) return chunk->responseHeaders();
  return QVTx_PLWSessionFetcher::responseHeaders();
}

int QVTx_PLWSessionUploadFetcher::statusCode() const {
  {
    Lock lock(this->lock());
    // Set when a chunk or query response reports the upload final. Until then it is -1 and the
    // status of the start request is returned.
    if (recentChunkStatusCode_ != -1) return static_cast<int>(recentChunkStatusCode_);
  }
  return QVTx_PLWSessionFetcher::statusCode();
}

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionFetcher::parentUploadFetcher() const {
  // Defined on the base class so that any fetcher can be asked. One that no upload made lacks the
  // property and gives null, as does one whose upload has been destroyed.
  platform::Value value = propertyForKey(kParentProperty);
  Ref<ParentReference> reference = value.objectAs<ParentReference>();
  return reference ? reference->parent() : nullptr;
}

// ---- Control ----

void QVTx_PLWSessionUploadFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  bool restarted;
  bool paused;
  {
    Lock lock(this->lock());
    // The caller's handler is kept aside, and the base fetcher gets an internal callback instead.
    // Finishing the start request therefore moves on to the chunks, and
    // invokeFinalCallbackWithData calls the caller's handler at the end.
    delegateCompletionHandler_ = std::move(handler);
    delegateCallbackQueue_ = callbackQueue();
    restarted = isRestartedUpload_;
    paused = isPaused_;
  }
  setupRequestHeaders();
  if (restarted) {
    // The server's received size decides where a restarted upload continues, so no start request
    // is sent. If it is paused, nothing goes out until resumeFetching sends this same query.
    if (!paused) sendQueryForUploadOffsetWithFetcherProperties(properties());
    return;
  }
  {
    Lock lock(this->lock());
    // Marks the upload itself as in flight during the start request, so activeFetcher and
    // waitForCompletionWithTimeout have something to report and wait for.
    setFetcherInFlightLocked(Ref<QVTx_PLWSessionFetcher>(this));
  }
  Ref<QVTx_PLWSessionUploadFetcher> self(this);
  QVTx_PLWSessionFetcher::beginFetchWithCompletionHandler(
      [self](std::optional<Bytes> data, std::optional<Error> error) {
        self->startRequestFinished(std::move(data), std::move(error));
      });
}

void QVTx_PLWSessionUploadFetcher::startRequestFinished(std::optional<Bytes> data, std::optional<Error> error) {
  {
    Lock lock(this->lock());
    // Cleared only if still this object, so a fetcher put in flight meanwhile is left in place.
    if (fetcherInFlight_.get() == this) setFetcherInFlightLocked(nullptr);
  }
  if (testBlock()) {
    Ref<QVTx_PLWSessionUploadFetcher> self(this);
    // With a test block, nothing is uploaded. The source is still asked for the full range, which
    // exercises a data provider, but those bytes are dropped and the caller receives the data and
    // error of the simulated start response.
    generateChunkSubdataWithOffset(0, fullUploadLength(), [self, data, error](std::optional<Bytes>, std::optional<Error>) {
      self->invokeFinalCallbackWithData(data, error, false);
    });
    return;
  }
  if (isRestartedUpload()) {
    invokeFinalCallbackWithData(std::move(data), std::move(error), false);
    return;
  }
  if (error) {
    // A pending retry of the start request is the base fetcher's to finish.
    if (retryTimer()) return;
    // A failed start leaves no upload to continue, so the location is dropped along with reporting
    // the error.
    invokeFinalCallbackWithData(std::move(data), std::move(error), true);
    return;
  }
  beginChunkFetches();
}

void QVTx_PLWSessionUploadFetcher::beginChunkFetches() {
  // Names the base class because the override could return headers saved from a chunk; the
  // location is in the start response.
  std::optional<platform::HTTPHeaderFields> headers = QVTx_PLWSessionFetcher::responseHeaders();
  uploadGranularity_.store(granularityFrom(headers));
  const UploadStatus status = statusFrom(headers);
  std::optional<std::string> location = headers ? headers->value(kURLHeader) : std::nullopt;
  Ref<platform::URL> url = location ? platform::URL::URLWithString(*location) : nullptr;
  // Without a usable URL there is nowhere to send chunks, and a status that is already final or
  // cancelled leaves nothing to send. All these cases end the upload with a 501 carrying the start
  // response's body.
  if (status == UploadStatus::Final || status == UploadStatus::Cancelled || !url) {
    invokeFinalCallbackWithData(std::nullopt, status501(downloadedData()), true);
    return;
  }
  {
    Lock lock(this->lock());
    uploadLocationURL_ = url;
    initialBodySent_ = initialBodyLength_;
  }
  // An observer may pause (or stop) the upload on hearing of the location.
  postNotificationOnMainThreadWithName(QVTx_kPLWSessionFetcherUploadLocationObtainedNotification, {}, false);
  // The first chunk starts at 0 and inherits the upload's properties. If the upload was paused
  // meanwhile, resumeFetching continues it through an offset query.
  if (!isPaused() && !userStoppedFetching()) uploadNextChunkWithOffset(0, properties());
}

void QVTx_PLWSessionUploadFetcher::pauseFetching() {
  {
    Lock lock(this->lock());
    // The flag is set before the chunk is torn down, so beginChunkFetches on another thread sees
    // the pause when it decides about the first chunk.
    isPaused_ = true;
  }
  destroyChunkFetcher();
}

void QVTx_PLWSessionUploadFetcher::resumeFetching() {
  {
    Lock lock(this->lock());
    // Resuming an upload that is not paused does nothing, which prevents a second query beside a
    // running chunk. The query is needed because the server may have kept any part of the
    // interrupted chunk.
    if (!isPaused_) return;
    isPaused_ = false;
  }
  sendQueryForUploadOffsetWithFetcherProperties(properties());
}

void QVTx_PLWSessionUploadFetcher::stopFetching() {
  // The order matters. The chunk stops first; the cancel request is then built while
  // uploadLocationURL_ is still set, since chunkRequest addresses it; then the location is
  // cleared, so a second stop sends no second cancel. The base fetcher stops last.
  destroyChunkFetcher();
  bool cancel;
  {
    Lock lock(this->lock());
    cancel = uploadLocationURL_ != nullptr;
  }
  if (cancel) {
    sendCancelUploadWithFetcherProperties(properties());
    Lock lock(this->lock());
    uploadLocationURL_ = nullptr;
  }
  QVTx_PLWSessionFetcher::stopFetching();
}

void QVTx_PLWSessionUploadFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) {
  {
    Lock lock(this->lock());
    if (fetcherInFlight_.get() == this) setFetcherInFlightLocked(nullptr);
  }
  QVTx_PLWSessionFetcher::stopFetchReleasingCallbacks(shouldReleaseCallbacks);
  if (shouldReleaseCallbacks) {
    // Declared before the lock so that it is destroyed after the lock is released. Destroying a
    // handler can run destructors of captured objects, and those might call back into the upload.
    std::vector<std::function<void()>> graveyard;
    Lock lock(this->lock());
    graveyard.push_back([q = std::move(delegateCallbackQueue_), h = std::move(delegateCompletionHandler_),
                         p = std::move(uploadDataProvider_)] {});
    // A moved-from std::function is left in an unspecified state, so the fields are set to null
    // explicitly.
    delegateCallbackQueue_ = nullptr;
    delegateCompletionHandler_ = nullptr;
    uploadDataProvider_ = nullptr;
  }
}

// The caller must hold the lock. Every change of fetcherInFlight_ goes through here because the
// signal wakes waitForCompletionWithTimeout; a direct assignment could leave a waiter asleep until
// its deadline.
void QVTx_PLWSessionUploadFetcher::setFetcherInFlightLocked(Ref<QVTx_PLWSessionFetcher> fetcher) {
  fetcherInFlight_ = std::move(fetcher);
  signalCompletionChange();
}

void QVTx_PLWSessionUploadFetcher::setSubdataGenerating(bool generating) {
  // While this is true, a chunk's bytes are being produced and no fetcher may be in flight. The
  // completion wait checks the flag so that it does not mistake this gap for the end.
  subdataGenerating_.store(generating);
  signalCompletionChange();
}

bool QVTx_PLWSessionUploadFetcher::waitForCompletionWithTimeout(double seconds) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline covers the whole upload on a clock that does not jump. With a 10 second
  // timeout and a first request that took 4, the next wait gets at most 6.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const bool runMainLoop = completionWaitRunsMainLoop();
  Ref<QVTx_PLWSessionFetcher> awaited;
  for (;;) {
    // Read before the state, as the base wait does: every change of the
    // fetcher in flight or of chunk production moves it on.
    const std::uint64_t seen = completionGeneration();
    Ref<QVTx_PLWSessionFetcher> inFlight = fetcherInFlight();
    const bool generating = subdataGenerating();
    // The final callback counts too: it is queued in this fetcher's group.
    if (!inFlight && !generating && !callbacksPending()) return true;
    if (Clock::now() >= deadline) return false;
    // Waits on one fetcher at a time, looping as start request, chunks and queries follow each
    // other. Skipping the fetcher just awaited avoids a busy loop in the moment before its
    // callback clears it.
    if (inFlight && !generating && inFlight != awaited) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      // When the upload itself is in flight, the base version must be named; a virtual call would
      // re-enter this method.
      const bool done = inFlight.get() == this ? QVTx_PLWSessionFetcher::waitForCompletionWithTimeout(left)
                                               : inFlight->waitForCompletionWithTimeout(left);
      if (!done) return false;
      // The one just awaited may still be the one in flight a moment longer.
      awaited = inFlight;
      continue;
    }
    // Chunk data is being made, or the awaited fetcher is still marked in
    // flight: sleep until that changes.
    waitForCompletionChange(seen, deadline, runMainLoop);
  }
}

// ---- Chunks ----

Ref<platform::URLRequest> QVTx_PLWSessionUploadFetcher::chunkRequest(const std::string& command) const {
  // Builds a PUT to the upload location. Of the original request, only the User-Agent and the
  // timeout are carried over. It gives null when no request can be made, and the callers turn that
  // into an error or give up quietly.
  Lock lock(this->lock());
  Ref<platform::URLRequest> request = platform::URLRequest::requestWithURL(uploadLocationURL_);
  if (!request) return nullptr;
  request->setHTTPMethod("PUT");
  Ref<platform::URLRequest> own = mutableRequest();
  if (own) {
    std::optional<std::string> agent = own->valueForHTTPHeaderField("User-Agent");
    if (agent && !agent->empty()) request->setValue(std::string_view(*agent), "User-Agent");
    request->setTimeoutInterval(own->timeoutInterval());
  }
  request->setValue(std::string_view(command), kCommandHeader);
  return request;
}

// Makes the fetcher for a chunk, a query or a cancel, copying the upload's session settings to it.
// The caller still adds the body, the remaining headers and the completion. The cancel passes
// isQueryFetch as true and then replaces the command.
Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherWithProperties(
    std::optional<platform::Dictionary> properties, bool isQueryFetch) {
  Ref<platform::URLRequest> request = chunkRequest(isQueryFetch ? "query" : "upload");
  if (!request) return nullptr;
  Ref<QVTx_PLWSessionFetcher> fetcher = QVTx_PLWSessionFetcher::fetcherWithRequest(request);
  fetcher->setCallbackQueue(callbackQueue());
  fetcher->setSessionUserInfo(sessionUserInfo());
  fetcher->setConfigurationBlock(configurationBlock());
  fetcher->setAllowedInsecureSchemes(allowedInsecureSchemes());
  fetcher->setAllowLocalhostRequest(allowLocalhostRequest());
  fetcher->setUseUploadTask(!isQueryFetch);
  platform::Dictionary chunkProperties = properties.value_or(platform::Dictionary());
  // Written after the inherited properties are copied, so it replaces a parent entry passed on
  // from an earlier chunk.
  chunkProperties[kParentProperty] = platform::Value(Ref<ParentReference>(new ParentReference(this)));
  fetcher->setProperties(std::move(chunkProperties));
  const bool retry = isRetryEnabled();
  fetcher->setRetryEnabled(retry);
  fetcher->setMaxRetryInterval(maxRetryInterval());
  if (retry) {
    platform::WeakRef<QVTx_PLWSessionUploadFetcher> weakSelf(this);
    // The fetcher is not allowed to resend its request, because the server may already hold part
    // of the chunk. When a retry is wanted, decide records that and lets the fetcher fail;
    // chunkFetcherFinished then sends an offset query and continues from its answer.
    fetcher->setRetryBlock([weakSelf, isQueryFetch](bool suggestedWillRetry, const std::optional<Error>& error,
                                                    std::function<void(bool)> done) {
      Ref<QVTx_PLWSessionUploadFetcher> self = weakSelf.lock();
      auto decide = [weakSelf, isQueryFetch, done](bool shouldRetry) {
        if (shouldRetry) {
          if (Ref<QVTx_PLWSessionUploadFetcher> upload = weakSelf.lock()) {
            // Skipped for queries, so a failed query does not start another one and ends the
            // upload instead.
            if (!isQueryFetch) upload->shouldInitiateOffsetQuery_.store(true);
            upload->currentOffset_.store(0);
          }
        }
        // The failure goes to the finish, which turns it into a query.
        done(false);
      };
      RetryBlock own = self ? self->retryBlock() : nullptr;
      // A retry block set on the upload has the final say and may answer later through decide.
      // Without one, the fetcher's own suggestion is followed.
      if (own) {
        own(suggestedWillRetry, error, decide);
      } else {
        decide(suggestedWillRetry);
      }
    });
  }
  return fetcher;
}

void QVTx_PLWSessionUploadFetcher::attachProgressBlock(const Ref<QVTx_PLWSessionFetcher>& chunkFetcher) {
  // Weak because the block is stored in a chunk fetcher that the upload itself holds.
  platform::WeakRef<QVTx_PLWSessionUploadFetcher> weakSelf(this);
  chunkFetcher->setSendProgressBlock([weakSelf](std::int64_t sent, std::int64_t totalSent, std::int64_t expected) {
    if (Ref<QVTx_PLWSessionUploadFetcher> self = weakSelf.lock()) self->reportChunkProgress(sent, totalSent, expected);
  });
}

void QVTx_PLWSessionUploadFetcher::reportChunkProgress(std::int64_t sent, std::int64_t totalSent, std::int64_t) {
  SendProgressBlock block = sendProgressBlock();
  Ref<platform::DispatchQueue> queue = delegateCallbackQueue();
  if (!block || !queue) return;
  const std::int64_t start = initialBodySent();
  // The chunk's count is shifted to the whole upload. With a 100-byte start body, a chunk at
  // offset 2000 and 50 of its bytes sent, this reports 2150; for a 10000-byte source, the expected
  // total is 10100.
  const std::int64_t total = start + currentOffset() + totalSent;
  const std::int64_t expected = start + fullUploadLength();
  invokeOnCallbackQueue(queue, false, [block, sent, total, expected] { block(sent, total, expected); });
}

void QVTx_PLWSessionUploadFetcher::didSendBodyData(const Ref<platform::URLSession>&,
                                                   const Ref<platform::URLSessionTask>& task, std::int64_t bytesSent,
                                                   std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  storeTaskUnlessStopped(task);
  SendProgressBlock block = sendProgressBlock();
  Ref<platform::DispatchQueue> queue = delegateCallbackQueue();
  if (!block || !queue) return;
  // Covers progress of the start request's own body. The source length is added so the caller sees
  // one total throughout: a 100-byte body before a 10000-byte source is reported against 10100, as
  // the chunks are later.
  const std::int64_t expected = fullUploadLength() + totalBytesExpectedToSend;
  invokeOnCallbackQueue(queue, false,
                        [block, bytesSent, totalBytesSent, expected] { block(bytesSent, totalBytesSent, expected); });
}

void QVTx_PLWSessionUploadFetcher::uploadNextChunkWithOffset(std::int64_t offset,
                                                             std::optional<platform::Dictionary> properties) {
  Source source;
  std::int64_t size;
  std::int64_t full;
  {
    // Source, size and length are read under one lock so that they describe the same state of the
    // upload.
    Lock lock(this->lock());
    source = sourceLocked();
    size = chunkSize_;
    full = fullUploadLengthLocked();
  }
  // 10 MiB at most, unless a file goes whole from its start.
  const bool wholeFile = source == Source::FileURL && offset == 0 && size >= full;
  // A whole file is passed by URL and not read here, so it may exceed the cap. Other chunks are
  // held in memory while they are prepared, and the cap limits that.
  if (!wholeFile) size = std::min(size, QVTx_kPLWSessionUploadFetcherMaximumDemandBufferSize);
  const std::int64_t granularity = uploadGranularity();
  if (granularity >= 1) {
    // Rounds the size down to a multiple of the granularity, but to no less than one unit. With
    // granularity 256, a size of 1000 becomes 768 and a size of 100 becomes 256.
    size = size >= granularity ? (size / granularity) * granularity : granularity;
    // Rounding down may resend bytes but skips none: with granularity 256, offset 700 becomes 512
    // and 188 bytes go out again.
    offset = (offset / granularity) * granularity;
  }
  const std::int64_t remaining = full - offset;
  std::string command;
  std::int64_t length;
  // With size 10000 and 12000 bytes left, 12000 - 2500 is below the size, so all 12000 go in one
  // final chunk. With 13000 left, 10500 is enough, so 10000 go now and the other 3000 finalize.
  if (size < remaining && remaining - kTailThatRidesWithTheLastChunk >= size) {
    command = "upload";
    length = size;
  } else {
    // An empty source, or one whose bytes have all arrived, leaves length 0 and sends a bare
    // finalize. The clamp keeps an offset beyond the end from giving a negative length.
    length = std::max<std::int64_t>(remaining, 0);
    command = length == 0 ? "finalize" : "upload, finalize";
  }

  Ref<QVTx_PLWSessionFetcher> chunk = uploadFetcherWithProperties(std::move(properties), false);
  if (!chunk) {
    invokeFinalCallbackWithData(std::nullopt, chunkError("chunkData is nil"), true);
    return;
  }
  attachProgressBlock(chunk);
  chunk->updateRequestValue(command, kCommandHeader);
  // chunkFetcherFinished reads this header back to learn how far to advance, so it must match the
  // body exactly.
  chunk->updateRequestValue(std::to_string(length), "Content-Length");
  chunk->updateRequestValue(std::to_string(offset), kOffsetHeader);
  const std::string label = comment().value_or("upload");
  // Labels the chunk with its inclusive byte range: 1000 bytes from offset 2000 give "2000-2999".
  // The clamp keeps an empty chunk at offset 0 from showing -1.
  chunk->setComment(platform::stringWithFormat("%s (%lld-%lld)", label.c_str(), static_cast<long long>(offset),
                                               static_cast<long long>(std::max<std::int64_t>(offset + length - 1, 0))));

  if (offset == 0 && length >= full && source == Source::FileURL) {
    // The caller's own file becomes the body without a copy. destroyChunkFetcher compares the body
    // URL with the upload file so that it does not delete it.
    chunk->setBodyFileURL(uploadFileURL());
    beginChunkFetcher(chunk, offset);
    return;
  }
  setSubdataGenerating(true);
  Ref<QVTx_PLWSessionUploadFetcher> self(this);
  generateChunkSubdataWithOffset(
      offset, length, [self, chunk, offset, source](std::optional<Bytes> data, std::optional<Error> error) {
        // The bytes may arrive on a provider's thread or on the global queue. Moving to the main
        // queue gives the rest of the chunk's start a single place to run.
        platform::DispatchQueue::main()->async([self, chunk, offset, source, data, error] {
          // Production ends once its outcome is in place (the chunk fetcher in
          // flight, or the final callback queued): a completion wait must never
          // see neither.
          struct EndGenerating {
            QVTx_PLWSessionUploadFetcher* upload;
            ~EndGenerating() { upload->setSubdataGenerating(false); }
          } endGenerating{self.get()};
          if (!data) {
            self->invokeFinalCallbackWithData(std::nullopt, error ? *error : chunkError("chunkData is nil"), true);
            return;
          }
          // A partial chunk of a file gets its own temporary file, so that it too has a file body.
          // If writing that file fails, the chunk is sent from memory.
          Ref<platform::URL> file = source == Source::FileURL ? writeTemporaryChunk(*data) : nullptr;
          if (file) {
            chunk->setBodyFileURL(file);
          } else {
            chunk->setBodyData(*data);
          }
          self->beginChunkFetcher(chunk, offset);
        });
      });
}

// Delivers one range of whichever source is active. Range errors and in-memory data are answered
// before this returns, while files answer from another queue and a provider whenever it chooses,
// so response must cope with both.
void QVTx_PLWSessionUploadFetcher::generateChunkSubdataWithOffset(std::int64_t offset, std::int64_t length,
                                                                  DataProviderResponse response) {
  Source source;
  std::optional<Bytes> data;
  DataProvider provider;
  Ref<platform::URL> fileURL;
  Ref<transport::UploadFileHandle> handle;
  std::int64_t full;
  {
    // The sources are copied under the lock and used after it is released. A provider can then
    // call back into the upload, and a source replaced meanwhile does not affect this chunk.
    Lock lock(this->lock());
    source = sourceLocked();
    data = uploadData_;
    provider = uploadDataProvider_;
    fileURL = uploadFileURL_;
    handle = uploadFileHandle_;
    full = fullUploadLengthLocked();
  }
  auto rangeError = [&](const char* what, std::int64_t available) {
    return chunkError(platform::stringWithFormat("Range invalid for upload %s.  offset: %lld\tlength: %lld\t%sLength: %lld",
                                                 what, static_cast<long long>(offset), static_cast<long long>(length),
                                                 what, static_cast<long long>(available)));
  };
  // Every source is held to the upload's range.
  const bool inRange = offset >= 0 && length >= 0 && offset <= full && length <= full - offset;
  switch (source) {
    case Source::Provider: {
      // The range test compares length with full - offset rather than adding offset and length, so
      // large values cannot overflow the sum.
      if (!inRange) {
        response(std::nullopt, rangeError("data", full));
        return;
      }
      provider(offset, length, [response, length](std::optional<Bytes> answer, std::optional<Error> error) {
        // The command, offset and Content-Length of the chunk are already fixed for this length,
        // so an answer of another size is refused. A missing answer passes through with the
        // provider's error.
        if (answer && static_cast<std::int64_t>(answer->size()) != length) {
          response(std::nullopt, chunkError(platform::stringWithFormat(
                                     "Provided data has the wrong length: %lld for %lld",
                                     static_cast<long long>(answer->size()), static_cast<long long>(length))));
          return;
        }
        response(std::move(answer), std::move(error));
      });
      return;
    }
    case Source::Data: {
      const std::int64_t size = static_cast<std::int64_t>(data->size());
      // Asking for the whole range hands over the data itself without slicing it.
      if (offset == 0 && length == size) {
        response(data, std::nullopt);
      } else if (offset < 0 || length < 0 || offset > size || length > size - offset) {
        response(std::nullopt, rangeError("data", size));
      } else {
        response(data->slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)), std::nullopt);
      }
      return;
    }
    case Source::FileURL:
    case Source::FileHandle: {
      if (!inRange) {
        response(std::nullopt, rangeError("file", full));
        return;
      }
      // File reads run on the global queue so that a slow disk does not block the caller. The
      // lambda's own copy of the handle reference keeps the file open until the read is done.
      platform::DispatchQueue::global()->async([source, fileURL, handle, offset, length, response] {
        Error error;
        std::optional<Bytes> bytes;
        if (source == Source::FileURL) {
          const std::string path = fileURL->path();
          Ref<transport::UploadFileHandle> file = transport::UploadFileHandle::fileHandleForReadingAtPath(path, &error);
          // The second place is tried only when the file is absent; a permission error, for
          // example, is reported as it is. If the second attempt also fails, error still describes
          // the original path.
          if (!file && error.code() == platform::kFileNoSuchFileError) {
            // A file that moved to the private temporary directory.
            auto directory = platform::FileManager::defaultManager()->temporaryDirectory();
            // Keeps the file name and changes the directory, so "/old/place/photo.jpg" is looked
            // for as "photo.jpg" in the temporary directory.
            const std::string other = directory ? *directory + "/" + lastPathComponent(path) : std::string();
            if (!other.empty() && other != path) {
              int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
              if (fd >= 0) file = transport::UploadFileHandle::fileHandleWithFileDescriptor(fd);
            }
          }
          if (file) bytes = file->readAt(offset, length, &error);
        } else {
          bytes = handle->readAt(offset, length, &error);
        }
        if (bytes) {
          response(std::move(bytes), std::nullopt);
        } else {
          response(std::nullopt, chunkError(error.description()));
        }
      });
      return;
    }
    case Source::None:
      response(std::nullopt, chunkError("chunkData is nil"));
      return;
  }
}

void QVTx_PLWSessionUploadFetcher::beginChunkFetcher(const Ref<QVTx_PLWSessionFetcher>& chunkFetcher,
                                                     std::int64_t offset) {
  bool background;
  Ref<platform::URL> fileURL;
  {
    Lock lock(this->lock());
    background = useBackgroundSessionOnChunkFetchers_;
    fileURL = uploadFileURL_;
  }
  if (fileURL && background) {
    // Made once the chunk's offset and body file are settled: a restored
    // upload goes on from where this chunk began, and its temporary file is
    // still deleted with it.
    platform::Dictionary metadata{{"_upChunk", true},
                                  {"_upFileURL", fileURL->absoluteString()},
                                  {"_upFileLen", fullUploadLength()},
                                  {"_upChSize", chunkSize()},
                                  {"_upOffset", offset}};
    // Location and MIME type are optional and are left out when unset; the reader treats a missing
    // key as no value.
    if (Ref<platform::URL> location = uploadLocationURL()) metadata["_upLocURL"] = location->absoluteString();
    if (auto type = uploadMIMEType()) metadata["_uploadMIME"] = *type;
    chunkFetcher->createSessionIdentifierWithMetadata(metadata);
  }
  {
    Lock lock(this->lock());
    // Offset, chunk and fetcher in flight are recorded together before the request starts, because
    // its progress and completion callbacks read them.
    currentOffset_.store(offset);
    chunkFetcher_ = chunkFetcher;
    setFetcherInFlightLocked(chunkFetcher);
    lastChunkRequest_ = chunkFetcher->request();
  }
  Ref<QVTx_PLWSessionUploadFetcher> self(this);
  Ref<QVTx_PLWSessionFetcher> chunk = chunkFetcher;
  // The callback holds the upload strongly, so an upload continues even if the caller drops its
  // last reference while a chunk is running.
  chunkFetcher->beginFetchWithCompletionHandler([self, chunk](std::optional<Bytes> data, std::optional<Error> error) {
    self->chunkFetcherFinished(chunk, std::move(data), std::move(error));
  });
}

void QVTx_PLWSessionUploadFetcher::destroyChunkFetcher() {
  Ref<QVTx_PLWSessionFetcher> chunk;
  Ref<platform::URL> uploadFile;
  {
    Lock lock(this->lock());
    // The chunk is taken out of the field under the lock, so a repeated or concurrent call finds
    // null and returns. Stopping it and deleting its file then happen without the lock.
    chunk = std::move(chunkFetcher_);
    chunkFetcher_ = nullptr;
    if (chunk && fetcherInFlight_ == chunk) setFetcherInFlightLocked(nullptr);
    uploadFile = uploadFileURL_;
  }
  if (!chunk) return;
  chunk->stopFetching();
  Ref<platform::URL> body = chunk->bodyFileURL();
  // Removes the temporary file written for a partial chunk. The caller's upload file, used
  // directly when it goes whole, must survive.
  if (body && !(uploadFile && body->isEqual(uploadFile.get()))) {
    platform::FileManager::defaultManager()->removeItemAtPath(body->path());
  }
  std::optional<platform::HTTPHeaderFields> headers = chunk->responseHeaders();
  {
    Lock lock(this->lock());
    // Saved so that responseHeaders() can still report the last chunk's headers once the chunk is
    // gone.
    recentChunkResponseHeaders_ = std::move(headers);
  }
  platform::Dictionary parentOnly;
  platform::Value parent = chunk->propertyForKey(kParentProperty);
  if (!parent.isNull()) parentOnly[kParentProperty] = parent;
  // The inherited properties are dropped but the parent entry stays, so parentUploadFetcher still
  // works on a finished chunk. Callers that pass the properties to the next request must therefore
  // read them before this method runs.
  chunk->setProperties(std::move(parentOnly));
  chunk->setRetryBlock(nullptr);
  chunk->setSendProgressBlock(nullptr);
}

Error QVTx_PLWSessionUploadFetcher::lastErrorOr501(const std::optional<Bytes>& body) {
  Lock lock(this->lock());
  // Prefers the last real failure of a chunk or query, which tells the caller more than the
  // generic 501.
  return lastChunkError_ ? *lastChunkError_ : status501(body);
}

// True while the upload may go on: a query that finds the server holding no
// more than at an earlier one counts against the cap.
bool QVTx_PLWSessionUploadFetcher::noteQueryProgress(std::int64_t received) {
  // With 5000 as the best size so far, three queries in a row answering 5000 or less count 1, 2,
  // 3, and the third returns false. An answer of 6000 becomes the new best and resets the count.
  Lock lock(this->lock());
  if (received > bestReceivedSize_) {
    bestReceivedSize_ = received;
    roundTripsWithoutProgress_ = 0;
    return true;
  }
  return ++roundTripsWithoutProgress_ < kMaxRoundTripsWithoutProgress;
}

void QVTx_PLWSessionUploadFetcher::chunkFetcherFinished(const Ref<QVTx_PLWSessionFetcher>& chunkFetcher,
                                                        std::optional<Bytes> data, std::optional<Error> error) {
  // Releasing the handlers below can drop the last outside reference, so the upload keeps itself
  // alive until this method returns.
  Ref<QVTx_PLWSessionUploadFetcher> keepAlive(this);
  {
    Lock lock(this->lock());
    if (fetcherInFlight_ == chunkFetcher) setFetcherInFlightLocked(nullptr);
    if (error) lastChunkError_ = error;
  }
  const UploadStatus status = statusFrom(chunkFetcher->responseHeaders());
  const bool stopped = status == UploadStatus::Final || status == UploadStatus::Cancelled;
  Ref<platform::URLRequest> request = chunkFetcher->request();
  const bool isQuery = commandOf(request) == std::optional<std::string>("query");
  const std::int64_t chunkLength =
      request ? parseInteger(request->valueForHTTPHeaderField("Content-Length")).value_or(0) : 0;
  // A chunk that sent no bytes cannot tell how far the upload is. If its answer does not end the
  // upload, the server is asked for its offset: a bare finalize answered with "active" leads to a
  // query.
  const bool knownSize = chunkLength >= 1;
  const bool needsQuery = !knownSize && !isQuery && !stopped;

  if (!error && !needsQuery) {
    if (!stopped) {
      // A 1000-byte chunk at 2000 moves on to 3000. A successful query also arrives here and
      // carries no bytes, so the upload continues from the offset already stored.
      const std::int64_t next = currentOffset() + chunkLength;
      currentOffset_.store(next);
      // Read before destroyChunkFetcher strips them, then passed to the next chunk.
      std::optional<platform::Dictionary> properties = chunkFetcher->properties();
      destroyChunkFetcher();
      uploadNextChunkWithOffset(next, std::move(properties));
      return;
    }
    if (status == UploadStatus::Final) {
      {
        Lock lock(this->lock());
        // Kept because the chunk is about to be destroyed; without it, statusCode() would report
        // the start request's status.
        recentChunkStatusCode_ = chunkFetcher->statusCode();
      }
      // The final response's body becomes the upload's own downloaded data, as though the upload
      // had been a single fetch.
      setDownloadedData(data);
      invokeFinalCallbackWithData(std::move(data), std::nullopt, true);
    } else {
      invokeFinalCallbackWithData(std::nullopt, status501(data), true);
    }
    destroyChunkFetcher();
    return;
  }

  bool query = needsQuery || shouldInitiateOffsetQuery();
  // If the server rejects a chunk with a 4xx but still reports the upload active, the two sides
  // may disagree about the offset, and a query can settle it. A 404 is excluded. A 503 leads to a
  // query only when the retry decision has set the flag.
  if (!query && knownSize && status == UploadStatus::Active && error &&
      error->domain() == QVTx_kPLWSessionFetcherStatusDomain && error->code() >= 400 && error->code() <= 499 &&
      error->code() != 404) {
    query = true;
  }
  if (query && !isQuery) {
    // One retry decision pays for one query; a flag left set would make a later failure query
    // without being asked.
    shouldInitiateOffsetQuery_.store(false);
    std::optional<platform::Dictionary> properties = chunkFetcher->properties();
    destroyChunkFetcher();
    sendQueryForUploadOffsetWithFetcherProperties(std::move(properties));
    return;
  }
  // Reached by failures that no query can follow, including a failed query. The location is kept.
  invokeFinalCallbackWithData(std::move(data), std::move(error), false);
  destroyChunkFetcher();
}

void QVTx_PLWSessionUploadFetcher::sendQueryForUploadOffsetWithFetcherProperties(
    std::optional<platform::Dictionary> properties) {
  Ref<QVTx_PLWSessionFetcher> query = uploadFetcherWithProperties(std::move(properties), true);
  if (!query) {
    // No request could be built for the location, so the last known failure is reported, or a 501
    // if there was none.
    invokeFinalCallbackWithData(std::nullopt, lastErrorOr501(std::nullopt), false);
    return;
  }
  query->setBodyData(Bytes());
  query->setComment(platform::stringWithFormat("%s (query offset)", comment().value_or("upload").c_str()));
  {
    Lock lock(this->lock());
    // Only the fetcher in flight is set, not chunkFetcher_. Asking for the offset therefore leaves
    // the saved chunk headers and the chunk lookup alone.
    setFetcherInFlightLocked(query);
  }
  Ref<QVTx_PLWSessionUploadFetcher> self(this);
  query->beginFetchWithCompletionHandler([self, query](std::optional<Bytes> data, std::optional<Error> error) {
    self->queryFetcherFinished(query, std::move(data), std::move(error));
  });
}

void QVTx_PLWSessionUploadFetcher::queryFetcherFinished(const Ref<QVTx_PLWSessionFetcher>& queryFetcher,
                                                        std::optional<Bytes> data, std::optional<Error> error) {
  {
    Lock lock(this->lock());
    if (fetcherInFlight_ == queryFetcher) setFetcherInFlightLocked(nullptr);
  }
  if (error) {
    // The shared finish handles the failure. It recognises the query command and reports the error
    // rather than sending another query.
    chunkFetcherFinished(queryFetcher, std::move(data), std::move(error));
    return;
  }
  std::optional<platform::HTTPHeaderFields> headers = queryFetcher->responseHeaders();
  const UploadStatus status = statusFrom(headers);
  std::optional<std::string> sizeText = headers ? headers->value(kSizeReceivedHeader) : std::nullopt;
  // A cancelled upload cannot continue, and an active one that does not tell its size gives no
  // place to continue from.
  if (status == UploadStatus::Cancelled || (status == UploadStatus::Active && !sizeText)) {
    invokeFinalCallbackWithData(std::nullopt, status501(data), true);
    return;
  }
  const std::int64_t full = fullUploadLength();
  std::optional<std::int64_t> received = parseInteger(sizeText);
  // For a 1000-byte upload, "1200", "-1" and "abc" are all refused; "1000" is accepted and leads
  // to the finalize.
  if (sizeText && (!received || *received < 0 || *received > full)) {
    // A size the upload cannot go on from is the server's fault.
    invokeFinalCallbackWithData(std::nullopt, status501(data), false);
    return;
  }
  // An unknown status that comes with a valid size is treated like an active one.
  if (status != UploadStatus::Final && received) {
    if (!noteQueryProgress(*received)) {
      invokeFinalCallbackWithData(std::nullopt, lastErrorOr501(data), false);
      return;
    }
    // Every byte arrived but the upload is open: a zero-byte finalize from
    // the received size ends it.
    currentOffset_.store(*received);
    if (*received < full) {
      // The granularity may differ from the one in the start response, so it is refreshed before
      // the next chunk is rounded to it.
      uploadGranularity_.store(granularityFrom(headers));
      uploadNextChunkWithOffset(*received, queryFetcher->properties());
      return;
    }
  }
  // Handles a final status, a complete but open upload, and an unknown status without a size.
  // Unless the status is final, the next chunk starts at the stored offset; with all bytes
  // received, that is a zero-length finalize.
  chunkFetcherFinished(queryFetcher, std::move(data), std::nullopt);
}

void QVTx_PLWSessionUploadFetcher::sendCancelUploadWithFetcherProperties(std::optional<platform::Dictionary> properties) {
  // Passing true gives a fetcher without an upload task whose failure does not request an offset
  // query. If no request can be built, stopping goes on without telling the server.
  Ref<QVTx_PLWSessionFetcher> cancel = uploadFetcherWithProperties(std::move(properties), true);
  if (!cancel) return;
  cancel->updateRequestValue(std::string("cancel"), kCommandHeader);
  cancel->setBodyData(Bytes());
  cancel->setComment(platform::stringWithFormat("%s (cancel)", comment().value_or("upload").c_str()));
  {
    Lock lock(this->lock());
    setFetcherInFlightLocked(cancel);
  }
  Ref<QVTx_PLWSessionUploadFetcher> self(this);
  cancel->beginFetchWithCompletionHandler([self, cancel](std::optional<Bytes>, std::optional<Error>) {
    Lock lock(self->lock());
    // The server's answer is ignored. The comparison avoids clearing another fetcher that was put
    // in flight while the cancel was running.
    if (self->fetcherInFlight_ == cancel) self->setFetcherInFlightLocked(nullptr);
  });
}

void QVTx_PLWSessionUploadFetcher::invokeFinalCallbackWithData(std::optional<Bytes> data, std::optional<Error> error,
                                                               bool shouldInvalidateLocation) {
  std::vector<std::function<void()>> graveyard;
  {
    Lock lock(this->lock());
    if (shouldInvalidateLocation) uploadLocationURL_ = nullptr;
    // Runs at most once per fetch: the handler and queue are cleared below, so a later call finds
    // nothing to invoke. Copies go into the queued block, which lets the fields be released at
    // once.
    if (delegateCallbackQueue_ && delegateCompletionHandler_) {
      CompletionHandler handler = delegateCompletionHandler_;
      invokeOnCallbackQueue(delegateCallbackQueue_, false, [handler, data, error] { handler(data, error); });
    }
    // As in stopFetchReleasingCallbacks, the vector outlives the lock, so captured objects are
    // destroyed without it being held.
    graveyard.push_back([q = std::move(delegateCallbackQueue_), h = std::move(delegateCompletionHandler_),
                         p = std::move(uploadDataProvider_)] {});
    delegateCallbackQueue_ = nullptr;
    delegateCompletionHandler_ = nullptr;
    uploadDataProvider_ = nullptr;
  }
  releaseCallbacks();
}

// ---- Background restore ----

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(
    const platform::Dictionary& metadata) {
  auto get = [&](const char* key) -> const platform::Value* {
    auto found = metadata.find(key);
    return found == metadata.end() ? nullptr : &found->second;
  };
  const platform::Value* lengthValue = get("_upFileLen");
  const platform::Value* fileValue = get("_upFileURL");
  // Length and file are required, since without them the remaining bytes cannot be read. The other
  // keys have fallbacks: no location makes a fresh upload, no chunk size takes the standard one,
  // and no offset means 0.
  if (!lengthValue || !fileValue || !fileValue->string()) return nullptr;
  const std::int64_t fileLength = lengthValue->integerValue().value_or(-1);
  Ref<platform::URL> fileURL = platform::URL::URLWithString(*fileValue->string());
  if (!fileURL || fileLength < 0) return nullptr;
  Ref<platform::URL> location;
  if (const platform::Value* v = get("_upLocURL"); v && v->string()) location = platform::URL::URLWithString(*v->string());
  std::optional<std::string> type;
  if (const platform::Value* v = get("_uploadMIME"); v && v->string()) type = *v->string();
  std::int64_t chunk = 0;
  if (const platform::Value* v = get("_upChSize")) chunk = v->integerValue().value_or(0);
  if (chunk < 1) chunk = QVTx_kPLWSessionUploadFetcherStandardChunkSize;
  std::int64_t offset = 0;
  if (const platform::Value* v = get("_upOffset")) offset = v->integerValue().value_or(0);
  if (offset > fileLength) return nullptr;

  Ref<QVTx_PLWSessionUploadFetcher> upload = uploadFetcherWithLocation(location, type, chunk, nullptr);
  if (!upload) return nullptr;
  // Set after uploadFetcherWithLocation, which resets the length, and before the file URL, so the
  // recorded length is in force when the headers are rebuilt instead of the file's present size.
  upload->setUploadFileLength(fileLength);
  upload->setUploadFileURL(fileURL);
  upload->setSessionUserInfo(metadata);
  upload->setUseBackgroundSession(true);
  // This is where the restored chunk began. When that chunk finishes, chunkFetcherFinished adds
  // its Content-Length to find the next offset.
  upload->setCurrentOffset(offset);
  upload->setAllowedInsecureSchemes(std::nullopt);
  return upload;
}

Ref<QVTx_PLWSessionUploadFetcher> QVTx_PLWSessionUploadFetcher::uploadFetcherForSessionIdentifier(
    const std::string& identifier) {
  TrackedUploads& tracked = trackedUploads();
  std::vector<Ref<QVTx_PLWSessionUploadFetcher>> live;
  {
    platform::MutexLock guard(tracked.mutex);
    for (const auto& weak : tracked.entries) {
      // Taking strong references under the mutex keeps the uploads alive for the search below,
      // which needs each upload's own lock and so runs after the mutex is released.
      if (auto upload = weak.lock()) live.push_back(upload);
    }
  }
  for (const auto& upload : live) {
    Ref<QVTx_PLWSessionFetcher> chunk = upload->chunkFetcher();
    // An upload between chunks has no chunk fetcher and cannot match, even if an earlier chunk
    // used this identifier.
    if (chunk && chunk->sessionIdentifier() == identifier) return upload;
  }
  return nullptr;
}

std::vector<Ref<QVTx_PLWSessionUploadFetcher>> QVTx_PLWSessionUploadFetcher::uploadFetchersForBackgroundSessions() {
  std::vector<Ref<QVTx_PLWSessionUploadFetcher>> result;
  std::vector<std::string> attached;
  {
    TrackedUploads& tracked = trackedUploads();
    platform::MutexLock guard(tracked.mutex);
    auto& entries = tracked.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& weak) { return weak.expired(); }),
                  entries.end());
    for (const auto& weak : entries) {
      if (auto upload = weak.lock()) result.push_back(upload);
    }
  }
  // Keeps the uploads whose current chunk has a session identifier and notes those identifiers, so
  // that the second pass does not attach another upload to the same session.
  std::vector<Ref<QVTx_PLWSessionUploadFetcher>> live;
  for (auto& upload : result) {
    Ref<QVTx_PLWSessionFetcher> chunk = upload->chunkFetcher();
    if (!chunk) continue;
    if (auto identifier = chunk->sessionIdentifier()) {
      attached.push_back(*identifier);
      live.push_back(upload);
    }
  }
  result = std::move(live);

  for (const auto& fetcher : QVTx_PLWSessionFetcher::fetchersForBackgroundSessions()) {
    std::optional<std::string> identifier = fetcher->sessionIdentifier();
    if (!identifier || std::find(attached.begin(), attached.end(), *identifier) != attached.end()) continue;
    std::optional<platform::Dictionary> metadata = fetcher->sessionIdentifierMetadata();
    if (!metadata) continue;
    auto mark = metadata->find("_upChunk");
    // Sessions without the mark belong to ordinary background fetchers and are left alone.
    if (mark == metadata->end() || !mark->second.boolValue().value_or(false)) continue;
    Ref<QVTx_PLWSessionUploadFetcher> upload = uploadFetcherForSessionIdentifierMetadata(*metadata);
    if (!upload) {
      // The metadata cannot produce an upload, so nobody could take this chunk's result or send
      // the next one; the session is stopped.
      fetcher->stopFetching();
      continue;
    }
    result.push_back(upload);
    {
      Lock lock(upload->lock());
      // The transfer already exists, so it is adopted directly instead of through
      // beginChunkFetcher, which would create a new session and start it again.
      upload->chunkFetcher_ = fetcher;
      upload->setFetcherInFlightLocked(fetcher);
    }
    upload->attachProgressBlock(fetcher);
    Ref<QVTx_PLWSessionFetcher> chunk = fetcher;
    // Joins the restored chunk to the normal flow: its completion advances the offset and sends
    // the next chunk, or ends the upload. The captured reference keeps the upload alive even if
    // the caller ignores the returned list.
    fetcher->setCompletionHandler([upload, chunk](std::optional<Bytes> data, std::optional<Error> error) {
      upload->chunkFetcherFinished(chunk, std::move(data), std::move(error));
    });
  }
  return result;
}
