#pragma once

// Text sizing for the SDKs' own controls (the string and attributed-string
// additions of the shared client code): the font size that makes a text fit
// a box, and the size a text takes with a font, a width limit and a
// line-break mode, optionally rounded up to whole points.
//
//   double size = QVTx_wblq_fontSizeWithFont("Open now", *font, {120, 20}, 9);
//   platform::Size s = QVTx_wblq_sizeWithFont(text, *font, {200, 1000}, platform::kLineBreakByWordWrapping, true);
//
// Measuring goes through the platform's text measurer (platform/text.h).
//
// Threading: any thread the measurer allows (the default one: any).

#include <string>

#include "platform/graphics.h"
#include "platform/text.h"

// The point size, stepping down by whole points from the font's own size,
// at which the wrapped text fits the box's height and every word fits its
// width on one line; never below `minimumFontSize` (nor below 1 point). A
// box of height 0 gives 0.
double QVTx_wblq_fontSizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                  double minimumFontSize);
// The text on one line in the font.
platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font);
// The text laid out within `size` (each side at most the limit), rounded up
// to whole points when asked.
platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                      platform::LineBreakMode lineBreakMode, bool ceilResult);
// The same, wrapping by words.
platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, platform::Size size,
                                      bool ceilResult);
// The platform's older one-line sizing that shrinks the font to fit `width`.
platform::Size QVTx_wblq_sizeWithFont(const std::string& text, const platform::Font& font, double minFontSize,
                                      double* actualFontSize, double width, platform::LineBreakMode lineBreakMode);

// The size of an attributed string within `size`: truncating and clipping
// paragraph styles measure as word wrapping (each paragraph keeps the rest
// of its style), text without a font takes `defaultFont`, and `ceilResult`
// makes the rectangle integral. An empty string is the zero size.
platform::Size QVTx_wblq_sizeConstrainedToSize(const platform::AttributedString& text, platform::Size size,
                                               bool ceilResult, const platform::Ref<platform::Font>& defaultFont);
