#pragma once

// The one immutable, shared, sliceable byte buffer of the library.
//
// Copying a Bytes value or taking a slice never copies the bytes: parsers hand
// out slices of the buffer they read. Build the contents in a
// std::vector<uint8_t> (or a string) and move it in, or, when the exact size
// is known first, let filledBy() write them in place.
//
// Threading: a Bytes value is immutable and may be shared across threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bytes {
 public:
  Bytes() = default;
  Bytes(const void* data, std::size_t size);
  explicit Bytes(std::vector<std::uint8_t>&& data);
  explicit Bytes(const std::vector<std::uint8_t>& data) : Bytes(data.data(), data.size()) {}
  static Bytes fromString(std::string_view text) { return Bytes(text.data(), text.size()); }
  // `size` bytes that `fill(std::uint8_t* first)` writes in full before
  // anyone reads them; the buffer is not cleared first, which writers of an
  // exactly known size (serializers) would only overwrite.
  template <class Fill>
  static Bytes filledBy(std::size_t size, Fill&& fill) {
    Bytes out;
    if (size == 0) return out;
    std::shared_ptr<std::uint8_t[]> buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t* first = buffer.get();
    fill(first);
    out.storage_ = std::shared_ptr<const std::uint8_t>(std::move(buffer), first);
    out.size_ = size;
    return out;
  }

  const std::uint8_t* data() const { return storage_ ? storage_.get() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  // A view of [offset, offset + length) sharing this buffer; clamps to the end.
  Bytes slice(std::size_t offset, std::size_t length) const;
  Bytes slice(std::size_t offset) const { return slice(offset, size_); }

  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }
  std::string toString() const { return std::string(view()); }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

  // "<0a1b2c ...>" in the manner of the platform's data description.
  std::string description() const;
  std::size_t hash() const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
  friend bool operator<(const Bytes& a, const Bytes& b) { return a.view() < b.view(); }

 private:
  // The first byte of the whole buffer; it owns whatever holds the bytes (a
  // moved-in vector or a plain array).
  std::shared_ptr<const std::uint8_t> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace platform
