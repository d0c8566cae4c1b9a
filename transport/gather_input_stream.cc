/*
 * Serves a list of buffers as one continuous byte stream. A cursor made of a buffer index and an
 * offset moves forward through the list as reads copy bytes out, while an atomic count of the
 * bytes left decides when the stream ends. The stream must be opened before it is read, and there
 * is no way back to earlier bytes. A registration that runs at static initialization makes the
 * class usable by name.
 */
#include "transport/gather_input_stream.h"

#include <algorithm>
#include <cstring>

PLATFORM_DEFINE_CLASS(QVTx_PLWGatherInputStream, platform::InputStream)

namespace {

// What the class lookup by name finds: "streamWithArray:" takes one argument,
// an array whose elements are data values (anything else is skipped).
[[maybe_unused]] const bool kStreamWithArrayRegistered = [] {
  const_cast<platform::ClassInfo*>(QVTx_PLWGatherInputStream::staticClassInfo())
      ->addClassMethod("streamWithArray:", [](const std::vector<platform::Value>& arguments) -> platform::Value {
        std::vector<platform::Bytes> buffers;
        if (!arguments.empty() && arguments[0].array()) {
          for (const platform::Value& element : *arguments[0].array()) {
            if (const platform::Bytes* bytes = element.data()) buffers.push_back(*bytes);
          }
        }
        return platform::Value(QVTx_PLWGatherInputStream::streamWithArray(std::move(buffers)));
      });
  return true;
}();

}  // namespace

QVTx_PLWGatherInputStream::QVTx_PLWGatherInputStream(std::vector<platform::Bytes> dataArray)
    : dataArray_(std::move(dataArray)) {
  std::size_t total = 0;
  for (const platform::Bytes& bytes : dataArray_) total += bytes.size();
  remaining_.store(total);
}

platform::Ref<QVTx_PLWGatherInputStream> QVTx_PLWGatherInputStream::streamWithArray(
    std::vector<platform::Bytes> dataArray) {
  return platform::Ref<QVTx_PLWGatherInputStream>(new QVTx_PLWGatherInputStream(std::move(dataArray)));
}

void QVTx_PLWGatherInputStream::open() {
  if (streamStatus() != platform::StreamStatus::NotOpen) return;
  // A list with no bytes in it is at its end as soon as it opens, so read() returns 0 and does not
  // wait for data.
  setStatus(remaining_.load() == 0 ? platform::StreamStatus::AtEnd : platform::StreamStatus::Open);
  notify(platform::StreamEventOpenCompleted);
}

ssize_t QVTx_PLWGatherInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  const platform::StreamStatus status = streamStatus();
  if (status == platform::StreamStatus::AtEnd) return 0;
  if (status != platform::StreamStatus::Open) return -1;
  std::size_t copied = 0;
  // One read can span buffers. With "ab", "" and "cde", a read of 4 returns "abcd" and leaves the
  // cursor at index 2, offset 2.
  while (copied < maxLength && arrayIndex_ < dataArray_.size()) {
    const platform::Bytes& current = dataArray_[arrayIndex_];
    const std::size_t n = std::min(maxLength - copied, current.size() - dataOffset_);
    if (n > 0) std::memcpy(buffer + copied, current.data() + dataOffset_, n);
    copied += n;
    dataOffset_ += n;
    // An empty buffer also passes through here, with n of 0, so the loop moves past it.
    if (dataOffset_ == current.size()) {
      ++arrayIndex_;
      dataOffset_ = 0;
    }
  }
  remaining_.fetch_sub(copied);
  // The read that takes the last byte already ends the stream; the one after it returns 0.
  if (remaining_.load() == 0) {
    setStatus(platform::StreamStatus::AtEnd);
    notify(platform::StreamEventEndEncountered);
  }
  return static_cast<ssize_t>(copied);
}

bool QVTx_PLWGatherInputStream::hasBytesAvailable() const {
  return streamStatus() == platform::StreamStatus::Open && remaining_.load() > 0;
}
