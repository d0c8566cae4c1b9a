#include "server/data_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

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

using detail::copyTestingWords;
using detail::kHighBits;
using detail::kOnes;
using detail::loadWord;
using detail::notPlainASCII;

// A word made only of bytes of a string of 1 to 7 bytes, some of them twice,
// so that a test of every byte of the word tests every byte of the string.
std::uint64_t gatherShort(const std::uint8_t* bytes, std::size_t count) {
  if (count >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + count - 4, 4);
    return head | (static_cast<std::uint64_t>(tail) << 32);
  }
  const std::uint32_t some =
      bytes[0] | (bytes[count / 2] << 8) | (bytes[count - 1] << 16) | (static_cast<std::uint32_t>(bytes[0]) << 24);
  return some | (static_cast<std::uint64_t>(some) << 32);
}

// Answers the OR of `test` over the bytes as words.
template <class Test>
std::uint64_t anyWord(const std::uint8_t* bytes, std::size_t count, Test test) {
  if (count < 8) return count ? test(gatherShort(bytes, count)) : 0;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) seen |= test(loadWord(bytes + i));
  if (i < count) seen |= test(loadWord(bytes + count - 8));
  return seen;
}

// The index in the string of the first byte whose top bit is set in `mask`
// (a test's answer on a word loaded from it).
std::size_t firstFlagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// Nonzero when some byte is 0xC0 or above (both top bits set).
constexpr std::uint64_t atLeastC0(std::uint64_t w) { return w & (w << 1) & kHighBits; }
// Nonzero when some byte is not ASCII.
constexpr std::uint64_t notASCII(std::uint64_t w) { return w & kHighBits; }

bool belowC0(const std::uint8_t* bytes, std::size_t count) { return !anyWord(bytes, count, atLeastC0); }
bool isASCII(const std::uint8_t* bytes, std::size_t count) { return !anyWord(bytes, count, notASCII); }
// ASCII without NUL is its own modified UTF-8.
bool isPlainASCII(std::string_view text) {
  return !anyWord(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), notPlainASCII);
}

// Modified UTF-8 to UTF-8: C0 80 becomes NUL and a pair of 3-byte surrogate
// sequences becomes one 4-byte sequence; everything else is copied as it is.
std::size_t convertModifiedUTF8(const std::uint8_t* in, std::size_t length, char* out) {
  std::size_t i = 0, written = 0;
  while (i < length) {
    // Bytes below 0xC0 stand for themselves, and most text is only those:
    // they are copied a word at a time, and up to the first byte that is not
    // one of them byte by byte (only bytes of the result are ever written).
    while (length - i >= 8) {
      const std::uint64_t word = loadWord(in + i);
      if (const std::uint64_t high = atLeastC0(word)) {
        for (std::size_t k = firstFlagged(high); k; --k) out[written++] = static_cast<char>(in[i++]);
        break;
      }
      std::memcpy(out + written, &word, 8);
      i += 8, written += 8;
    }
    if (i == length) break;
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

[[noreturn]] void throwStringTooLong(std::size_t length) {
  throw platform::Exception("JavaDataOutput_Error_StringTooLong",
                            platform::stringWithFormat("String generated %zu bytes, 65535 is the limit", length));
}

// How many continuation bytes follow the lead byte in[i] (0x80 or above),
// with the code point they spell; 0 when the sequence is not valid UTF-8:
// overlong, a surrogate, above U+10FFFF, or truncated. Both the length
// count and the one-pass conversion check text with it.
inline std::size_t utf8SequenceAt(const std::uint8_t* in, std::size_t i, std::size_t size, char32_t& cp) {
  const std::uint8_t lead = in[i];
  std::size_t extra;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + extra >= size) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    if (!isContinuation(in[i + k])) return 0;
    cp = (cp << 6) | (in[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra;
}

// The modified UTF-8 length of UTF-8 text (NUL takes 2 bytes and a
// supplementary character 6, two surrogates of 3 each), or kNotConverted
// when the text is not valid UTF-8: overlong, a surrogate, above U+10FFFF,
// or truncated. One pass does both, where checking first would read the
// text twice.
std::size_t modifiedUTF8Length(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < size;) {
    // A run of ASCII without NUL is counted a word at a time.
    while (size - i >= 8 && !notPlainASCII(loadWord(in + i))) i += 8, total += 8;
    if (i == size) break;
    const std::uint8_t lead = in[i];
    if (lead < 0x80) {
      total += lead == 0 ? 2 : 1;
      i += 1;
      continue;
    }
    char32_t cp;
    const std::size_t extra = utf8SequenceAt(in, i, size, cp);
    if (extra == 0) return kNotConverted;
    total += extra == 3 ? 6 : extra + 1;
    i += extra + 1;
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
    while (size - i >= 8) {
      const std::uint64_t word = loadWord(in + i);
      if (notPlainASCII(word)) break;
      std::memcpy(out, &word, 8);
      out += 8, i += 8;
    }
    if (i == size) break;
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

// Converts UTF-8 to modified UTF-8 into `out`, which holds twice `size`
// bytes, while checking it as modifiedUTF8Length does; answers the length
// written, or kNotConverted for text that is not valid UTF-8.
std::size_t encodeModifiedUTF8Checked(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  std::uint8_t* const start = out;
  for (std::size_t i = 0; i < size;) {
    // A word of plain ASCII is copied whole; a word with other bytes is
    // copied too, but kept only up to the first of them.
    while (size - i >= 8) {
      const std::uint64_t word = loadWord(in + i);
      std::memcpy(out, &word, 8);
      if (const std::uint64_t flagged = notPlainASCII(word)) {
        const std::size_t plain = firstFlagged(flagged);
        out += plain, i += plain;
        break;
      }
      out += 8, i += 8;
    }
    if (i == size) break;
    const std::uint8_t lead = in[i];
    if (lead < 0x80) {
      if (lead == 0) {
        *out++ = 0xC0;
        *out++ = 0x80;
      } else {
        *out++ = lead;
      }
      i += 1;
      continue;
    }
    char32_t cp;
    const std::size_t extra = utf8SequenceAt(in, i, size, cp);
    if (extra == 0) return kNotConverted;
    if (extra == 3) {
      // Outside the BMP: the two UTF-16 surrogates, three bytes each.
      const char32_t offset = cp - 0x10000;
      appendUnit3(out, static_cast<char16_t>(0xD800 + (offset >> 10)));
      appendUnit3(out, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      // Two- and three-byte sequences are the same in both encodings.
      out[0] = lead;
      out[1] = in[i + 1];
      if (extra == 2) out[2] = in[i + 2];
      out += extra + 1;
    }
    i += extra + 1;
  }
  return static_cast<std::size_t>(out - start);
}

// Copies fewer than eight bytes to `to` when they are ASCII without NUL;
// answers whether they were.
bool copyIfPlain(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  if (count == 0) return true;
  if (notPlainASCII(gatherShort(from, count))) return false;
  if (count >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + count - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + count - 4, &tail, 4);
  } else {
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
  }
  return true;
}

}  // namespace

const char* DataInputProvider::NotEnoughDataException::what() const noexcept {
  return "DataInputProviderNotEnoughDataException";
}

// ---------------------------------------------------------------------------
// PtrDataInputProvider

void PtrDataInputProvider::NotEnoughData(std::size_t count) const {
  QVTCLog("Needed %zu bytes, only %zu left", count, static_cast<std::size_t>(end_ - current_));
  throw NotEnoughDataException();
}

void PtrDataInputProvider::ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) {
  EnsureBytesLeft(count);
  consumer(current_);
  Take(count);
}

// ---------------------------------------------------------------------------
// JavaDataInput

template <class F>
void JavaDataInput::ReadInPlace(std::size_t count, F&& consume) {
  if (memory_) {
    consume(memory_->Take(count));
    return;
  }
  // The block given to the provider holds one reference, so it fits
  // std::function's inline storage and a read allocates nothing of its own.
  provider_->ReadBytesRaw(count, [&consume](const void* raw) { consume(static_cast<const std::uint8_t*>(raw)); });
}

void JavaDataInput::ReadShorts(short* destination, std::size_t count) {
  ReadInPlace(count * sizeof(short), [&](const std::uint8_t* raw) {
    if (count) std::memcpy(destination, raw, count * sizeof(short));
  });
  for (std::size_t i = 0; i < count; ++i) {
    destination[i] = static_cast<short>(detail::fromBigEndian(static_cast<std::uint16_t>(destination[i])));
  }
}

namespace {

// Walks `count` big-endian items in place, giving each in host order, so
// that a vector is built straight from the bytes: no zero fill, no copy to
// swap afterwards.
template <class T>
class BigEndianItems {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  explicit BigEndianItems(const std::uint8_t* at) : at_(at) {}
  T operator*() const {
    T raw;
    std::memcpy(&raw, at_, sizeof(T));
    return detail::fromBigEndian(raw);
  }
  T operator[](difference_type n) const { return *(*this + n); }
  BigEndianItems& operator++() { return *this += 1; }
  BigEndianItems operator++(int) { return std::exchange(*this, *this + 1); }
  BigEndianItems& operator--() { return *this -= 1; }
  BigEndianItems operator--(int) { return std::exchange(*this, *this - 1); }
  BigEndianItems& operator+=(difference_type n) {
    at_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  BigEndianItems& operator-=(difference_type n) { return *this += -n; }
  friend BigEndianItems operator+(BigEndianItems i, difference_type n) { return i += n; }
  friend BigEndianItems operator+(difference_type n, BigEndianItems i) { return i += n; }
  friend BigEndianItems operator-(BigEndianItems i, difference_type n) { return i -= n; }
  friend difference_type operator-(BigEndianItems a, BigEndianItems b) {
    return (a.at_ - b.at_) / static_cast<difference_type>(sizeof(T));
  }
  friend auto operator<=>(BigEndianItems a, BigEndianItems b) = default;

 private:
  const std::uint8_t* at_;
};

// A varint32 count, then that many big-endian items; the vector is made only
// once the provider has confirmed that all the items are there.
template <class T>
std::vector<T> itemsFrom(const std::uint8_t* raw, std::size_t count) {
  return std::vector<T>(BigEndianItems<T>(raw), BigEndianItems<T>(raw + count * sizeof(T)));
}

}  // namespace

template <class T>
std::vector<T> JavaDataInput::ReadItems() {
  const std::size_t count = static_cast<std::uint32_t>(ParseVarInt32());
  if (count == 0) return {};
  if (memory_) return itemsFrom<T>(memory_->Take(count * sizeof(T)), count);
  std::vector<T> items;
  ReadInPlace(count * sizeof(T), [&](const std::uint8_t* raw) { items = itemsFrom<T>(raw, count); });
  return items;
}

std::vector<std::int16_t> JavaDataInput::ReadShorts() { return ReadItems<std::int16_t>(); }
std::vector<std::uint32_t> JavaDataInput::ReadUnsignedInts() { return ReadItems<std::uint32_t>(); }

std::int32_t JavaDataInput::ParseLongVarInt32(std::uint8_t first) {
  std::uint8_t b;
  std::uint32_t result = first & 0x7F;
  for (int shift = 7; shift <= 21; shift += 7) {
    b = LoadByte();
    result |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return static_cast<std::int32_t>(result);
  }
  b = LoadByte();
  result |= static_cast<std::uint32_t>(b) << 28;
  // A longer encoding (a sign-extended 64-bit value) adds no bits here.
  while (b & 0x80) b = LoadByte();
  return static_cast<std::int32_t>(result);
}

std::int32_t JavaDataInput::ParseZigZag32() {
  const auto v = static_cast<std::uint32_t>(ParseVarInt32());
  return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
}

std::size_t JavaDataInput::ReadModifiedJavaUTF8AndConvertToUTF8(char* destination, std::size_t length) {
  std::size_t written = kNotConverted;
  ReadInPlace(length, [&](const std::uint8_t* raw) {
    written = convertModifiedUTF8(raw, length, destination);
  });
  return written;
}

std::optional<std::string> JavaDataInput::ReadUTF() {
  const std::size_t count = ReadUnsignedShort();
  if (count == 0) return std::string();
  std::optional<std::string> text;
  ReadInPlace(count, [&](const std::uint8_t* raw) {
    // ASCII is the same in both encodings, and valid.
    if (isASCII(raw, count)) {
      text.emplace(reinterpret_cast<const char*>(raw), count);
      return;
    }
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

namespace {

// The UTF-8 text of `count` bytes of modified UTF-8 that need converting;
// empty, logged, when they do not convert.
std::string convertedText(const std::uint8_t* raw, std::size_t count) {
  std::string text(count, '\0');
  const std::size_t written = convertModifiedUTF8(raw, count, text.data());
  if (written == kNotConverted) {
    QVTCLog("Bad UTF 8 String");
    return {};
  }
  text.resize(written);
  return text;
}

}  // namespace

std::string JavaDataInput::ReadUTF8() {
  const std::size_t count = ReadUnsignedShort();
  if (count == 0) return {};
  if (!memory_) [[unlikely]]
    return ReadUTF8FromProvider(count);
  const std::uint8_t* raw = memory_->Take(count);
  // Nothing to convert: the conversion would copy every byte as it is.
  if (belowC0(raw, count)) return std::string(reinterpret_cast<const char*>(raw), count);
  return convertedText(raw, count);
}

std::string JavaDataInput::ReadUTF8FromProvider(std::size_t count) {
  std::string text;
  provider_->ReadBytesRaw(count, [&](const void* bytes) {
    const auto* raw = static_cast<const std::uint8_t*>(bytes);
    if (belowC0(raw, count)) {
      text.assign(static_cast<const char*>(bytes), count);
    } else {
      text = convertedText(raw, count);
    }
  });
  return text;
}

platform::Bytes JavaDataInput::ReadDataOfLength(std::size_t length) {
  platform::Bytes bytes;
  ReadInPlace(length, [&](const std::uint8_t* raw) { bytes = platform::Bytes(raw, length); });
  return bytes;
}

// ---------------------------------------------------------------------------
// JavaDataOutput

JavaDataOutput& JavaDataOutput::operator=(const JavaDataOutput& other) {
  if (this == &other) return *this;
  const std::size_t size = other.Size();
  cursor_ = storage_.get();
  if (static_cast<std::size_t>(limit_ - cursor_) < size) Reallocate(size);
  if (size) std::memcpy(cursor_, other.storage_.get(), size);
  cursor_ += size;
  return *this;
}

JavaDataOutput& JavaDataOutput::operator=(JavaDataOutput&& other) noexcept {
  if (this == &other) return *this;
  storage_ = std::move(other.storage_);
  cursor_ = std::exchange(other.cursor_, nullptr);
  limit_ = std::exchange(other.limit_, nullptr);
  return *this;
}

void JavaDataOutput::Reallocate(std::size_t capacity) {
  // Not value-initialised: spare capacity is never read.
  const std::size_t size = Size();
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (size) std::memcpy(grown.get(), storage_.get(), size);
  storage_ = std::move(grown);
  cursor_ = storage_.get() + size;
  limit_ = storage_.get() + capacity;
}

void JavaDataOutput::Reserve(std::size_t count) {
  const std::size_t capacity = static_cast<std::size_t>(limit_ - storage_.get());
  Reallocate(std::max(Size() + count, std::max<std::size_t>(2 * capacity, 256)));
}

void JavaDataOutput::WriteLongVarInt32(std::uint32_t v) {
  std::uint8_t bytes[5];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<std::uint8_t>(v);
  WriteBytes(bytes, n);
}

void JavaDataOutput::WriteConvertedUTF(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (size > kMaxUTFLength / 2) [[unlikely]]
    return WriteLongUTF(text);
  // Room for the longest encoding (all NUL, two bytes each), so one pass
  // converts, and the count cannot pass the limit.
  std::uint8_t* out = Room(2 + 2 * size);
  std::size_t length = size;
  // Most text is ASCII without NUL, its own modified UTF-8: it is copied as
  // it is tested, and converted over the copy when the test fails.
  const bool plain = size >= 8 ? !copyTestingWords(in, size, out + 2, notPlainASCII) : copyIfPlain(in, size, out + 2);
  if (!plain) {
    length = encodeModifiedUTF8Checked(in, size, out + 2);
    if (length == kNotConverted) length = 0;
  }
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length);
  cursor_ = out + 2 + length;
}

void JavaDataOutput::WriteLongUTF(std::string_view text) {
  if (isPlainASCII(text)) {
    if (text.size() > kMaxUTFLength) throwStringTooLong(text.size());
    WriteShort(static_cast<short>(text.size()));
    WriteBytes(text.data(), text.size());
    return;
  }
  std::size_t length = modifiedUTF8Length(text);
  if (length == kNotConverted) text = {}, length = 0;
  if (length > kMaxUTFLength) throwStringTooLong(length);
  std::uint8_t* out = Room(2 + length);
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length);
  encodeModifiedUTF8(text, out + 2);
  cursor_ = out + 2 + length;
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
