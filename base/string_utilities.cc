/*
 * Builds small values for other code: printf-style text, bracketed lists, a bounding box,
 * hexadecimal colour text and a tinted copy of an image. The functions share no state and can be
 * called in any order. A null pointer or an empty point list is answered up front, before anything
 * is read through it. The two list overloads differ just in how they turn an element into text and
 * leave brackets and separators to one template.
 */
#include "base/string_utilities.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/device.h"

namespace qvtcore::utils::qvtutils {

std::string QVTx_StringPrintf(const char* format, ...) {
  if (format == nullptr) {
    return {};
  }
  va_list args;
  va_start(args, format);
  char* buffer = nullptr;
  // vasprintf allocates a buffer as long as the text needs and returns the length without the
  // final NUL. The buffer comes from malloc, so it goes back through std::free once the text is
  // copied.
  const int length = vasprintf(&buffer, format, args);
  va_end(args);
  if (length < 0 || buffer == nullptr) {
    return {};
  }
  std::string text(buffer, static_cast<std::size_t>(length));
  std::free(buffer);
  return text;
}

}  // namespace qvtcore::utils::qvtutils

namespace qvtcore::utils::qvtutils {

namespace {

// `print` appends one element straight onto the text it is given, so an element type needs no
// conversion to a temporary string.
template <class T, class Print>
std::string commaDelimited(const std::vector<T>& values, Print print) {
  std::string text = "[";
  for (const T& value : values) {
    if (text.size() > 1) text += ", ";
    print(text, value);
  }
  text += "]";
  return text;
}

}  // namespace

std::string CommaDelimitedStringValues(const std::vector<short>& values) {
  return commaDelimited(values, [](std::string& text, short value) { text += std::to_string(value); });
}

std::string CommaDelimitedStringValues(const std::vector<std::string>& values) {
  return commaDelimited(values, [](std::string& text, const std::string& value) { text += value; });
}

platform::Rect BoundingBoxForPoints(const std::vector<platform::Point>& points) {
  if (points.empty()) return platform::Rect::null();
  // Seeding from the first point, not from zero, keeps the origin out of the box unless a point
  // lies there. This is why the empty list has to return earlier.
  double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
  for (const platform::Point& p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // Corners become origin and size: {1, 5} and {3, 2} give origin {1, 2} and size {2, 3}.
  return platform::Rect{{minX, minY}, {maxX - minX, maxY - minY}};
}

}  // namespace qvtcore::utils::qvtutils

std::string QVTAccessibilityLabelToUse(const std::string& label) { return label; }

std::string QVTHexStringForColorRef(const platform::Color* color) {
  std::string text = "0x";
  if (!color) return text;
  for (double component : color->components()) {
    // Truncated toward zero, kept inside int so the conversion is defined.
    const double scaled = std::clamp(component * 255.0, -2147483648.0, 2147483647.0);
    // NaN passes through the clamp, so it is turned into 0 here and prints as "00". Otherwise the
    // fraction is dropped: 0.5 gives 127.5, then 127, then "7f".
    const int value = std::isnan(scaled) ? 0 : static_cast<int>(scaled);
    char digits[16];
    // The width is a minimum: a component of 2.0 gives 510 and prints as "1fe". Even a negative
    // value needs at most eight digits, which the buffer holds.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(value));
    text += digits;
  }
  return text;
}

platform::Ref<platform::Image> QVTTintedImage(const platform::Ref<platform::Image>& image, const platform::Color* color) {
  if (!color || !image) return image;
  const double scale = platform::mainScreenScale() > 0 ? platform::mainScreenScale() : 1.0;
  const platform::Size size = image->size();
  // The small subtraction keeps rounding noise just above a whole number from adding a pixel, and
  // the lower bound of 1 keeps a zero-sized side from giving an empty bitmap.
  const auto width = static_cast<std::uint32_t>(std::max(1.0, std::ceil(size.width * scale - 1e-9)));
  const auto height = static_cast<std::uint32_t>(std::max(1.0, std::ceil(size.height * scale - 1e-9)));
  // The fill, premultiplied; destination-in then keeps it at the image's alpha.
  const auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  const double alpha = unit(color->alpha());
  const double fill[4] = {unit(color->red()) * alpha, unit(color->green()) * alpha, unit(color->blue()) * alpha, alpha};
  // Source pixels per output pixel. With an image scale of 3 on a screen scale of 2 it is 1.5, so
  // output row 1 samples at 1.5 * 1.5 = 2.25, which is source row 2.
  const double toSource = image->scale() / scale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The half samples at the pixel's centre, and the minimum keeps the last row inside the
    // source.
    const auto sy = std::min<std::uint32_t>(image->height() - 1, static_cast<std::uint32_t>((y + 0.5) * toSource));
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto sx = std::min<std::uint32_t>(image->width() - 1, static_cast<std::uint32_t>((x + 0.5) * toSource));
      const double coverage = image->pixelAt(sx, sy)[3] / 255.0;
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // All four channels are scaled by the same coverage, so the result stays premultiplied: a
      // fill of 0.5 under alpha 128 rounds to 64.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::lround(fill[c] * coverage * 255.0));
    }
  }
  return platform::Image::imageWithPixels(width, height, scale, std::move(pixels));
}
