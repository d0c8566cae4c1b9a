#pragma once

// The wire bytes of anything that sizes and writes itself (messages and
// unknown-field sets): one buffer of exactly the computed size, filled by a
// writer in data mode.

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/bytes.h"
#include "protobuf/runtime/coded_output_stream.h"

namespace pb_detail {

// `write` fills exactly `size` bytes. The buffer is not cleared first; should
// a writer ever fall short, the rest is cleared so that no stale memory is
// handed out.
template <class Write>
platform::Bytes serializedBytes(std::size_t size, Write write) {
  return platform::Bytes::filledBy(size, [&](std::uint8_t* first) {
    QVTx_PBCodedOutputStream output(std::span<std::uint8_t>(first, size));
    write(&output);
    const std::size_t written = static_cast<std::size_t>(output.position());
    if (written < size) std::memset(first + written, 0, size - written);
  });
}

template <class Writable>
platform::Bytes serializedBytes(const Writable& object) {
  return serializedBytes(object.serializedSize(),
                         [&](QVTx_PBCodedOutputStream* output) { object.writeToCodedOutputStream(output); });
}

}  // namespace pb_detail
