/*
 * Builds the identity of a batch of log events and appends those events to a file as
 * length-prefixed records. A context's digest, written as hexadecimal, names the directory for its
 * files, while its archived form keeps the values themselves. The writer creates its file already
 * locked, and each append either lands whole or is cut back, so its byte count marks the end of
 * the last whole record. The record scanner applies the same length format when reading, and a
 * request pairs a finished path with its context.
 */
#include "telemetry/event_log_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/digest.h"
#include "platform/file_manager.h"

PLATFORM_DEFINE_CLASS(QVTx_RZNLogRequestContext, platform::Object)
PLATFORM_DEFINE_CODING(QVTx_RZNLogRequestContext, /*secure=*/true)
PLATFORM_DEFINE_CLASS(QVTx_RZNTrellowWriter, platform::Object)
PLATFORM_DEFINE_CLASS(QVTx_RZNTrellowRequest, platform::Object)

using platform::Bytes;
using platform::Ref;

namespace telemetry {

// Seven bits go out per byte, lowest first, with the high bit set on every byte but the last. 300
// becomes 0xAC 0x02: the low seven bits, 0x2C, with the high bit added, then 300 >> 7 = 2.
void appendRecordLength(std::string* out, std::uint64_t value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// `position` moves only past a record that fits completely. For the bytes 02 'a' 'b' 05 'c' the
// first record ends at 3; the second wants five bytes, one is left, and the result is 3. Each
// round consumes at least one prefix byte, so zero-length records can't stall the loop.
std::size_t completeRecordsLength(const std::uint8_t* data, std::size_t size) {
  std::size_t position = 0;
  while (position < size) {
    std::uint64_t length = 0;
    std::size_t p = position;
    bool ended = false;
    // At most five prefix bytes are read, as many as appendRecordLength writes. Running out of
    // data, or a fifth byte that still has its high bit set, leaves `ended` false and stops the
    // scan.
    for (int shift = 0; shift < 35 && p < size; shift += 7) {
      std::uint8_t byte = data[p++];
      length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) {
        ended = true;
        break;
      }
    }
    if (!ended) break;
    // The fifth byte can carry bits above the 32nd; they are dropped, as the length is a 32-bit
    // value.
    length &= 0xFFFFFFFFu;
    // Compared with the bytes remaining instead of adding to `p`, so a huge length can't wrap
    // around. `p` never exceeds `size` here.
    if (length > size - p) break;
    position = p + static_cast<std::size_t>(length);
  }
  return position;
}

}  // namespace telemetry

// ---------------------------------------------------------------------------
// Context

Ref<QVTx_RZNLogRequestContext> QVTx_RZNLogRequestContext::initWithAccount(
    const std::optional<std::string>& account, std::int32_t logSource,
    const std::optional<std::string>& pseudonymousID, const QVTx_ClientInfo* clientInfo) {
  Ref<QVTx_RZNLogRequestContext> context(new QVTx_RZNLogRequestContext);
  context->account_ = account;
  context->logSource_ = logSource;
  context->pseudonymousID_ = pseudonymousID;
  if (clientInfo) context->clientInfo_ = clientInfo->copy();
  return context;
}

namespace {

void digestPart(platform::Digest& digest, const void* bytes, std::size_t size, bool present) {
  std::uint8_t marker = present ? 1 : 0;
  digest.update(&marker, 1);
  if (!present) return;
  std::uint8_t length[8];
  // Written byte by byte with shifts, so the result doesn't depend on the machine's byte order.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  digest.update(length, sizeof length);
  digest.update(bytes, size);
}

void digestString(platform::Digest& digest, const std::optional<std::string>& text) {
  digestPart(digest, text ? text->data() : nullptr, text ? text->size() : 0, text.has_value());
}

std::size_t hashOf(const std::optional<std::string>& text) { return text ? std::hash<std::string>()(*text) : 0; }

}  // namespace

// The digest names directories on disk. Changing the order of the parts, a width or a marker would
// give an existing context a new directory name.
Bytes QVTx_RZNLogRequestContext::md5hash() const {
  platform::Digest digest(platform::DigestAlgorithm::MD5);
  digestString(digest, account_);
  std::uint8_t source[4];
  std::uint32_t s = static_cast<std::uint32_t>(logSource_);
  for (int i = 0; i < 4; ++i) source[i] = static_cast<std::uint8_t>(s >> (8 * i));
  digest.update(source, sizeof source);
  digestString(digest, pseudonymousID_);
  if (clientInfo_) {
    Bytes data = clientInfo_->data();
    digestPart(digest, data.data(), data.size(), true);
  } else {
    digestPart(digest, nullptr, 0, false);
  }
  return digest.finish();
}

// The zero padding matters: byte 0x0A must give "0a", or names would vary in length and different
// digests could share one.
std::string QVTx_RZNLogRequestContext::hashForFilePath() const {
  Bytes digest = md5hash();
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < digest.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", digest.data()[i]);
    text += digits;
  }
  return text;
}

bool QVTx_RZNLogRequestContext::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  // The class is compared before the cast, which is valid only for this very class.
  if (!other || other->classInfo() != staticClassInfo()) return false;
  auto* o = static_cast<const QVTx_RZNLogRequestContext*>(other);
  if (logSource_ != o->logSource_ || account_ != o->account_ || pseudonymousID_ != o->pseudonymousID_) return false;
  // With either client info missing, the contexts are equal only if both are.
  if (!clientInfo_ || !o->clientInfo_) return !clientInfo_ && !o->clientInfo_;
  return clientInfo_->isEqual(o->clientInfo_.get());
}

// Contexts that differ only in client info collide here, and isEqual tells them apart. Equal
// contexts still hash alike. std::hash values needn't match between runs, so names on disk come
// from md5hash instead.
std::size_t QVTx_RZNLogRequestContext::hash() const {
  std::uint64_t h = static_cast<std::uint64_t>(hashOf(account_));
  h = h * 31 + static_cast<std::uint64_t>(static_cast<std::int64_t>(logSource_));
  h = h * 31 + static_cast<std::uint64_t>(hashOf(pseudonymousID_));
  return static_cast<std::size_t>(h);
}

Ref<QVTx_RZNLogRequestContext> QVTx_RZNLogRequestContext::copy() const {
  return initWithAccount(account_, logSource_, pseudonymousID_, clientInfo_.get());
}

std::string QVTx_RZNLogRequestContext::description() const {
  auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
  return Object::description() + "\n  account: " + text(account_) + "\n  logSource: " + std::to_string(logSource_) +
         "\n  pseudonymousID: " + text(pseudonymousID_) +
         "\n  clientInfo: " + (clientInfo_ ? clientInfo_->description() : std::string("(null)"));
}

void QVTx_RZNLogRequestContext::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString(account_, kRZNContextAccountKey);
  coder.encodeInt32(logSource_, kRZNContextLogSourceKey);
  coder.encodeString(pseudonymousID_, kRZNContextPseudonymousIDKey);
  coder.encodeObject(clientInfo_.get(), kRZNContextClientInfoKey);
}

// Must read the same keys that encodeWithCoder writes.
Ref<QVTx_RZNLogRequestContext> QVTx_RZNLogRequestContext::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto account = coder.decodeStringForKey(kRZNContextAccountKey);
  auto pseudonymousID = coder.decodeStringForKey(kRZNContextPseudonymousIDKey);
  auto clientInfo = coder.decodeObjectOfClass<QVTx_ClientInfo>(kRZNContextClientInfoKey);
  std::int32_t logSource = coder.decodeInt32ForKey(kRZNContextLogSourceKey);
  return initWithAccount(account, logSource, pseudonymousID, clientInfo.get());
}

// ---------------------------------------------------------------------------
// Writer

namespace {
// Together with the process id this keeps hidden file names apart, both among writers of one
// process and between running processes.
std::atomic<std::uint64_t> gTemporaryCounter{0};

// "logs/a/17" gives "logs/a", "/x" gives "/" and a bare "x" gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}
}  // namespace

Ref<QVTx_RZNTrellowWriter> QVTx_RZNTrellowWriter::initWithPath(const std::string& path) {
  Ref<QVTx_RZNTrellowWriter> writer(new QVTx_RZNTrellowWriter);
  writer->path_ = path;
  std::string directory = parentOf(path);
  platform::FileManager::defaultManager()->createDirectoryAtPath(directory, true);
  // The file is made and locked under a hidden name first, then linked to
  // its own name (which fails when the name exists, as an exclusive create
  // would), so no uploader ever sees it unlocked while it is written.
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/.w%ld.%llu.tmp", static_cast<long>(getpid()),
                static_cast<unsigned long long>(gTemporaryCounter.fetch_add(1)));
  std::string temporary = directory + suffix;
  // The hidden file lives in the target's own directory because link() can't cross file systems.
  // O_CLOEXEC matters for the lock too: flock belongs to the open file, so a descriptor inherited
  // by an executed program would keep it held after close().
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    writer->openError_ = errno;
    return writer;
  }
  // Both names refer to the same file, so the lock taken under the hidden name already covers
  // `path` when link() makes it appear. LOCK_NB returns an error instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::link(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink and close may overwrite errno.
    writer->openError_ = errno;
    ::unlink(temporary.c_str());
    ::close(fd);
    return writer;
  }
  ::unlink(temporary.c_str());
  writer->fd_ = fd;
  return writer;
}

QVTx_RZNTrellowWriter::~QVTx_RZNTrellowWriter() { close(); }

// Checks for a closed writer here so that no event is serialized in vain; writeRecords checks
// again for its other callers.
bool QVTx_RZNTrellowWriter::writeLogEvent(const QVTx_LogEvent* event) {
  if (fd_ < 0 || !event) return false;
  return writeSerializedLogEvent(event->data());
}

bool QVTx_RZNTrellowWriter::writeSerializedLogEvent(const Bytes& serialized) {
  std::string record;
  // Five bytes is the longest length prefix.
  record.reserve(serialized.size() + 5);
  telemetry::appendRecordLength(&record, serialized.size());
  record.append(reinterpret_cast<const char*>(serialized.data()), serialized.size());
  return writeRecords(record.data(), record.size());
}

bool QVTx_RZNTrellowWriter::writeRecords(const void* data, std::size_t size) {
  if (fd_ < 0) return false;
  // One call: the records are either whole in the file or cut back out.
  ssize_t written;
  do {
    // Retried only when the interruption came before anything was written, so no bytes are
    // duplicated.
    written = ::write(fd_, data, size);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(size)) {
    // Advances only after a complete write, which makes it the offset to cut back to.
    numBytes_ += size;
    return true;
  }
  // With 100 good bytes and 25 of 40 new ones written, the file is cut to 100 and the offset moved
  // back from 125. Without the seek the next write would start at 125 and leave a gap of zero
  // bytes.
  if (written > 0) {
    // A torn record would make every later reader of the file stop there.
    while (::ftruncate(fd_, static_cast<off_t>(numBytes_)) != 0 && errno == EINTR) {
    }
    ::lseek(fd_, static_cast<off_t>(numBytes_), SEEK_SET);
  }
  return false;
}

void QVTx_RZNTrellowWriter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a repeated close, including the destructor's, do nothing, and makes later writes fail
    // instead of reaching an unrelated file that has received the same descriptor number.
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------
// Pending file

Ref<QVTx_RZNTrellowRequest> QVTx_RZNTrellowRequest::initWithLogContext(const QVTx_RZNLogRequestContext* logContext,
                                                                       const std::string& path) {
  Ref<QVTx_RZNTrellowRequest> request(new QVTx_RZNTrellowRequest);
  // The request keeps its own copy, so the caller's context needn't outlive this call; a null
  // context leaves the request without one.
  if (logContext) request->logContext_ = logContext->copy();
  request->path_ = path;
  return request;
}

Ref<QVTx_RZNTrellowRequest> QVTx_RZNTrellowRequest::initWithLogSource(std::int32_t logSource, const std::string& account,
                                                                      const std::string& path) {
  // An empty `account` still counts as present, so this context differs from one whose account is
  // missing.
  auto context = QVTx_RZNLogRequestContext::initWithAccount(account, logSource, std::nullopt, nullptr);
  return initWithLogContext(context.get(), path);
}
