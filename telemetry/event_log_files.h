#pragma once

// The event-log uploader's files: the context a batch of events shares, the
// writer that appends events to one file, and the record of a file waiting
// for upload.
//
// Layout under the uploader's log directory:
//   logs/<H>/context   the archived QVTx_RZNLogRequestContext (mode 0600)
//   logs/<H>/<T>       an event file (mode 0600); T the creation time in
//                      milliseconds since 1970, or the next free number
//   <A>/<S>/<file>     the older layout, only read: A the account with
//                      percent escapes, S the decimal log source
// H is contextDigest's hexadecimal form. An event file is a sequence of
// records, each the varint length of a serialized QVTx_LogEvent followed by
// those bytes.
//
// A writer holds an exclusive flock on its file from the moment the file
// appears under its name until it is closed, so an uploader (of this
// process or another) never takes a file that is still being written.
//
//   auto writer = QVTx_RZNTrellowWriter::initWithPath(dir + "/1700000000000");
//   writer->writeLogEvent(event.get());   // false: the record is not in the file
//
// Threading: none of these objects is locked; the uploader uses them on its
// serial queue only. Contexts are immutable and may be shared.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/archiver.h"
#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "protobuf/schemas/clientanalytics.pb.h"

class QVTx_RZNLogRequestContext : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(QVTx_RZNLogRequestContext, platform::Object)

 public:
  // Copies the message.
  static platform::Ref<QVTx_RZNLogRequestContext> initWithAccount(const std::optional<std::string>& account,
                                                                  std::int32_t logSource,
                                                                  const std::optional<std::string>& pseudonymousID,
                                                                  const QVTx_ClientInfo* clientInfo);

  std::int32_t logSource() const { return logSource_; }
  const std::optional<std::string>& account() const { return account_; }
  const std::optional<std::string>& pseudonymousID() const { return pseudonymousID_; }
  const platform::Ref<QVTx_ClientInfo>& clientInfo() const { return clientInfo_; }

  // 16 bytes over the account, the log source (4 bytes, little-endian), the
  // pseudonymous id and the serialized client info. Each string or message
  // part is a marker byte (0: missing, 1: present) and, when present, its
  // length as 8 bytes little-endian and its bytes, so that a missing and an
  // empty part, or bytes moved from one part to the next, never give the
  // same input.
  platform::Bytes md5hash() const;
  // The 32 lower-case hexadecimal digits of md5hash (the directory name).
  std::string hashForFilePath() const;

  // Same class, equal values (the client info included).
  bool isEqual(const platform::Object* other) const override;
  // From the account, the log source and the pseudonymous id.
  std::size_t hash() const override;
  platform::Ref<QVTx_RZNLogRequestContext> copy() const;
  std::string description() const override;

  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::Ref<QVTx_RZNLogRequestContext> initWithCoder(platform::KeyedUnarchiver& coder);
  static bool supportsSecureCoding() { return true; }

 private:
  friend class QVTx_RZNTrellowLogger;  // hands over a client info it just made, without a copy
  QVTx_RZNLogRequestContext() = default;

  std::int32_t logSource_ = 0;
  std::optional<std::string> account_;
  std::optional<std::string> pseudonymousID_;
  platform::Ref<QVTx_ClientInfo> clientInfo_;
};

inline constexpr const char* kRZNContextAccountKey = "kAccountKey";
inline constexpr const char* kRZNContextLogSourceKey = "kLogSourceKey";
inline constexpr const char* kRZNContextPseudonymousIDKey = "kPseudonymousIDKey";
inline constexpr const char* kRZNContextClientInfoKey = "kClientInfoKey";

class QVTx_RZNTrellowWriter : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNTrellowWriter, platform::Object)

 public:
  // Creates the parent directories (errors ignored) and the file, which
  // must not exist yet. A writer whose file could not be made has fd -1
  // (openError() says why) and fails every write.
  static platform::Ref<QVTx_RZNTrellowWriter> initWithPath(const std::string& path);
  ~QVTx_RZNTrellowWriter() override;

  // Appends one record. False when the writer is closed or the write did
  // not complete; the file is then cut back to where the record began.
  bool writeLogEvent(const QVTx_LogEvent* event);
  // Appends an already serialized event as one record.
  bool writeSerializedLogEvent(const platform::Bytes& serialized);
  // Appends whole records (length prefixes included) with one write; on
  // failure the file is cut back to where they began.
  bool writeRecords(const void* data, std::size_t size);
  void close();

  int fd() const { return fd_; }
  std::uint64_t numBytes() const { return numBytes_; }
  const std::string& path() const { return path_; }
  // The errno of the failed creation, 0 when the file was made.
  int openError() const { return openError_; }

 private:
  QVTx_RZNTrellowWriter() = default;

  int fd_ = -1;
  std::uint64_t numBytes_ = 0;
  int openError_ = 0;
  std::string path_;
};

class QVTx_RZNTrellowRequest : public platform::Object {
  PLATFORM_OBJECT(QVTx_RZNTrellowRequest, platform::Object)

 public:
  static platform::Ref<QVTx_RZNTrellowRequest> initWithLogContext(const QVTx_RZNLogRequestContext* logContext,
                                                                  const std::string& path);
  // A context of the account and log source with no pseudonymous id and no
  // client info (files of the older layout).
  static platform::Ref<QVTx_RZNTrellowRequest> initWithLogSource(std::int32_t logSource, const std::string& account,
                                                                 const std::string& path);

  const platform::Ref<QVTx_RZNLogRequestContext>& logContext() const { return logContext_; }
  const std::string& path() const { return path_; }

 private:
  QVTx_RZNTrellowRequest() = default;

  platform::Ref<QVTx_RZNLogRequestContext> logContext_;
  std::string path_;
};

namespace telemetry {

// The varint of `value`'s low 32 bits (1 to 5 bytes) appended to `out`.
void appendRecordLength(std::string* out, std::uint64_t value);
// The length of the leading part of `data` that holds only whole records; a
// record cut off at the end (a writer that died mid-write) is left out.
std::size_t completeRecordsLength(const std::uint8_t* data, std::size_t size);

}  // namespace telemetry
