/*
 * Writes and reads protocol buffer messages as frames: an int length, then that many bytes. A
 * negative length marks a compressed frame, whose byte count is the absolute value; the writer
 * here makes plain frames only. Reading checks the length against a process-wide limit before it
 * touches the payload, then hands compressed bytes to InflateWithLimit, which bounds the output as
 * well. A frame that is too long throws, while a failed inflation comes back as an error.
 */
#include "server/protobuffer_framing.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/diagnostics.h"
#include "base/zlib_data.h"
#include "platform/format.h"
#include "protobuf/runtime/generated_message.h"

namespace qvtcore::zoma {

namespace {

std::atomic<std::size_t> gMaxFrameLength{FrameLimits().maxFrameLength};
std::atomic<std::size_t> gMaxInflatedLength{FrameLimits().maxInflatedLength};

platform::Error zlibError(std::int64_t code, const std::string& description) {
  platform::Dictionary info;
  info[platform::kLocalizedDescriptionKey] = platform::Value(description);
  return platform::Error(QVTx_PLWNSDataZlibErrorDomain, code, std::move(info));
}

}  // namespace

FrameLimits FrameLimits::current() {
  return FrameLimits{gMaxFrameLength.load(std::memory_order_relaxed), gMaxInflatedLength.load(std::memory_order_relaxed)};
}

void FrameLimits::setCurrent(const FrameLimits& limits) {
  // The limits are stored one after the other, so a reader on another thread may briefly see one
  // new and one old value. Relaxed order is enough because no other data depends on them.
  gMaxFrameLength.store(limits.maxFrameLength, std::memory_order_relaxed);
  gMaxInflatedLength.store(limits.maxInflatedLength, std::memory_order_relaxed);
}

std::optional<platform::Bytes> InflateWithLimit(const void* bytes, std::size_t length, std::size_t maxOutput,
                                                platform::Error* error) {
  if (!bytes || length == 0) {
    platform::setError(error, zlibError(1025, "No compressed bytes"));
    return std::nullopt;
  }
  // Zeroed because zlib reads the allocator and input fields during initialisation; null
  // allocators select its own.
  z_stream stream{};
  // 15 is the largest window size, so streams made with a smaller window are read too.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) {  // 32: detect zlib or gzip by the header
    platform::setError(error, zlibError(1025, "inflateInit2 failed"));
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::size_t produced = 0;
  const std::uint8_t* next = static_cast<const std::uint8_t*>(bytes);
  std::size_t left = length;
  int result = Z_OK;
  while (true) {
    if (left > 0 && stream.avail_in == 0) {
      // zlib counts input in an unsigned int, which may be narrower than size_t, so long input
      // goes in by steps of at most 1 GiB.
      const std::size_t step = std::min<std::size_t>(left, 1u << 30);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(step);
      next += step;
      left -= step;
    }
    if (produced == out.size()) {
      // Grow with the output, never past one byte beyond the limit (which
      // is how the limit is seen).
      const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(out.size() * 2, 1024), maxOutput + 1);
      if (want <= out.size()) {
        inflateEnd(&stream);
        platform::setError(error, zlibError(kInflatedFrameTooLongErrorCode,
                                            platform::stringWithFormat("Inflated message exceeds %zu bytes", maxOutput)));
        return std::nullopt;
      }
      // With a limit of 3000 the buffer grows to 1024, 2048 and then 3001 bytes. Output of exactly
      // 3000 bytes fits, and byte 3001 trips the check after inflate.
      out.resize(want);
    }
    // Set anew in each round, because resizing may have moved the buffer.
    stream.next_out = out.data() + produced;
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    // Checked before the end of the stream is looked at, so output that ends just past the limit
    // is refused too.
    if (produced > maxOutput) {
      inflateEnd(&stream);
      platform::setError(error, zlibError(kInflatedFrameTooLongErrorCode,
                                          platform::stringWithFormat("Inflated message exceeds %zu bytes", maxOutput)));
      return std::nullopt;
    }
    if (result == Z_STREAM_END) break;
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) break;  // truncated stream
    // Z_BUF_ERROR only means that no progress was possible, so the loop goes round to supply more
    // room or input. Other codes, such as a request for a dictionary, end in the error below.
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
  const std::size_t remaining = stream.avail_in + left;
  const char* message = stream.msg;
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    platform::Dictionary info;
    info[QVTx_PLWNSDataZlibErrorKey] = platform::Value(static_cast<std::int64_t>(result));
    if (message) info[platform::kLocalizedDescriptionKey] = platform::Value(std::string(message));
    platform::setError(error, platform::Error(QVTx_PLWNSDataZlibErrorDomain, 1025, std::move(info)));
    return std::nullopt;
  }
  // A frame must hold exactly one stream. Bytes after its end, even a second gzip member, make the
  // whole frame fail.
  if (remaining > 0) {
    platform::Dictionary info;
    info[QVTx_PLWNSDataZlibRemainingBytesKey] = platform::Value(static_cast<std::int64_t>(remaining));
    platform::setError(error, platform::Error(QVTx_PLWNSDataZlibErrorDomain, 1026, std::move(info)));
    return std::nullopt;
  }
  out.resize(produced);
  return platform::Bytes(std::move(out));
}

void JavaDataOutputPBSupport::WriteProtocolBuffer(QVTx_PBGeneratedMessage* message) {
  // A null message is written like one without content: a length of 0 and nothing after it.
  const platform::Bytes bytes = message ? message->data() : platform::Bytes();
  output_->WriteInt(static_cast<int>(bytes.size()));
  if (!bytes.empty()) output_->WriteData(bytes);
}

std::uint64_t JavaDataInputPBSupport::ReadFrameLength(bool* compressed) {
  // Widened to 64 bits so that the negation below cannot overflow: -12 means 12 compressed bytes,
  // and -2147483648 gives 2147483648.
  const std::int64_t length = input_->ReadInt();
  *compressed = length < 0;
  const std::uint64_t size = static_cast<std::uint64_t>(length < 0 ? -length : length);
  const std::size_t limit = gMaxFrameLength.load(std::memory_order_relaxed);
  if (size > limit) {
    QVTCLog("Frame of %llu bytes is longer than the limit of %zu", static_cast<unsigned long long>(size), limit);
    // Thrown after the length has been read but before the payload, so the input does not stand at
    // the start of the next frame.
    throw FrameTooLongException();
  }
  return size;
}

std::optional<platform::Bytes> JavaDataInputPBSupport::DataForSubdata(platform::Error* error) {
  bool compressed = false;
  const std::uint64_t size = ReadFrameLength(&compressed);
  // A plain frame is bounded by the frame limit alone; the inflated limit applies to compressed
  // ones.
  if (!compressed) return input_->ReadDataOfLength(static_cast<std::size_t>(size));
  std::optional<platform::Bytes> inflated;
  input_->provider()->ReadBytesRaw(static_cast<std::size_t>(size), [&](const void* raw) {
    inflated = InflateWithLimit(raw, static_cast<std::size_t>(size), gMaxInflatedLength.load(std::memory_order_relaxed),
                                error);
  });
  return inflated;
}

platform::Ref<QVTx_PBGeneratedMessage> JavaDataInputPBSupport::ReadProtocolBufferOfClass(
    const QVTx_PBMessageClass* cls, QVTx_PBExtensionRegistry* registry, platform::Error* error) {
  platform::Error inflateError;
  std::optional<platform::Bytes> bytes = DataForSubdata(&inflateError);
  // Only failures reported as an error arrive here; a frame over the length limit has already left
  // this method as an exception.
  if (!bytes) {
    platform::setError(error, inflateError);
    return nullptr;
  }
  return QVTx_PBGeneratedMessage::parseFromData(cls, *bytes, registry, error);
}

void JavaDataInputPBSupport::SkipSubdata() {
  bool compressed = false;
  const std::uint64_t size = ReadFrameLength(&compressed);
  // Skips the stored size without inflating anything. The length limit still applies, so skipping
  // an oversized frame throws as well.
  if (size) input_->provider()->SkipBytes(static_cast<std::size_t>(size));
}

}  // namespace qvtcore::zoma
