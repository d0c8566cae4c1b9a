// libFuzzer target: arbitrary bytes through the image decoder, with limits
// small enough that every accepted stream decodes quickly. Anything that is
// not a decodable PNG or JPEG is an error, never a crash; what decodes has
// exactly the pixels its size says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = [] {
    platform::Image::setDecodeLimits({1024, 1024, 256 * 1024});
    return true;
  }();
  (void)limited;
  platform::Error error;
  auto image = platform::Image::imageWithData(platform::Bytes(data, size), 1.0, &error);
  if (image && image->pixels().size() != static_cast<std::size_t>(image->width()) * image->height() * 4) std::abort();
  return 0;
}
