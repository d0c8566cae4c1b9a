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

template <class Writable>
platform::Bytes serializedBytes(const Writable& object) {
  std::vector<std::uint8_t> buffer(object.serializedSize());
  if (buffer.empty()) return {};
  {
    QVTx_PBCodedOutputStream output(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    object.writeToCodedOutputStream(&output);
  }
  return platform::Bytes(std::move(buffer));
}

}  // namespace pb_detail
