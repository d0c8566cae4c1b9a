#pragma once

// QVTx_PLWSessionUploadFetcher: uploads a large body with the resumable
// upload protocol ("X-Zunq-Upload-*" headers).
//
//   auto upload = QVTx_PLWSessionUploadFetcher::uploadFetcherWithRequest(
//       startRequest, "video/mp4", QVTx_kPLWSessionUploadFetcherStandardChunkSize, nullptr);
//   upload->setUploadFileURL(platform::URL::fileURLWithPath("/path/to/file"));
//   upload->beginFetchWithCompletionHandler([](auto data, auto error) { ... });
//
// The fetcher's own request is the start request (a POST with command
// "start"); the server answers an upload URL. The data then goes up in
// chunks, each a PUT made by a chunk fetcher of its own (at most 10 MiB,
// unless a file is sent whole), with the command "upload" and, on the last
// chunk, "upload, finalize". After a failure the upload asks the server how
// many bytes it holds ("query") and goes on from there. The completion gets
// the last chunk's body, or an error; a stop sends "cancel" and calls no
// completion.
//
// Sources, tried in this order: data in memory, a provider block, a file
// URL, a file handle. Files are read a chunk at a time (never whole into
// memory); a chunk of a file goes out from a temporary file in the private
// temporary directory, deleted with its chunk fetcher.
//
// Chunk fetchers of a file upload run in background sessions (unless
// setUseBackgroundSession(false)); transport::restoreBackgroundSessions()
// re-attaches them to new upload fetchers at start-up.
//
// Threading: every method may be called from any thread. The completion and
// progress run on the callback queue the upload had when it began.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "transport/session_fetcher.h"

inline constexpr std::int64_t QVTx_kPLWSessionUploadFetcherStandardChunkSize = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t QVTx_kPLWSessionUploadFetcherMaximumDemandBufferSize = 10485760;
inline constexpr const char* QVTx_kPLWSessionFetcherUploadLocationObtainedNotification =
    "kPLWSessionFetcherUploadLocationObtainedNotification";

namespace transport {

// An open file the upload reads from by offset (pread), so reads of one
// handle never disturb each other. Owns its descriptor.
class UploadFileHandle : public platform::Object {
  PLATFORM_OBJECT(UploadFileHandle, platform::Object)

 public:
  // nullptr (and the error) when the file cannot be opened for reading.
  static platform::Ref<UploadFileHandle> fileHandleForReadingAtPath(const std::string& path,
                                                                     platform::Error* error = nullptr);
  // Takes over the descriptor.
  static platform::Ref<UploadFileHandle> fileHandleWithFileDescriptor(int fd);
  ~UploadFileHandle() override;

  int fileDescriptor() const { return fd_; }
  // The file's size; -1 when it cannot be read.
  std::int64_t endOffset() const;
  // Exactly `length` bytes from `offset`, or nullopt (and the error) when the
  // file ends sooner or cannot be read.
  std::optional<platform::Bytes> readAt(std::int64_t offset, std::int64_t length, platform::Error* error = nullptr) const;

 private:
  explicit UploadFileHandle(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace transport

class QVTx_PLWSessionUploadFetcher : public QVTx_PLWSessionFetcher {
  PLATFORM_OBJECT(QVTx_PLWSessionUploadFetcher, QVTx_PLWSessionFetcher)

 public:
  using Fetcher = QVTx_PLWSessionFetcher;
  using DataProviderResponse = std::function<void(std::optional<Bytes> data, std::optional<Error> error)>;
  using DataProvider = std::function<void(std::int64_t offset, std::int64_t length, DataProviderResponse response)>;

  // ---- Making ----

  static Ref<QVTx_PLWSessionUploadFetcher> uploadFetcherWithRequest(
      const Ref<platform::URLRequest>& request, std::optional<std::string> uploadMIMEType, std::int64_t chunkSize,
      const Ref<PLWSessionFetcherServiceProtocol>& fetcherService);
  // Goes on with an upload whose URL is known.
  static Ref<QVTx_PLWSessionUploadFetcher> uploadFetcherWithLocation(
      const Ref<platform::URL>& uploadLocationURL, std::optional<std::string> uploadMIMEType, std::int64_t chunkSize,
      const Ref<PLWSessionFetcherServiceProtocol>& fetcherService);
  static Ref<QVTx_PLWSessionUploadFetcher> uploadFetcherWithRequest(
      const Ref<platform::URLRequest>& request, const Ref<PLWSessionFetcherServiceProtocol>& fetcherService);
  void setLocationURL(const Ref<platform::URL>& location, std::optional<std::string> uploadMIMEType,
                      std::int64_t chunkSize);

  // ---- Sources ----

  std::optional<Bytes> uploadData() const;
  void setUploadData(std::optional<Bytes> data);
  Ref<transport::UploadFileHandle> uploadFileHandle() const;
  void setUploadFileHandle(Ref<transport::UploadFileHandle> handle);
  Ref<platform::URL> uploadFileURL() const;
  void setUploadFileURL(Ref<platform::URL> url);
  DataProvider uploadDataProvider() const;
  // The full length and the provider; a negative length is not supported.
  void setUploadDataLength(std::int64_t fullLength, DataProvider provider);
  void setUploadFileLength(std::int64_t length);
  // The data's length, the set file length, the handle's end or the file's
  // size (0 when it cannot be read).
  std::int64_t fullUploadLength() const;
  std::optional<std::string> uploadMIMEType() const;
  void setUploadMIMEType(std::optional<std::string> type);
  std::int64_t chunkSize() const;
  void setChunkSize(std::int64_t size);

  // ---- Control ----

  void beginFetchWithCompletionHandler(CompletionHandler handler) override;
  void pauseFetching();
  void resumeFetching();
  bool isPaused() const;
  void stopFetching() override;
  bool waitForCompletionWithTimeout(double seconds) override;
  // The fetcher in flight, else this one.
  Ref<Fetcher> activeFetcher() const;
  bool isFetching() const override;
  std::optional<platform::HTTPHeaderFields> responseHeaders() const override;
  int statusCode() const override;

  Ref<Fetcher> chunkFetcher() const;
  Ref<Fetcher> fetcherInFlight() const;
  Ref<platform::DispatchQueue> delegateCallbackQueue() const;
  bool isRestartedUpload() const;
  std::int64_t initialBodyLength() const;
  std::int64_t initialBodySent() const;
  Ref<platform::URL> uploadLocationURL() const;
  // For this class: whether the chunk fetchers use background sessions.
  bool useBackgroundSession() const override;
  void setUseBackgroundSession(bool value) override;
  std::int64_t currentOffset() const { return currentOffset_.load(); }
  void setCurrentOffset(std::int64_t offset) { currentOffset_.store(offset); }
  std::int64_t uploadGranularity() const { return uploadGranularity_.load(); }
  bool subdataGenerating() const { return subdataGenerating_.load(); }
  bool shouldInitiateOffsetQuery() const { return shouldInitiateOffsetQuery_.load(); }
  Ref<platform::URLRequest> lastChunkRequest() const;
  CompletionHandler delegateCompletionHandler() const;

  // ---- Base operations with this class's meaning ----

  // Stores the caller's handler (the start request has its own).
  void setCompletionHandler(CompletionHandler handler) override;
  bool canFetchWithBackgroundSession() const override { return false; }
  bool shouldReleaseCallbacksUponCompletion() const override { return false; }
  void didSendBodyData(const Ref<platform::URLSession>& session, const Ref<platform::URLSessionTask>& task,
                       std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) override;

  // ---- Background restore ----

  // The live uploads with background chunk fetchers, then an upload rebuilt
  // for each restored background chunk fetcher that has none.
  static std::vector<Ref<QVTx_PLWSessionUploadFetcher>> uploadFetchersForBackgroundSessions();
  static Ref<QVTx_PLWSessionUploadFetcher> uploadFetcherForSessionIdentifier(const std::string& identifier);
  // nullptr without "_upFileLen" and "_upFileURL", or with an offset past
  // the length.
  static Ref<QVTx_PLWSessionUploadFetcher> uploadFetcherForSessionIdentifierMetadata(
      const platform::Dictionary& metadata);

  // ---- Steps (called by the chunk fetchers) ----

  void uploadNextChunkWithOffset(std::int64_t offset, std::optional<platform::Dictionary> properties);
  // The chunk's bytes from the first source there is; errors have code -2.
  void generateChunkSubdataWithOffset(std::int64_t offset, std::int64_t length, DataProviderResponse response);
  void chunkFetcherFinished(const Ref<Fetcher>& chunkFetcher, std::optional<Bytes> data, std::optional<Error> error);
  void queryFetcherFinished(const Ref<Fetcher>& queryFetcher, std::optional<Bytes> data, std::optional<Error> error);
  void sendQueryForUploadOffsetWithFetcherProperties(std::optional<platform::Dictionary> properties);
  void sendCancelUploadWithFetcherProperties(std::optional<platform::Dictionary> properties);
  void invokeFinalCallbackWithData(std::optional<Bytes> data, std::optional<Error> error,
                                   bool shouldInvalidateLocation);

  ~QVTx_PLWSessionUploadFetcher() override;

 protected:
  QVTx_PLWSessionUploadFetcher(const Ref<platform::URLRequest>& request,
                               const Ref<platform::URLSessionConfiguration>& configuration);

 private:
  enum class Source { None, Data, Provider, FileURL, FileHandle };
  Source sourceLocked() const;
  std::int64_t fullUploadLengthLocked() const;
  void setupRequestHeaders();
  void startRequestFinished(std::optional<Bytes> data, std::optional<Error> error);
  void beginChunkFetches();
  Ref<Fetcher> uploadFetcherWithProperties(std::optional<platform::Dictionary> properties, bool isQueryFetch);
  Ref<platform::URLRequest> chunkRequest(const std::string& command) const;
  void beginChunkFetcher(const Ref<Fetcher>& chunkFetcher, std::int64_t offset);
  void attachProgressBlock(const Ref<Fetcher>& chunkFetcher);
  void destroyChunkFetcher();
  void reportChunkProgress(std::int64_t sent, std::int64_t totalSent, std::int64_t expected);
  bool noteQueryProgress(std::int64_t received);
  Error lastErrorOr501(const std::optional<Bytes>& body);
  void trackForBackgroundChunks(bool track);

  Ref<Fetcher> chunkFetcher_;
  CompletionHandler delegateCompletionHandler_;
  Ref<platform::DispatchQueue> delegateCallbackQueue_;
  std::int64_t initialBodyLength_ = 0;
  std::int64_t initialBodySent_ = 0;
  Ref<platform::URL> uploadLocationURL_;
  std::optional<Bytes> uploadData_;
  Ref<transport::UploadFileHandle> uploadFileHandle_;
  DataProvider uploadDataProvider_;
  Ref<platform::URL> uploadFileURL_;
  std::int64_t uploadFileLength_ = -1;
  std::optional<std::string> uploadMIMEType_;
  std::int64_t chunkSize_ = QVTx_kPLWSessionUploadFetcherStandardChunkSize;
  std::atomic<std::int64_t> uploadGranularity_{0};
  bool isPaused_ = false;
  bool isRestartedUpload_ = false;
  std::atomic<bool> shouldInitiateOffsetQuery_{false};
  bool useBackgroundSessionOnChunkFetchers_ = false;
  std::atomic<std::int64_t> currentOffset_{0};
  std::optional<platform::HTTPHeaderFields> recentChunkResponseHeaders_;
  std::int64_t recentChunkStatusCode_ = -1;
  // Changed only through these two, which wake completion waits.
  void setFetcherInFlightLocked(Ref<Fetcher> fetcher);
  void setSubdataGenerating(bool generating);
  Ref<Fetcher> fetcherInFlight_;
  std::atomic<bool> subdataGenerating_{false};
  Ref<platform::URLRequest> lastChunkRequest_;
  // Round trips that moved the server's offset no further, and the last
  // error met on the way: a server that never makes progress ends the upload.
  int roundTripsWithoutProgress_ = 0;
  std::int64_t bestReceivedSize_ = -1;
  std::optional<Error> lastChunkError_;
};
