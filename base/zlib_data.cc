/*
 * Turns byte buffers into gzip, zlib or raw deflate streams and back in one call. The public
 * functions merely pick a format and level and forward to compressBytes or inflateBytes. Both
 * workers follow the same path: refuse unusable input, initialise a z_stream, then alternate
 * between opening output space and calling zlib until it reports the end of the stream. After a
 * successful init, each exit must release the stream with the matching End call. Nothing is shared
 * between calls.
 */
#include "base/zlib_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

const char* const QVTx_PLWNSDataZlibErrorDomain = "com.quenlo.PLWNSDataZlibErrorDomain";
const char* const QVTx_PLWNSDataZlibErrorKey = "PLWNSDataZlibErrorKey";
const char* const QVTx_PLWNSDataZlibRemainingBytesKey = "PLWNSDataZlibRemainingBytesKey";

namespace {

using platform::Bytes;
using platform::Dictionary;
using platform::Error;

// Selects the wrapper around the deflate data; compressBytes maps it to zlib's windowBits.
enum class Mode { Zlib = 0, Gzip = 1, Raw = 2 };

// zlib writes straight into the result, in steps that start at 1 KiB and
// grow with what has been produced (up to 1 MiB), so memory follows the
// output and small calls into zlib do not dominate large buffers.
constexpr std::size_t kFirstStep = 1024;
constexpr std::size_t kMaxStep = 1u << 20;

// Opens the next output area of `stream` at the end of `out`.
void openOutputArea(z_stream& stream, std::vector<std::uint8_t>& out, std::size_t produced) {
  // Steps double the buffer until the cap: 1024 bytes, then 2048, 4096 and so on; past 1 MiB each
  // step adds 1 MiB.
  const std::size_t step = std::min(std::max(produced, kFirstStep), kMaxStep);
  out.resize(produced + step);
  // resize may move the storage, so the pointer has to be set again after it. Starting at produced
  // leaves no gap even when the previous area was partly filled.
  stream.next_out = out.data() + produced;
  stream.avail_out = static_cast<uInt>(step);
}

// zlib's avail_in and total counters are 32-bit.
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

Error zlibError(int result) {
  return Error(QVTx_PLWNSDataZlibErrorDomain, 1025, Dictionary{{QVTx_PLWNSDataZlibErrorKey, result}});
}

// Z_DEFAULT_COMPRESSION is -1 and must be tested first, or the lower bound would turn it into 1.
// Level 0, zlib's stored mode, also becomes 1, and 12 becomes 9.
int clampLevel(int level) {
  if (level == Z_DEFAULT_COMPRESSION) return level;
  if (level < 1) return 1;
  if (level > 9) return 9;
  return level;
}

std::optional<Bytes> compressBytes(const void* bytes, std::size_t length, int level, Mode mode, Error* error) {
  if (!bytes || length == 0) return std::nullopt;
  // This has to precede the narrowing to uInt below: a length of 4,294,967,296 would otherwise
  // wrap to 0 and yield a valid but empty stream.
  if (length > kMaxLength) {
    platform::setError(error, Error(QVTx_PLWNSDataZlibErrorDomain, 1024));
    return std::nullopt;
  }
  // 15 is the 32 KiB window with a zlib wrapper, adding 16 asks for a gzip wrapper, and a negative
  // value asks for no wrapper at all.
  const int windowBits = mode == Mode::Gzip ? 31 : mode == Mode::Raw ? -15 : 15;

  // Zero initialisation leaves the allocator hooks null, which makes zlib use its default
  // allocator.
  z_stream stream{};
  int result = deflateInit2(&stream, clampLevel(level), Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    platform::setError(error, zlibError(result));
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  // Just a capacity guess to save reallocations; the output may grow past it.
  out.reserve(length / 4);
  // The cast satisfies zlib's non-const field; deflate does not write to its input.
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);

  std::size_t produced = 0;
  for (;;) {
    openOutputArea(stream, out, produced);
    const uInt offered = stream.avail_out;
    // All input is present from the start, hence Z_FINISH on each call. Z_OK then means that the
    // output area ran out, so the loop opens another and calls again.
    result = deflate(&stream, Z_FINISH);
    if (result != Z_OK && result != Z_STREAM_END) {
      deflateEnd(&stream);
      platform::setError(error, zlibError(result));
      return std::nullopt;
    }
    produced += offered - stream.avail_out;
    if (result == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  // Drops the unused tail of the last step.
  out.resize(produced);
  return Bytes(std::move(out));
}

// Unlike compression, an overlong input here answers nullopt without storing an error.
std::optional<Bytes> inflateBytes(const void* bytes, std::size_t length, bool isRawData, Error* error) {
  if (!bytes || length == 0 || length > kMaxLength) return std::nullopt;

  z_stream stream{};
  // Adding 32 to the window size turns on detection of a gzip or zlib header; -15 expects bare
  // deflate data.
  int result = inflateInit2(&stream, isRawData ? -15 : 15 + 32);
  if (result != Z_OK) {
    platform::setError(error, zlibError(result));
    return std::nullopt;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);

  // Nothing is reserved from the input length: a small hostile stream must
  // not make us allocate for an expansion it never delivers.
  std::vector<std::uint8_t> out;
  std::size_t produced = 0;
  for (;;) {
    openOutputArea(stream, out, produced);
    const uInt offered = stream.avail_out;
    // A truncated stream cannot loop forever: once the input is used up and no output is pending,
    // inflate makes no progress and returns Z_BUF_ERROR, which is negative.
    result = inflate(&stream, Z_NO_FLUSH);
    // The upper bound catches Z_NEED_DICT, which is positive: a stream that needs a preset
    // dictionary counts as a failure.
    if (result < 0 || result > Z_STREAM_END) {
      Error failure = zlibError(result);
      // msg may be null, for instance when the input merely ran out, and then the error carries
      // the result code alone.
      if (stream.msg) {
        Dictionary info = failure.userInfo();
        info[platform::kLocalizedDescriptionKey] = std::string(stream.msg);
        failure = Error(failure.domain(), failure.code(), std::move(info));
      }
      inflateEnd(&stream);
      platform::setError(error, std::move(failure));
      return std::nullopt;
    }
    produced += offered - stream.avail_out;
    if (result == Z_STREAM_END) break;
  }
  out.resize(produced);
  const uInt remaining = stream.avail_in;
  inflateEnd(&stream);
  // inflate stops at the end of the first stream, so trailing bytes stay in avail_in. Their
  // presence discards even a fully decoded result.
  if (remaining > 0) {
    platform::setError(error, Error(QVTx_PLWNSDataZlibErrorDomain, 1026,
                                    Dictionary{{QVTx_PLWNSDataZlibRemainingBytesKey, static_cast<std::uint64_t>(remaining)}}));
    return std::nullopt;
  }
  return Bytes(std::move(out));
}

}  // namespace

std::optional<Bytes> QVTx_plw_dataByGzippingBytes(const void* bytes, std::size_t length, Error* error) {
  return compressBytes(bytes, length, Z_DEFAULT_COMPRESSION, Mode::Gzip, error);
}
std::optional<Bytes> QVTx_plw_dataByGzippingData(const Bytes& data, Error* error) {
  return compressBytes(data.data(), data.size(), Z_DEFAULT_COMPRESSION, Mode::Gzip, error);
}
// As a third argument, a literal 0 picks this level overload and nullptr picks the error overload.
std::optional<Bytes> QVTx_plw_dataByGzippingBytes(const void* bytes, std::size_t length, int level, Error* error) {
  return compressBytes(bytes, length, level, Mode::Gzip, error);
}
std::optional<Bytes> QVTx_plw_dataByGzippingData(const Bytes& data, int level, Error* error) {
  return compressBytes(data.data(), data.size(), level, Mode::Gzip, error);
}

std::optional<Bytes> QVTx_plw_dataByDeflatingBytes(const void* bytes, std::size_t length, Error* error) {
  return compressBytes(bytes, length, Z_DEFAULT_COMPRESSION, Mode::Zlib, error);
}
std::optional<Bytes> QVTx_plw_dataByDeflatingData(const Bytes& data, Error* error) {
  return compressBytes(data.data(), data.size(), Z_DEFAULT_COMPRESSION, Mode::Zlib, error);
}
std::optional<Bytes> QVTx_plw_dataByDeflatingBytes(const void* bytes, std::size_t length, int level, Error* error) {
  return compressBytes(bytes, length, level, Mode::Zlib, error);
}
std::optional<Bytes> QVTx_plw_dataByDeflatingData(const Bytes& data, int level, Error* error) {
  return compressBytes(data.data(), data.size(), level, Mode::Zlib, error);
}

// Raw output has no header or checksum, so it must be read back with the raw inflating functions.
std::optional<Bytes> QVTx_plw_dataByRawDeflatingBytes(const void* bytes, std::size_t length, Error* error) {
  return compressBytes(bytes, length, Z_DEFAULT_COMPRESSION, Mode::Raw, error);
}
std::optional<Bytes> QVTx_plw_dataByRawDeflatingData(const Bytes& data, Error* error) {
  return compressBytes(data.data(), data.size(), Z_DEFAULT_COMPRESSION, Mode::Raw, error);
}
std::optional<Bytes> QVTx_plw_dataByRawDeflatingBytes(const void* bytes, std::size_t length, int level, Error* error) {
  return compressBytes(bytes, length, level, Mode::Raw, error);
}
std::optional<Bytes> QVTx_plw_dataByRawDeflatingData(const Bytes& data, int level, Error* error) {
  return compressBytes(data.data(), data.size(), level, Mode::Raw, error);
}

std::optional<Bytes> QVTx_plw_dataByInflatingBytes(const void* bytes, std::size_t length, Error* error) {
  return inflateBytes(bytes, length, false, error);
}
std::optional<Bytes> QVTx_plw_dataByInflatingData(const Bytes& data, Error* error) {
  return inflateBytes(data.data(), data.size(), false, error);
}
std::optional<Bytes> QVTx_plw_dataByRawInflatingBytes(const void* bytes, std::size_t length, Error* error) {
  return inflateBytes(bytes, length, true, error);
}
std::optional<Bytes> QVTx_plw_dataByRawInflatingData(const Bytes& data, Error* error) {
  return inflateBytes(data.data(), data.size(), true, error);
}
