/*
 * Implements byte streams that are opened, read to their end and closed, over memory or a file.
 * The base class keeps the status, error, properties and delegate, while the two concrete streams
 * supply the bytes and move the status on as they are read. Both answer -1 to a read before
 * open(). Status changes come before the matching event, so a delegate that queries the stream
 * sees the new state.
 */
#include "platform/input_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(InputStream, Object, "NSInputStream")
PLATFORM_DEFINE_CLASS_NAMED(MemoryInputStream, InputStream, "NSInputStreamData")
PLATFORM_DEFINE_CLASS_NAMED(FileInputStream, InputStream, "NSInputStreamFile")

Ref<InputStream> InputStream::inputStreamWithData(Bytes data) { return Ref<InputStream>(new MemoryInputStream(std::move(data))); }

Ref<InputStream> InputStream::inputStreamWithFileAtPath(const std::string& path) {
  if (path.empty()) return nullptr;
  return Ref<InputStream>(new FileInputStream(path));
}

void InputStream::open() {
  // Only the first open has an effect; a later one, even after close(), neither reopens the stream
  // nor notifies.
  if (streamStatus() == StreamStatus::NotOpen) {
    setStatus(StreamStatus::Open);
    notify(StreamEventOpenCompleted);
  }
}

void InputStream::close() {
  // An error outlasts close(), so a caller can close first and still find out what went wrong.
  if (streamStatus() != StreamStatus::Error) setStatus(StreamStatus::Closed);
}

ssize_t InputStream::read(std::uint8_t*, std::size_t) { return -1; }

bool InputStream::getBuffer(const std::uint8_t**, std::size_t*) { return false; }

bool InputStream::hasBytesAvailable() const {
  StreamStatus s = streamStatus();
  return s == StreamStatus::Open || s == StreamStatus::Reading;
}

StreamStatus InputStream::streamStatus() const { return status_.load(); }

std::optional<Error> InputStream::streamError() const {
  platform::MutexLock lock(mutex_);
  return error_;
}

Value InputStream::propertyForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? Value() : it->second;
}

bool InputStream::setProperty(const Value& value, const std::string& key) {
  platform::MutexLock lock(mutex_);
  // Setting null removes the key, so a reader cannot tell a null value from an absent one.
  if (value.isNull()) {
    properties_.erase(key);
  } else {
    properties_[key] = value;
  }
  return true;
}

// The error is stored before the status changes, so a thread that sees Error also finds
// streamError() filled. The lock is released before notify because a delegate may call
// streamError(), which takes the same mutex.
void InputStream::failWithError(Error error) {
  {
    platform::MutexLock lock(mutex_);
    error_ = std::move(error);
  }
  setStatus(StreamStatus::Error);
  notify(StreamEventErrorOccurred);
}

void InputStream::notify(StreamEvent event) {
  if (delegate_) delegate_->streamHandleEvent(this, event);
}

void MemoryInputStream::open() {
  if (streamStatus() != StreamStatus::NotOpen) return;
  // Empty data goes straight to AtEnd, so the first read answers 0 and not -1.
  setStatus(data_.empty() ? StreamStatus::AtEnd : StreamStatus::Open);
  notify(StreamEventOpenCompleted);
}

ssize_t MemoryInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  StreamStatus s = streamStatus();
  if (s == StreamStatus::AtEnd) return 0;
  if (s != StreamStatus::Open) return -1;
  std::size_t offset = offset_.load();
  // The offset never passes the size, so the subtraction cannot wrap. Six bytes read four at a
  // time give 4, then 2.
  std::size_t n = std::min(maxLength, data_.size() - offset);
  if (n > 0) std::memcpy(buffer, data_.data() + offset, n);
  offset_.store(offset + n);
  // The platform's memory stream reports its end as soon as the last byte
  // has been read, not only on the following read.
  if (offset + n == data_.size()) {
    setStatus(StreamStatus::AtEnd);
    notify(StreamEventEndEncountered);
  }
  return static_cast<ssize_t>(n);
}

bool MemoryInputStream::getBuffer(const std::uint8_t** buffer, std::size_t* length) {
  // Lends a pointer into the stream's own bytes without advancing the offset, so a later read
  // returns the same bytes again.
  if (streamStatus() != StreamStatus::Open) return false;
  *buffer = data_.data() + offset_.load();
  *length = data_.size() - offset_.load();
  return true;
}

bool MemoryInputStream::hasBytesAvailable() const {
  return streamStatus() == StreamStatus::Open && offset_.load() < data_.size();
}

FileInputStream::~FileInputStream() {
  // Covers a stream dropped without close(), which sets fd_ to -1 so that the descriptor is not
  // closed twice.
  if (fd_ >= 0) ::close(fd_);
}

void FileInputStream::open() {
  if (streamStatus() != StreamStatus::NotOpen) return;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    failWithError(Error(kPOSIXErrorDomain, errno));
    return;
  }
  setStatus(StreamStatus::Open);
  notify(StreamEventOpenCompleted);
}

void FileInputStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  InputStream::close();
}

ssize_t FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  StreamStatus s = streamStatus();
  if (s == StreamStatus::AtEnd) return 0;
  if (s != StreamStatus::Open || fd_ < 0) return -1;
  ssize_t n;
  // EINTR means a signal arrived before any byte was read, so the call is simply repeated.
  do {
    n = ::read(fd_, buffer, maxLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failWithError(Error(kPOSIXErrorDomain, errno));
    return -1;
  }
  // A zero count for a zero-length request says nothing about the end. Unlike the memory stream, a
  // file shows its end only on the read after its last byte.
  if (n == 0 && maxLength > 0) {
    setStatus(StreamStatus::AtEnd);
    notify(StreamEventEndEncountered);
  }
  return n;
}

bool FileInputStream::hasBytesAvailable() const { return streamStatus() == StreamStatus::Open; }

}  // namespace platform
