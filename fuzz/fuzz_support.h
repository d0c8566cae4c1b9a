#pragma once

// What the fuzz targets share: a quiet console (decoders report what they
// refuse, which at a million inputs a minute is only noise), a check that
// stops the run with its message, and the sealed container the property-list
// readers expect around a payload.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/console.h"

namespace fuzz_support {

inline void quietConsole() {
  static const bool done = [] {
    platform::setConsoleSink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

// An invariant that good input keeps too; a broken one is a finding.
#define QVT_FUZZ_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A container header (magic, format version 1, length, checksum) around the
// payload, so that the fuzzer reaches the value reader behind the checksum.
inline platform::Bytes sealed(const char* magic, const std::uint8_t* payload, std::size_t size) {
  std::string out(16, '\0');
  std::memcpy(out.data(), magic, 4);
  out[4] = 1;
  auto length = static_cast<std::uint32_t>(size);
  auto c = static_cast<std::uint32_t>(crc32(0, payload, static_cast<uInt>(size)));
  for (int i = 0; i < 4; ++i) {
    out[8 + i] = static_cast<char>(length >> (8 * i));
    out[12 + i] = static_cast<char>(c >> (8 * i));
  }
  out.append(reinterpret_cast<const char*>(payload), size);
  return platform::Bytes::fromString(out);
}

// Splits the input at its first byte equal to `separator`.
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view input, char separator) {
  auto at = input.find(separator);
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz_support
