#pragma once

// platform::Image: a bitmap the library keeps, tints and hands to hosts.
//
// Pixels are 8-bit RGBA, premultiplied by alpha, rows top to bottom with no
// padding. The scale says how many pixels make one point, so `size()` is the
// image's size in points (a 40 x 40 pixel image of scale 2 is 20 x 20 points).
//
// Images are decoded from PNG (libpng) and JPEG (libjpeg-turbo). Encoded
// bytes often come from the network, so decoding checks the stream's width,
// height and total pixels against the decode limits before it allocates
// anything for pixels, and a damaged, truncated or unknown stream gives no
// image (with an error), never a crash.
//
//   platform::Ref<platform::Image> image = platform::Image::imageWithData(bytes, 2.0, &error);
//   if (image) use(image->size(), image->pixels());
//
// Threading: images are immutable; share them freely. The decode limits may
// be set from any thread (a host sets them once at start).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/graphics.h"
#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

class Bundle;

// The errors of decoding, in kImageErrorDomain.
inline constexpr const char* kImageErrorDomain = "platform.image";
inline constexpr std::int64_t kImageErrorUnknownFormat = 1;
inline constexpr std::int64_t kImageErrorDamaged = 2;
inline constexpr std::int64_t kImageErrorTooLarge = 3;

struct ImageDecodeLimits {
  std::uint32_t maxWidth = 16384;
  std::uint32_t maxHeight = 16384;
  std::uint64_t maxPixels = 16u * 1024 * 1024;  // 64 MiB of pixels
};

class Image : public Object {
  PLATFORM_OBJECT(Image, Object)

 public:
  // Premultiplied RGBA, width * height * 4 bytes; nullptr when the sizes do
  // not match or a side is 0.
  static Ref<Image> imageWithPixels(std::uint32_t width, std::uint32_t height, double scale,
                                    std::vector<std::uint8_t> pixels);
  // A PNG or JPEG stream; nullptr with an error when it cannot be decoded
  // within the limits.
  static Ref<Image> imageWithData(const Bytes& data, double scale = 1.0, Error* error = nullptr);
  static Ref<Image> imageWithContentsOfFile(const std::string& path, double scale = 1.0, Error* error = nullptr);
  // The bundle's image resource of that name: "name@<n>x.png" for the
  // screen's scale (taken as that scale), else "name.png" (scale 1); a name
  // with an extension is looked up as it stands.
  static Ref<Image> imageNamed(const std::string& name, const Bundle& bundle);

  static ImageDecodeLimits decodeLimits();
  static void setDecodeLimits(ImageDecodeLimits limits);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  double scale() const { return scale_; }
  // In points.
  Size size() const { return Size{width_ / scale_, height_ / scale_}; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  // Premultiplied red, green, blue, alpha of one pixel (inside the image).
  std::array<std::uint8_t, 4> pixelAt(std::uint32_t x, std::uint32_t y) const;

  std::string description() const override;

 private:
  Image(std::uint32_t width, std::uint32_t height, double scale, std::vector<std::uint8_t> pixels)
      : width_(width), height_(height), scale_(scale), pixels_(std::move(pixels)) {}

  const std::uint32_t width_;
  const std::uint32_t height_;
  const double scale_;
  const std::vector<std::uint8_t> pixels_;
};

}  // namespace platform
