#include "server/data_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/diagnostics.h"
#include "platform/exception.h"
#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/utf.h"

namespace qvtcore::utils {
namespace {

constexpr std::size_t kNotConverted = SIZE_MAX;
// Strings shorter than this convert on the stack.
constexpr std::size_t kStackStringLimit = 151;
constexpr std::size_t kMaxUTFLength = 65535;

// The length of the sequence each lead byte starts; 0 marks a lead byte that
// modified UTF-8 never uses.
constexpr std::uint8_t sequenceLength(std::uint8_t lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 0;
}

constexpr bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

constexpr char16_t unitOf3(const std::uint8_t* p) {
  return static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
}

// Modified UTF-8 to UTF-8: C0 80 becomes NUL and a pair of 3-byte surrogate
// sequences becomes one 4-byte sequence; everything else is copied as it is.
std::size_t convertModifiedUTF8(const std::uint8_t* in, std::size_t length, char* out) {
  // Bytes below 0xC0 stand for themselves; most text is only those.
  std::size_t i = 0;
  while (i < length && in[i] < 0xC0) ++i;
  if (i) std::memcpy(out, in, i);
  std::size_t written = i;
  while (i < length) {
    const std::uint8_t lead = in[i];
    const std::uint8_t n = sequenceLength(lead);
    if (n == 0 || n > length - i) return kNotConverted;
    if (n == 1) {
      out[written++] = static_cast<char>(lead);
      i += 1;
      continue;
    }
    if (n == 2) {
      if (!isContinuation(in[i + 1])) return kNotConverted;
      if (lead == 0xC0 && in[i + 1] == 0x80) {
        out[written++] = '\0';
      } else {
        out[written++] = static_cast<char>(lead);
        out[written++] = static_cast<char>(in[i + 1]);
      }
      i += 2;
      continue;
    }
    if (!isContinuation(in[i + 1]) || !isContinuation(in[i + 2])) return kNotConverted;
    const char16_t u = unitOf3(in + i);
    if ((u & 0xFC00) == 0xD800) {
      if (length - i < 6) return kNotConverted;
      const std::uint8_t* low = in + i + 3;
      if ((low[0] & 0xF0) != 0xE0 || !isContinuation(low[1]) || !isContinuation(low[2])) return kNotConverted;
      const char16_t v = unitOf3(low);
      if ((v & 0xFC00) != 0xDC00) return kNotConverted;
      const char32_t w = ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00) + 0x10000;
      out[written++] = static_cast<char>(0xF0 | ((w >> 18) & 0x07));
      out[written++] = static_cast<char>(0x80 | ((w >> 12) & 0x3F));
      out[written++] = static_cast<char>(0x80 | ((w >> 6) & 0x3F));
      out[written++] = static_cast<char>(0x80 | (w & 0x3F));
      i += 6;
      continue;
    }
    if ((u & 0xFC00) == 0xDC00) return kNotConverted;
    std::memcpy(out + written, in + i, 3);
    written += 3;
    i += 3;
  }
  return written;
}

// ASCII without NUL is its own modified UTF-8. No early exit, so that the
// loop vectorises: a byte of 0 or of 0x80 and above sets the top bit.
bool isPlainASCII(std::string_view text) {
  std::uint8_t seen = 0;
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    seen |= b | static_cast<std::uint8_t>(b - 1);
  }
  return !(seen & 0x80);
}

[[noreturn]] void throwStringTooLong(std::size_t length) {
  throw platform::Exception("JavaDataOutput_Error_StringTooLong",
                            platform::stringWithFormat("String generated %zu bytes, 65535 is the limit", length));
}

// The modified UTF-8 length of valid UTF-8 text: NUL takes 2 bytes and a
// supplementary character 6 (two surrogates of 3 each).
std::size_t modifiedUTF8Length(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      total += lead == 0 ? 2 : 1;
      i += 1;
    } else if (lead < 0xE0) {
      total += 2;
      i += 2;
    } else if (lead < 0xF0) {
      total += 3;
      i += 3;
    } else {
      total += 6;
      i += 4;
    }
  }
  return total;
}

void appendUnit3(std::uint8_t*& out, char16_t u) {
  *out++ = static_cast<std::uint8_t>(0xE0 | (u >> 12));
  *out++ = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
  *out++ = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
}

// Encodes valid UTF-8 text as modified UTF-8 into `out`, which holds
// modifiedUTF8Length(text) bytes.
void encodeModifiedUTF8(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t lead = in[i];
    if (lead == 0) {
      *out++ = 0xC0;
      *out++ = 0x80;
      i += 1;
    } else if (lead < 0x80) {
      *out++ = lead;
      i += 1;
    } else if (lead < 0xE0) {
      *out++ = lead;
      *out++ = in[i + 1];
      i += 2;
    } else if (lead < 0xF0) {
      std::memcpy(out, in + i, 3);
      out += 3;
      i += 3;
    } else {
      const char32_t cp = (static_cast<char32_t>(lead & 0x07) << 18) | ((in[i + 1] & 0x3F) << 12) |
                          ((in[i + 2] & 0x3F) << 6) | (in[i + 3] & 0x3F);
      const char32_t offset = cp - 0x10000;
      appendUnit3(out, static_cast<char16_t>(0xD800 + (offset >> 10)));
      appendUnit3(out, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
      i += 4;
    }
  }
}

}  // namespace

const char* DataInputProvider::NotEnoughDataException::what() const noexcept {
  return "DataInputProviderNotEnoughDataException";
}

// ---------------------------------------------------------------------------
// PtrDataInputProvider

PtrDataInputProvider::PtrDataInputProvider(const void* data, std::size_t length)
    : start_(static_cast<const std::uint8_t*>(data)), current_(start_), remaining_(data ? length : 0) {}

void PtrDataInputProvider::NotEnoughData(std::size_t count) const {
  QVTCLog("Needed %zu bytes, only %zu left", count, remaining_);
  throw NotEnoughDataException();
}

template <class T>
T PtrDataInputProvider::Load() {
  EnsureBytesLeft(sizeof(T));
  T value;
  std::memcpy(&value, current_, sizeof(T));
  Advance(sizeof(T));
  return value;
}

std::uint8_t PtrDataInputProvider::ReadUnsignedByte() { return Load<std::uint8_t>(); }
std::uint16_t PtrDataInputProvider::ReadBEUnsignedShort() { return Load<std::uint16_t>(); }
std::uint32_t PtrDataInputProvider::ReadBEInt() { return Load<std::uint32_t>(); }
std::uint64_t PtrDataInputProvider::ReadBELong() { return Load<std::uint64_t>(); }

void PtrDataInputProvider::ReadBytes(void* destination, std::size_t count) {
  EnsureBytesLeft(count);
  if (count) std::memcpy(destination, current_, count);
  Advance(count);
}

void PtrDataInputProvider::ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) {
  EnsureBytesLeft(count);
  consumer(current_);
  Advance(count);
}

void PtrDataInputProvider::SkipBytes(std::size_t count) {
  EnsureBytesLeft(count);
  Advance(count);
}

// ---------------------------------------------------------------------------
// JavaDataInput

void JavaDataInput::ReadShorts(short* destination, std::size_t count) {
  provider_->ReadBytes(destination, count * sizeof(short));
  for (std::size_t i = 0; i < count; ++i) {
    destination[i] = static_cast<short>(detail::fromBigEndian(static_cast<std::uint16_t>(destination[i])));
  }
}

namespace {

// Hands `consume` the next `count` bytes in place. The block given to the
// provider holds one reference, so it fits std::function's inline storage and
// a read allocates nothing of its own.
template <class F>
void readInPlace(DataInputProvider* provider, std::size_t count, F&& consume) {
  provider->ReadBytesRaw(count, [&consume](const void* raw) { consume(static_cast<const std::uint8_t*>(raw)); });
}

// A varint32 count of big-endian items; the vector is sized only once the
// provider has confirmed that all the items are there.
template <class T>
std::vector<T> readCountedArray(JavaDataInput& input) {
  const auto count = static_cast<std::uint32_t>(input.ParseVarInt32());
  std::vector<T> items;
  if (count == 0) return items;
  readInPlace(input.provider(), static_cast<std::size_t>(count) * sizeof(T), [&](const std::uint8_t* raw) {
    items.resize(count);
    std::memcpy(items.data(), raw, items.size() * sizeof(T));
    for (T& item : items) item = detail::fromBigEndian(item);
  });
  return items;
}

}  // namespace

std::vector<std::int16_t> JavaDataInput::ReadShorts() { return readCountedArray<std::int16_t>(*this); }
std::vector<std::uint32_t> JavaDataInput::ReadUnsignedInts() { return readCountedArray<std::uint32_t>(*this); }

std::int32_t JavaDataInput::ParseVarInt32() {
  std::uint8_t b = provider_->ReadUnsignedByte();
  if (!(b & 0x80)) return b;
  std::uint32_t result = b & 0x7F;
  for (int shift = 7; shift <= 21; shift += 7) {
    b = provider_->ReadUnsignedByte();
    result |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return static_cast<std::int32_t>(result);
  }
  b = provider_->ReadUnsignedByte();
  result |= static_cast<std::uint32_t>(b) << 28;
  // A longer encoding (a sign-extended 64-bit value) adds no bits here.
  while (b & 0x80) b = provider_->ReadUnsignedByte();
  return static_cast<std::int32_t>(result);
}

std::int32_t JavaDataInput::ParseZigZag32() {
  const auto v = static_cast<std::uint32_t>(ParseVarInt32());
  return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
}

std::size_t JavaDataInput::ReadModifiedJavaUTF8AndConvertToUTF8(char* destination, std::size_t length) {
  std::size_t written = kNotConverted;
  readInPlace(provider_, length, [&](const std::uint8_t* raw) {
    written = convertModifiedUTF8(raw, length, destination);
  });
  return written;
}

std::optional<std::string> JavaDataInput::ReadUTF() {
  const std::size_t count = ReadUnsignedShort();
  if (count == 0) return std::string();
  std::optional<std::string> text;
  readInPlace(provider_, count, [&](const std::uint8_t* raw) {
    char onStack[kStackStringLimit];
    std::unique_ptr<char[]> onHeap;
    char* buffer = onStack;
    if (count >= kStackStringLimit) {
      onHeap = std::make_unique<char[]>(count);
      buffer = onHeap.get();
    }
    const std::size_t written = convertModifiedUTF8(raw, count, buffer);
    // The conversion passes other overlong pairs and stray continuation bytes
    // through; a string is only ever made from valid UTF-8.
    if (written != kNotConverted && platform::isValidUTF8(std::string_view(buffer, written))) {
      text.emplace(buffer, written);
    }
  });
  if (!text) QVTCLog("Bad UTF 8 String");
  return text;
}

std::string JavaDataInput::ReadUTF8() {
  const std::size_t count = ReadUnsignedShort();
  std::string text;
  if (count == 0) return text;
  bool converted = false;
  readInPlace(provider_, count, [&](const std::uint8_t* raw) {
    text.resize(count);
    const std::size_t written = convertModifiedUTF8(raw, count, text.data());
    converted = written != kNotConverted;
    text.resize(converted ? written : 0);
  });
  if (!converted) QVTCLog("Bad UTF 8 String");
  return text;
}

platform::Bytes JavaDataInput::ReadDataOfLength(std::size_t length) {
  std::vector<std::uint8_t> bytes;
  readInPlace(provider_, length, [&](const std::uint8_t* raw) {
    bytes.assign(raw, raw + length);
  });
  return platform::Bytes(std::move(bytes));
}

// ---------------------------------------------------------------------------
// JavaDataOutput

void JavaDataOutput::Reserve(std::size_t count) {
  storage_.resize(std::max(size_ + count, std::max<std::size_t>(2 * storage_.size(), 256)));
}

void JavaDataOutput::WriteVarInt32(int value) {
  std::uint8_t bytes[5];
  std::size_t n = 0;
  auto v = static_cast<std::uint32_t>(value);
  while (v >= 0x80) {
    bytes[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<std::uint8_t>(v);
  WriteBytes(bytes, n);
}

void JavaDataOutput::WriteUTF(std::string_view text) {
  if (isPlainASCII(text)) {
    if (text.size() > kMaxUTFLength) throwStringTooLong(text.size());
    std::uint8_t* out = Grow(2 + text.size());
    out[0] = static_cast<std::uint8_t>(text.size() >> 8);
    out[1] = static_cast<std::uint8_t>(text.size());
    std::memcpy(out + 2, text.data(), text.size());
    return;
  }
  if (!platform::isValidUTF8(text)) text = {};
  const std::size_t length = modifiedUTF8Length(text);
  if (length > kMaxUTFLength) throwStringTooLong(length);
  std::uint8_t* out = Grow(2 + length);
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length);
  encodeModifiedUTF8(text, out + 2);
}

namespace {

constexpr std::int64_t kFileWriteUnsupportedSchemeError = 518;
constexpr const char* kURLErrorKey = "NSURLErrorKey";
constexpr const char* kFileHandleOperationException = "NSFileHandleOperationException";

// Writes the bytes to the open descriptor (at its end when asked) and closes
// it; answers the errno of the first failure, or 0.
int writeAndClose(int fd, std::span<const std::uint8_t> bytes, bool atEnd) {
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    const int failure = errno;
    ::close(fd);
    return failure;
  }
  int failure = 0;
  if (atEnd && std::fseek(file, 0, SEEK_END) != 0) failure = errno;
  if (!failure && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) failure = errno;
  if (!failure && std::fflush(file) != 0) failure = errno;
  if (std::fclose(file) != 0 && !failure) failure = errno;
  return failure;
}

bool unsupportedScheme(const platform::Ref<platform::URL>& url, platform::Error* error) {
  platform::setError(error, platform::Error(platform::kCocoaErrorDomain, kFileWriteUnsupportedSchemeError,
                                            {{kURLErrorKey, platform::Value(url)}}));
  return false;
}

// The mode a newly created file gets: 0666 less the process's umask, which
// Linux reports without changing it.
mode_t newFileMode() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned value = 0;
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// The whole-file write. A regular file (or one not there yet) is replaced
// atomically, so a failure part-way (a full disk) leaves the old contents;
// it keeps its mode, and a link is followed to the file it names. Anything
// else (a device) is written in place.
bool writePlain(std::span<const std::uint8_t> bytes, const platform::Ref<platform::URL>& url, platform::Error* error) {
  if (!url->isFileURL()) return unsupportedScheme(url, error);
  std::string path = url->path();
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* target = ::realpath(path.c_str(), nullptr)) {
      path = target;
      std::free(target);
    }
  }
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists || S_ISREG(st.st_mode)) {
    const mode_t mode = exists ? st.st_mode & 07777 : newFileMode();
    return platform::writeFileAtomically(path, platform::Bytes(bytes.data(), bytes.size()), mode, error);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int failure = fd < 0 ? errno : writeAndClose(fd, bytes, false);
  if (failure) platform::setError(error, platform::fileErrorFromErrno(failure, path, true));
  return failure == 0;
}

}  // namespace

bool JavaDataOutput::WriteToURL(const platform::Ref<platform::URL>& url, bool append, platform::Error* error) const {
  if (!url) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "*** -[QVTJavaDataOutput writeToURL:append:error:]: nil URL argument");
  }
  if (!append) return writePlain(buffer(), url, error);
  if (!url->isFileURL()) return unsupportedScheme(url, error);

  const std::string path = url->path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Appending to a file that is not there (or cannot be opened) writes it
    // whole instead.
    if (error) *error = platform::Error();
    return writePlain(buffer(), url, error);
  }
  const int failure = writeAndClose(fd, buffer(), true);
  if (failure) {
    platform::setError(error, platform::Error(platform::kCocoaErrorDomain, platform::kFileWriteUnknownError,
                                              {{platform::kLocalizedDescriptionKey, kFileHandleOperationException},
                                               {platform::kLocalizedFailureReasonKey, std::strerror(failure)},
                                               {kURLErrorKey, platform::Value(url)}}));
  }
  return failure == 0;
}

}  // namespace qvtcore::utils
