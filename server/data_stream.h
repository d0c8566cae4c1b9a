#pragma once

// Big-endian data streams: the byte encodings of the binary server protocol.
//
// JavaDataOutput appends big-endian fixed-width numbers, base-128 varints,
// zigzag integers, raw bytes and counted strings (an unsigned 16-bit byte
// count, then the text in modified UTF-8) to a growable buffer. JavaDataInput
// reads the same encodings from a DataInputProvider, an abstract byte source;
// PtrDataInputProvider reads a block of memory.
//
//   qvtcore::utils::JavaDataOutput out;
//   out.WriteShort(24);
//   out.WriteUTF("en");
//   qvtcore::utils::PtrDataInputProvider source(out.buffer().data(), out.buffer().size());
//   qvtcore::utils::JavaDataInput in(&source);
//   int16_t version = in.ReadShort();
//   std::optional<std::string> language = in.ReadUTF();
//
// Every provider read checks that the bytes are there first; when they are
// not it throws DataInputProvider::NotEnoughDataException and consumes
// nothing. JavaDataInput lets that exception through: the protocol readers
// catch it. No read sizes a buffer from a count or length taken from the input
// before the bytes behind it are known to be there.
//
// Threading: none inside. A provider, a JavaDataInput and a JavaDataOutput are
// each used by one thread at a time.

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "platform/url.h"

namespace qvtcore::utils {

namespace detail {
// Big-endian to host order and back (the same swap both ways).
template <class T>
T fromBigEndian(T raw) {
  if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) {
    return raw;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(raw)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(raw)));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(raw)));
  }
}

// Strings are tested eight bytes at a time: they are short, and a word loop
// with one overlapping load for the tail beats a vectorised byte loop and
// its remainder handling. Shared with the out-of-line half of WriteUTF.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t loadWord(const void* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// Nonzero when some byte is not ASCII or is NUL: a top bit set, or a zero
// byte, found by the borrow of the subtraction. A borrow can flag the byte
// beside a NUL too: the answer is exact for the word, and a plain byte
// flagged that way is only converted the slow way.
constexpr std::uint64_t notPlainASCII(std::uint64_t w) { return (w | ((w - kOnes) & ~w)) & kHighBits; }

// The OR of `test` over 8 or more bytes as words, copying them to `to` as
// they are tested (the tail word overlaps, so exactly `count` bytes are
// written).
template <class Test>
std::uint64_t copyTestingWords(const std::uint8_t* from, std::size_t count, std::uint8_t* to, Test test) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const std::uint64_t word = loadWord(from + i);
    std::memcpy(to + i, &word, 8);
    seen |= test(word);
  }
  if (i < count) {
    const std::uint64_t word = loadWord(from + count - 8);
    std::memcpy(to + count - 8, &word, 8);
    seen |= test(word);
  }
  return seen;
}
}  // namespace detail

// A source of bytes. The 2-, 4- and 8-byte reads return the next bytes as
// they lie in the stream, loaded into the integer in memory order: they do
// not interpret byte order (JavaDataInput does).
class DataInputProvider {
 public:
  class NotEnoughDataException : public std::exception {
   public:
    const char* what() const noexcept override;
  };

  virtual ~DataInputProvider() = default;

  virtual bool IsAtEnd() const = 0;
  virtual std::uint8_t ReadUnsignedByte() = 0;
  virtual std::uint16_t ReadBEUnsignedShort() = 0;
  virtual std::uint32_t ReadBEInt() = 0;
  virtual std::uint64_t ReadBELong() = 0;
  virtual void ReadBytes(void* destination, std::size_t count) = 0;
  // Hands `consumer` the next `count` bytes in place, then consumes them. The
  // consumer runs only once the bytes are known to be there.
  virtual void ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) = 0;
  virtual void SkipBytes(std::size_t count) = 0;
  virtual std::size_t BytesConsumed() const = 0;
};

// Reads a block of memory that the caller owns and keeps alive. Its reads
// are inline: JavaDataInput reads one directly instead of through the
// virtual interface.
class PtrDataInputProvider final : public DataInputProvider {
 public:
  PtrDataInputProvider(const void* data, std::size_t length)
      : start_(static_cast<const std::uint8_t*>(data)), current_(start_), end_(data ? start_ + length : start_) {}
  explicit PtrDataInputProvider(const platform::Bytes& bytes) : PtrDataInputProvider(bytes.data(), bytes.size()) {}

  bool IsAtEnd() const override { return current_ == end_; }
  std::uint8_t ReadUnsignedByte() override { return Load<std::uint8_t>(); }
  std::uint16_t ReadBEUnsignedShort() override { return Load<std::uint16_t>(); }
  std::uint32_t ReadBEInt() override { return Load<std::uint32_t>(); }
  std::uint64_t ReadBELong() override { return Load<std::uint64_t>(); }
  void ReadBytes(void* destination, std::size_t count) override {
    const std::uint8_t* from = Take(count);
    if (count) std::memcpy(destination, from, count);
  }
  void ReadBytesRaw(std::size_t count, std::function<void(const void*)> consumer) override;
  void SkipBytes(std::size_t count) override { Take(count); }
  std::size_t BytesConsumed() const override { return static_cast<std::size_t>(current_ - start_); }

  // Logs "Needed %zu bytes, only %zu left" and throws NotEnoughDataException
  // when fewer than `count` bytes remain.
  void EnsureBytesLeft(std::size_t count) const {
    if (count > static_cast<std::size_t>(end_ - current_)) [[unlikely]]
      NotEnoughData(count);
  }
  // The next `count` bytes in place, consumed; valid while the memory is.
  const std::uint8_t* Take(std::size_t count) {
    EnsureBytesLeft(count);
    const std::uint8_t* at = current_;
    current_ += count;
    return at;
  }
  template <class T>
  T Load() {
    T value;
    std::memcpy(&value, Take(sizeof(T)), sizeof(T));
    return value;
  }

 private:
  [[noreturn]] void NotEnoughData(std::size_t count) const;

  // An end pointer rather than a count left: one store per read, and a
  // caller's stores of integers (a sum, a count) cannot alias a pointer, so
  // a run of inline reads can keep the cursor in a register.
  const std::uint8_t* start_;
  const std::uint8_t* current_;
  const std::uint8_t* end_;
};

// Reads the protocol's encodings through a provider it does not own.
class JavaDataInput {
 public:
  explicit JavaDataInput(DataInputProvider* provider)
      : provider_(provider), memory_(dynamic_cast<PtrDataInputProvider*>(provider)) {}

  DataInputProvider* provider() const { return provider_; }

  std::int16_t ReadShort() { return static_cast<std::int16_t>(ReadUnsignedShort()); }
  std::uint16_t ReadUnsignedShort() {
    return detail::fromBigEndian(memory_ ? memory_->Load<std::uint16_t>() : provider_->ReadBEUnsignedShort());
  }
  std::int32_t ReadInt() { return static_cast<std::int32_t>(detail::fromBigEndian(LoadInt())); }
  std::int64_t ReadLong() { return static_cast<std::int64_t>(detail::fromBigEndian(LoadLong())); }
  float ReadFloat() { return std::bit_cast<float>(detail::fromBigEndian(LoadInt())); }
  double ReadDouble() { return std::bit_cast<double>(detail::fromBigEndian(LoadLong())); }

  // Fills the caller's array with `count` big-endian int16 values.
  void ReadShorts(short* destination, std::size_t count);
  // A varint32 count, then that many big-endian values. The count is taken
  // as unsigned, so a count that reads as negative runs past the data.
  std::vector<std::int16_t> ReadShorts();
  std::vector<std::uint32_t> ReadUnsignedInts();

  std::int32_t ParseVarInt32() {
    // Counts and small values take one byte.
    const std::uint8_t first = LoadByte();
    return first < 0x80 ? first : ParseLongVarInt32(first);
  }
  std::int32_t ParseZigZag32();

  // Converts `length` bytes of modified UTF-8 into `destination`, which must
  // hold `length` bytes (the output is never longer). Answers the number of
  // bytes written, or SIZE_MAX when the input is not valid; the input is
  // consumed either way.
  std::size_t ReadModifiedJavaUTF8AndConvertToUTF8(char* destination, std::size_t length);

  // A counted string. ReadUTF answers nullopt (and logs "Bad UTF 8 String")
  // when the bytes do not convert to valid UTF-8; ReadUTF8 answers the empty
  // string in that case. The counted bytes are consumed either way.
  std::optional<std::string> ReadUTF();
  std::string ReadUTF8();

  platform::Bytes ReadDataOfLength(std::size_t length);

 private:
  template <class T>
  std::vector<T> ReadItems();
  std::string ReadUTF8FromProvider(std::size_t count);
  // The rest of a varint32 whose first byte has its top bit set.
  std::int32_t ParseLongVarInt32(std::uint8_t first);
  std::uint8_t LoadByte() { return memory_ ? memory_->Load<std::uint8_t>() : provider_->ReadUnsignedByte(); }
  std::uint32_t LoadInt() { return memory_ ? memory_->Load<std::uint32_t>() : provider_->ReadBEInt(); }
  std::uint64_t LoadLong() { return memory_ ? memory_->Load<std::uint64_t>() : provider_->ReadBELong(); }
  // Hands `consume` the next `count` bytes in place, once they are known to
  // be there, then consumes them.
  template <class F>
  void ReadInPlace(std::size_t count, F&& consume);

  DataInputProvider* provider_;  // not owned
  // The same provider when it is a block of memory, read without the
  // virtual calls; null otherwise.
  PtrDataInputProvider* memory_;
};

// Appends the protocol's encodings to a buffer it owns.
class JavaDataOutput {
 public:
  JavaDataOutput() = default;
  // Spare capacity is not cleared: only what is written is ever read.
  explicit JavaDataOutput(std::size_t capacity) { Reallocate(capacity); }
  JavaDataOutput(const JavaDataOutput& other) { *this = other; }
  JavaDataOutput(JavaDataOutput&& other) noexcept { *this = std::move(other); }
  JavaDataOutput& operator=(const JavaDataOutput& other);
  JavaDataOutput& operator=(JavaDataOutput&& other) noexcept;

  // The bytes written so far; valid until the next write.
  std::span<const std::uint8_t> buffer() const { return {storage_.get(), Size()}; }
  // The bytes written so far, as a copy.
  platform::Bytes data() const { return platform::Bytes(storage_.get(), Size()); }

  void WriteBoolean(bool value) { PutByte(value ? 1 : 0); }
  void WriteByte(signed char value) { PutByte(static_cast<std::uint8_t>(value)); }
  void WriteChar(unsigned short value) { AppendBigEndian(static_cast<std::uint16_t>(value)); }
  void WriteShort(short value) { AppendBigEndian(static_cast<std::uint16_t>(value)); }
  void WriteInt(int value) { AppendBigEndian(static_cast<std::uint32_t>(value)); }
  void WriteLong(long long value) { AppendBigEndian(static_cast<std::uint64_t>(value)); }
  void WriteFloat(float value) { AppendBigEndian(std::bit_cast<std::uint32_t>(value)); }
  void WriteDouble(double value) { AppendBigEndian(std::bit_cast<std::uint64_t>(value)); }
  // The value's 32 bits as an unsigned varint: 1 to 5 bytes, so a negative
  // value takes 5.
  void WriteVarInt32(int value) {
    if (static_cast<unsigned>(value) < 0x80) {
      PutByte(static_cast<std::uint8_t>(value));
    } else {
      WriteLongVarInt32(static_cast<std::uint32_t>(value));
    }
  }
  void WriteZigZag32(int value) {
    WriteVarInt32(static_cast<int>((static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31)));
  }
  void WriteBytes(const void* bytes, std::size_t count) {
    std::uint8_t* at = Room(count);
    if (count) std::memcpy(at, bytes, count);
    cursor_ = at + count;
  }
  void WriteData(const platform::Bytes& data) { WriteBytes(data.data(), data.size()); }

  // A big-endian uint16 byte count, then the text in modified UTF-8: U+0000
  // as C0 80 and each UTF-16 surrogate as its own 3-byte sequence. Text that
  // is not valid UTF-8 cannot be a string and is written as a missing one
  // (count 0). Throws "JavaDataOutput_Error_StringTooLong" and appends nothing
  // when the encoding takes more than 65,535 bytes.
  void WriteUTF(std::string_view text) {
    // ASCII without NUL, most text, is its own modified UTF-8: from 8 bytes
    // up it is written here, copied as it is tested; the rest out of line.
    const std::size_t size = text.size();
    if (size - 8 <= kMaxUTFLength - 8) {
      std::uint8_t* out = Room(2 + size);
      if (!detail::copyTestingWords(reinterpret_cast<const std::uint8_t*>(text.data()), size, out + 2,
                                    detail::notPlainASCII)) {
        out[0] = static_cast<std::uint8_t>(size >> 8);
        out[1] = static_cast<std::uint8_t>(size);
        cursor_ = out + 2 + size;
        return;
      }
    }
    WriteConvertedUTF(text);
  }

  // Writes the buffer to a file URL: replacing the file, or with `append`
  // adding to its end (a missing file is created). Answers false with an
  // error of kCocoaErrorDomain on failure: 518 for a URL that is not a file
  // URL, 512 when appending fails part-way, the file codes otherwise. A
  // missing URL is a programming error and throws an invalid-argument
  // exception. The buffer is unchanged in every case.
  bool WriteToURL(const platform::Ref<platform::URL>& url, bool append, platform::Error* error = nullptr) const;

 private:
  // Makes room for `count` more bytes at the end and answers where they go;
  // the caller stores them, then moves cursor_ past them. In that order the
  // compiler keeps the cursor in a register from one write to the next: a
  // byte store may alias any member as far as it knows, so a cursor stored
  // before the bytes would be reloaded after them, and every write would
  // wait on the one before.
  std::uint8_t* Room(std::size_t count) {
    if (static_cast<std::size_t>(limit_ - cursor_) < count) [[unlikely]]
      Reserve(count);
    return cursor_;
  }
  void PutByte(std::uint8_t value) {
    std::uint8_t* at = Room(1);
    *at = value;
    cursor_ = at + 1;
  }
  void Reserve(std::size_t count);
  // The most bytes a counted string holds.
  static constexpr std::size_t kMaxUTFLength = 65535;
  // WriteUTF of any text.
  void WriteConvertedUTF(std::string_view text);
  // WriteUTF of text whose encoding may pass the limit.
  void WriteLongUTF(std::string_view text);
  void WriteLongVarInt32(std::uint32_t value);
  // Moves the written bytes into a new block of `capacity` bytes.
  void Reallocate(std::size_t capacity);
  template <class T>
  void AppendBigEndian(T value) {
    const T be = detail::fromBigEndian(value);
    std::uint8_t* at = Room(sizeof(T));
    std::memcpy(at, &be, sizeof(T));
    cursor_ = at + sizeof(T);
  }

  std::size_t Size() const { return static_cast<std::size_t>(cursor_ - storage_.get()); }

  // Bytes before cursor_ are written; from there to limit_ is spare capacity.
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* cursor_ = nullptr;
  std::uint8_t* limit_ = nullptr;
};

}  // namespace qvtcore::utils
