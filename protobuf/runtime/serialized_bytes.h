#pragma once

// The wire bytes of anything that sizes and writes itself (messages and
// unknown-field sets): one buffer of exactly the computed size, filled by a
// writer in data mode.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "protobuf/runtime/coded_output_stream.h"

namespace pb_detail {

// `write` fills exactly `size` bytes.
template <class Write>
platform::Bytes serializedBytes(std::size_t size, Write write) {
  std::vector<std::uint8_t> buffer(size);
  if (buffer.empty()) return {};
  {
    QVTx_PBCodedOutputStream output(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    write(&output);
  }
  return platform::Bytes(std::move(buffer));
}

template <class Writable>
platform::Bytes serializedBytes(const Writable& object) {
  return serializedBytes(object.serializedSize(),
                         [&](QVTx_PBCodedOutputStream* output) { object.writeToCodedOutputStream(output); });
}

}  // namespace pb_detail
