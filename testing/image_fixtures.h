#pragma once

// Encoded images made in the test itself, so a test can say exactly what the
// stream holds (or how it is broken).
//
//   platform::Bytes png = testing_support::encodePNG(2, 1, 6, {255, 0, 0, 255, 0, 0, 255, 128});
//
// encodePNG writes the chunks by hand (zlib for the data, CRC-32 from zlib):
// `colorType` is the PNG colour type (0 grey, 2 RGB, 4 grey+alpha, 6 RGBA),
// `samples` the unfiltered 8-bit samples row after row. `declaredWidth` and
// `declaredHeight`, when given, are what the header claims instead.
// encodeJPEG uses libjpeg-turbo on RGB samples.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bytes.h"

namespace testing_support {

platform::Bytes encodePNG(std::uint32_t width, std::uint32_t height, int colorType,
                          const std::vector<std::uint8_t>& samples, std::optional<std::uint32_t> declaredWidth = {},
                          std::optional<std::uint32_t> declaredHeight = {});
platform::Bytes encodeJPEG(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgb,
                           int quality = 95);

}  // namespace testing_support
