#pragma once

// platform::InputStream: the pull-style byte source that request bodies are
// read from, and the base class other streams derive from.
//
// A stream is opened, read until read() answers 0 (the end) or a negative
// count (an error, then streamError() says which), and closed. Subclasses
// override open/read/close (and hasBytesAvailable where they know better);
// the base keeps the status and the error. Two concrete streams come with
// it: MemoryInputStream over Bytes and FileInputStream over a file.
//
//   auto stream = InputStream::inputStreamWithData(Bytes::fromString("abc"));
//   stream->open();
//   std::uint8_t buffer[512];
//   while (stream->read(buffer, sizeof buffer) > 0) { ... }
//   stream->close();
//
// Streams are not scheduled on run loops here: the URL session reads its body
// streams synchronously on its own thread, and a subclass that must wait for
// bytes simply blocks in read(). Properties and the delegate are kept so that
// a stream wrapping another can pass them through.
//
// Threading: one reader at a time; the status may be read from any thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"

namespace platform {

enum class StreamStatus : int {
  NotOpen = 0,
  Opening = 1,
  Open = 2,
  Reading = 3,
  Writing = 4,
  AtEnd = 5,
  Closed = 6,
  Error = 7,
};

enum StreamEvent : unsigned {
  StreamEventNone = 0,
  StreamEventOpenCompleted = 1u << 0,
  StreamEventHasBytesAvailable = 1u << 1,
  StreamEventHasSpaceAvailable = 1u << 2,
  StreamEventErrorOccurred = 1u << 3,
  StreamEventEndEncountered = 1u << 4,
};

class InputStream;

// What a stream's delegate implements.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamHandleEvent(InputStream* stream, StreamEvent event) = 0;
};

class InputStream : public Object {
  PLATFORM_OBJECT(InputStream, Object)

 public:
  static Ref<InputStream> inputStreamWithData(Bytes data);
  // nullptr when the path is empty; a missing file fails at open().
  static Ref<InputStream> inputStreamWithFileAtPath(const std::string& path);

  virtual void open();
  virtual void close();
  // Up to `maxLength` bytes into `buffer`: the count read, 0 at the end, or
  // -1 on an error (or when the stream is not open).
  virtual ssize_t read(std::uint8_t* buffer, std::size_t maxLength);
  // Direct access to buffered bytes; the base has none.
  virtual bool getBuffer(const std::uint8_t** buffer, std::size_t* length);
  virtual bool hasBytesAvailable() const;
  virtual StreamStatus streamStatus() const;
  virtual std::optional<Error> streamError() const;

  virtual Value propertyForKey(const std::string& key) const;
  virtual bool setProperty(const Value& value, const std::string& key);

  // Held weakly, as the platform holds stream delegates; a stream that has
  // no delegate is its own (and ignores its events).
  void setDelegate(StreamDelegate* delegate) { delegate_ = delegate; }
  StreamDelegate* delegate() const { return delegate_; }

 protected:
  InputStream() = default;
  void setStatus(StreamStatus status) { status_.store(status); }
  void failWithError(Error error);
  // Tells the delegate, when there is one.
  void notify(StreamEvent event);

 private:
  std::atomic<StreamStatus> status_{StreamStatus::NotOpen};
  mutable platform::Mutex mutex_;
  std::optional<Error> error_ PLATFORM_GUARDED_BY(mutex_);
  std::map<std::string, Value> properties_ PLATFORM_GUARDED_BY(mutex_);
  // Not owned; the delegate clears itself. Outside mutex_: the stream's user
  // sets it and the stream's events read it, with no lock.
  StreamDelegate* delegate_ = nullptr;
};

class MemoryInputStream : public InputStream {
  PLATFORM_OBJECT(MemoryInputStream, InputStream)

 public:
  explicit MemoryInputStream(Bytes data) : data_(std::move(data)) {}
  void open() override;
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool getBuffer(const std::uint8_t** buffer, std::size_t* length) override;
  bool hasBytesAvailable() const override;

 private:
  Bytes data_;
  std::atomic<std::size_t> offset_{0};
};

class FileInputStream : public InputStream {
  PLATFORM_OBJECT(FileInputStream, InputStream)

 public:
  explicit FileInputStream(std::string path) : path_(std::move(path)) {}
  ~FileInputStream() override;
  void open() override;
  void close() override;
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool hasBytesAvailable() const override;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace platform
