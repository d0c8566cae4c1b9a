#pragma once

// Length-prefixed protocol-buffer frames, the form every message of the
// server protocol takes in both directions: a signed 32-bit big-endian length
// L, then abs(L) bytes; a negative L says the bytes are a zlib or gzip stream
// that inflates to the message.
//
//   qvtcore::zoma::JavaDataOutputPBSupport(&output).WriteProtocolBuffer(message.get());
//   qvtcore::zoma::JavaDataInputPBSupport reader(&input);
//   platform::Error error;
//   auto reply = reader.ReadProtocolBufferOfClass(QVTx_Foo::messageClass(), nullptr, &error);
//
// The writer never compresses. The readers take the length in 64-bit
// arithmetic, refuse a frame longer than the frame limit (the stream cannot
// be trusted past it: FrameTooLongException, a NotEnoughDataException), and
// stop inflating at the inflated limit (an error: the frame was consumed
// whole, so the stream stays usable). Both limits are process-wide settings.
// No reader allocates ahead of the bytes that are there.
//
// Threading: a support object is used by one thread at a time; the limits
// may be changed from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "server/data_stream.h"

class QVTx_PBGeneratedMessage;
class QVTx_PBMessageClass;
class QVTx_PBExtensionRegistry;

namespace qvtcore::zoma {

// The inflated limit's error: domain QVTx_PLWNSDataZlibErrorDomain, this
// code, the limit in the localized description.
inline constexpr std::int64_t kInflatedFrameTooLongErrorCode = 1027;

class FrameTooLongException : public utils::DataInputProvider::NotEnoughDataException {};

struct FrameLimits {
  std::size_t maxFrameLength = 64u << 20;
  std::size_t maxInflatedLength = 64u << 20;

  static FrameLimits current();
  static void setCurrent(const FrameLimits& limits);
};

// Inflates a zlib or gzip stream (told apart by its header), refusing one
// that would inflate to more than `maxOutput` bytes or leaves input over.
std::optional<platform::Bytes> InflateWithLimit(const void* bytes, std::size_t length, std::size_t maxOutput,
                                                platform::Error* error = nullptr);

class JavaDataOutputPBSupport {
 public:
  explicit JavaDataOutputPBSupport(utils::JavaDataOutput* output) : output_(output) {}
  // The message's bytes with their length before them; nothing after a zero
  // length.
  void WriteProtocolBuffer(QVTx_PBGeneratedMessage* message);

 private:
  utils::JavaDataOutput* output_;  // not owned
};

class JavaDataInputPBSupport {
 public:
  explicit JavaDataInputPBSupport(utils::JavaDataInput* input) : input_(input) {}

  // The frame's message bytes (inflated when L < 0), or nullopt and `error`
  // when they do not inflate. For L >= 0 `error` is not touched.
  std::optional<platform::Bytes> DataForSubdata(platform::Error* error = nullptr);
  // The frame parsed as `cls`; null and `error` when it does not inflate or
  // parse.
  platform::Ref<QVTx_PBGeneratedMessage> ReadProtocolBufferOfClass(const QVTx_PBMessageClass* cls,
                                                                   QVTx_PBExtensionRegistry* registry,
                                                                   platform::Error* error = nullptr);
  // Consumes the frame unseen, without inflating.
  void SkipSubdata();

 private:
  std::uint64_t ReadFrameLength(bool* compressed);

  utils::JavaDataInput* input_;  // not owned
};

}  // namespace qvtcore::zoma
