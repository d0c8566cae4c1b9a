#pragma once

// Stateless helpers of the product family (QVT...) and the shared-client
// family (QVTx_WBLQ...): equality that treats missing and empty alike, a
// random boolean, byte and bit helpers, the process's memory use, the size
// placeholders of image URLs, the user device token and client instance id,
// colour flattening and subview ordering.
//
// A missing value is a null pointer: a null object, or a null pointer to a
// container or string. The container tests take any container with size()
// and ==, so they serve platform::Array, platform::Dictionary, std::set and
// the like:
//
//   QVTAreArraysEqualOrBothEmpty<platform::Array>(nullptr, &empty);  // true
//
// Threading: every function may be called from any thread, except the view
// helper, which belongs to the views' thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/bytes.h"
#include "platform/graphics.h"
#include "platform/locale.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

// Same object (both missing included), or both present and `a` equal to `b`.
bool QVTAreEqualOrBothNil(const platform::Object* a, const platform::Object* b);
bool QVTx_WBLQAreEqualOrBothNil(const platform::Object* a, const platform::Object* b);
template <class A, class B>
bool QVTAreEqualOrBothNil(const platform::Ref<A>& a, const platform::Ref<B>& b) {
  return QVTAreEqualOrBothNil(a.get(), b.get());
}
template <class A, class B>
bool QVTx_WBLQAreEqualOrBothNil(const platform::Ref<A>& a, const platform::Ref<B>& b) {
  return QVTx_WBLQAreEqualOrBothNil(a.get(), b.get());
}

namespace qvtcore::detail {
template <class C>
bool equalOrBothEmpty(const C* a, const C* b, std::size_t countA, std::size_t countB) {
  if (countA == 0 && countB == 0) return true;
  return a == b || (a && b && *a == *b);
}
}  // namespace qvtcore::detail

// Both empty (a missing one counts as empty), or equal.
template <class C>
bool QVTAreArraysEqualOrBothEmpty(const C* a, const C* b) {
  return qvtcore::detail::equalOrBothEmpty(a, b, a ? a->size() : 0, b ? b->size() : 0);
}
template <class C>
bool QVTAreSetsEqualOrBothEmpty(const C* a, const C* b) {
  return QVTAreArraysEqualOrBothEmpty(a, b);
}
template <class C>
bool QVTAreDictionariesEqualOrBothEmpty(const C* a, const C* b) {
  return QVTAreArraysEqualOrBothEmpty(a, b);
}
template <class C>
bool QVTx_WBLQAreArraysEqualOrBothEmpty(const C* a, const C* b) {
  return QVTAreArraysEqualOrBothEmpty(a, b);
}
// Text with attributes: any type with length() and ==.
template <class S>
bool QVTAreNSAttributedStringsEqualOrBothEmpty(const S* a, const S* b) {
  return qvtcore::detail::equalOrBothEmpty(a, b, a ? a->length() : 0, b ? b->length() : 0);
}
bool QVTAreStringsEqualOrBothEmpty(const std::string* a, const std::string* b);
bool QVTAreDataEqualOrBothEmpty(const platform::Bytes* a, const platform::Bytes* b);

bool QVTAreBoolsEqual(bool a, bool b);
bool QVTx_WBLQAreBoolsEqual(bool a, bool b);

// Both present, and one is of the other's class or of a subclass of it.
bool QVTAreSameOrInheritedClasses(const platform::Object* a, const platform::Object* b);
bool QVTx_WBLQAreSameOrInheritedClasses(const platform::Object* a, const platform::Object* b);

// False when `p` is not above 0; otherwise true with probability `p` (always
// for p >= 1).
bool QVTRandomBoolWithProbability(float p);

bool QVTBytesHavePrefix(const void* bytes, std::size_t length, const void* prefix, std::size_t prefixLength);
// The set bits of the low 32 bits.
int QVTCountNonZeroBitsFromBits(std::uint64_t bits);
// `count` null values (none for a count of 0 or less).
platform::Array QVTMutableArrayOfNulls(long count);

// The resident size in bytes; `peak`, when given, receives the peak resident
// size. Both are 0 when the system does not tell.
std::uint64_t QVTGetMemoryUsage(std::uint64_t* peak);

// Image-service URLs give their size by the placeholders "$w" and "$h" or by
// a "size" query parameter, in pixels of the main screen.
std::string QVTx_WBLQStringBySettingSizeInImageURLString(const std::string& url, double width, double height);
std::string QVTx_WBLQStringByReplacingWidthAndHeightInImageURLString(const std::string& url, double width,
                                                                     double height);
std::string QVTx_WBLQStringByAppendingSizeToImageURLString(int size, const std::string& url);

// SHA-256 over the two texts (a null text counts as empty) and a fixed salt:
// 32 bytes, and the same as 64 lowercase hexadecimal characters.
platform::Bytes QVTx_WBLQComputeUserDeviceToken(const char* first, const char* second);
std::string QVTx_WBLQComputeClientInstanceId(const char* first, const char* second);

// The locale text of the shared client's services: the bundle's preferred
// localization's language ("nb" said as "no"), joined with "_" to the
// locale's country when it has one; a Chinese localization is kept whole.
// nullopt when the bundle has no preferred localization.
std::optional<std::string> QVTx_WBLQPalvenorLocaleString(const platform::Ref<platform::Locale>& locale,
                                                         const platform::Ref<platform::Bundle>& bundle);

// A monochrome colour drawn over an opaque monochrome background, as one
// opaque grey; any other pair answers `color` itself.
platform::Ref<platform::Color> QVTx_WBLQFlattenMonochromeColorOnOpaqueBackground(
    const platform::Ref<platform::Color>& color, const platform::Ref<platform::Color>& background);

// Puts `view` behind `otherView` when both are subviews of view's superview
// and `otherView` is behind it now (their places are exchanged).
void QVTx_WBLQOrderSubviews(const platform::Ref<platform::View>& view, const platform::Ref<platform::View>& otherView);
