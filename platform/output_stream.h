#pragma once

// platform::OutputStream: a byte sink with open, write and close, in the
// manner of the platform's output streams. Writers that buffer (the wire
// writer's stream mode) pass their bytes to one.
//
// write answers the count of bytes the stream accepted, which may be fewer
// than offered, or -1 when the stream failed; a caller that must place every
// byte writes the rest again.
//
// MemoryOutputStream collects what is written; data() answers it.
//
// Threading: a stream is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

class OutputStream : public Object {
  PLATFORM_OBJECT(OutputStream, Object)

 public:
  virtual void open() {}
  virtual std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual void close() {}
};

class MemoryOutputStream : public OutputStream {
  PLATFORM_OBJECT(MemoryOutputStream, OutputStream)

 public:
  static Ref<MemoryOutputStream> outputStreamToMemory() { return Ref<MemoryOutputStream>(new MemoryOutputStream); }

  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length) override;
  Bytes data() const { return Bytes(bytes_); }

 private:
  MemoryOutputStream() = default;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace platform
