#pragma once

// Small string utilities shared by the library and exported for the SDKs.
//
//   std::string name = qvtcore::utils::qvtutils::QVTx_StringPrintf("%s_%d", prefix, 7);
//
// Threading: the functions keep no state; call them from any thread.

#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/image.h"
#include "platform/ref.h"

namespace qvtcore::utils::qvtutils {

// The text that the C library's printf-style formatting gives for `format`
// and the arguments, of any length; an empty text when formatting fails.
std::string QVTx_StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[1, -2, 3]": the values between brackets, separated by ", ". A separator
// is written only once the text holds more than "[", so empty strings at the
// front leave no separator behind them ({"", "b"} gives "[b]").
std::string CommaDelimitedStringValues(const std::vector<short>& values);
std::string CommaDelimitedStringValues(const std::vector<std::string>& values);

// The smallest rectangle holding every point; the null rectangle for none.
platform::Rect BoundingBoxForPoints(const std::vector<platform::Point>& points);

}  // namespace qvtcore::utils::qvtutils

// The accessibility label to show for `label`: the label itself.
std::string QVTAccessibilityLabelToUse(const std::string& label);

// "0x" and two hexadecimal digits per component of the colour, in its
// space's order with alpha last (each component times 255, truncated):
// opaque red is "0xff0000ff". A null colour gives "0x".
std::string QVTHexStringForColorRef(const platform::Color* color);

// A silhouette of `image` in `color`: the colour wherever the image has
// coverage, at the image's alpha; the image itself without a colour. It is
// drawn at the image's size in points and the screen's scale (pixels
// sampled from the nearest source pixel when the two scales differ).
platform::Ref<platform::Image> QVTTintedImage(const platform::Ref<platform::Image>& image, const platform::Color* color);
