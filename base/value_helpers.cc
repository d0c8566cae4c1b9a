/*
 * Compares values that may be missing, and derives small results such as image URLs sized for the
 * screen, a hashed device token, a locale text and a flattened grey. Several QVTx_WBLQ functions
 * forward to their QVT counterpart or share a helper with it, so changing one changes both. Pixel
 * sizes pass through truncateTo, which keeps extreme doubles away from an undefined integer
 * conversion. The only state kept between calls is one random engine per thread.
 */
#include "base/value_helpers.h"

#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/check.h"
#include "platform/class_info.h"
#include "platform/device.h"
#include "platform/format.h"

namespace {

// Truncation toward zero that stays defined for values no integer holds:
// NaN reads as 0, and out-of-range values saturate.
template <class I>
I truncateTo(double value) {
  // Must come first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(value)) return 0;
  constexpr double lowest = static_cast<double>(std::numeric_limits<I>::min());
  // The first power of two above the largest value.
  constexpr double limit = -lowest;
  if (value <= lowest) return std::numeric_limits<I>::min();
  // For int the limit is 2147483648.0, so 2147483647.9 still truncates normally. For long long the
  // largest value has no exact double, while 2^63 does, hence the test against the power of two.
  if (value >= limit) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// The target must not be empty, since an empty one matches at every position and the loop would
// not end. The search resumes after the inserted text, so a replacement is not itself searched.
void replaceAll(std::string& text, std::string_view target, const std::string& replacement) {
  for (std::size_t at = text.find(target); at != std::string::npos; at = text.find(target, at + replacement.size())) {
    text.replace(at, target.size(), replacement);
  }
}

bool sameOrInherited(const platform::Object* a, const platform::Object* b) {
  if (!a || !b) return false;
  // Tested both ways, so the order of the arguments does not matter. Two sibling subclasses of a
  // common base answer false.
  return a->isKindOfClass(b->classInfo()) || b->isKindOfClass(a->classInfo());
}

// Part of the token's definition: the server derives the same value.
constexpr char kDeviceTokenSalt[] = "KRVPAccountMarkHash";

}  // namespace

bool QVTAreEqualOrBothNil(const platform::Object* a, const platform::Object* b) {
  // Identity covers the case of both null. After that both must be present, and a's isEqual
  // decides.
  return a == b || (a && b && a->isEqual(b));
}
bool QVTx_WBLQAreEqualOrBothNil(const platform::Object* a, const platform::Object* b) {
  return QVTAreEqualOrBothNil(a, b);
}

bool QVTAreStringsEqualOrBothEmpty(const std::string* a, const std::string* b) {
  return QVTAreArraysEqualOrBothEmpty(a, b);
}
bool QVTAreDataEqualOrBothEmpty(const platform::Bytes* a, const platform::Bytes* b) {
  return QVTAreArraysEqualOrBothEmpty(a, b);
}

// For booleans proper, XOR with 1 of their XOR is plain equality.
bool QVTAreBoolsEqual(bool a, bool b) { return a == b; }
bool QVTx_WBLQAreBoolsEqual(bool a, bool b) { return a == b; }

bool QVTAreSameOrInheritedClasses(const platform::Object* a, const platform::Object* b) {
  return sameOrInherited(a, b);
}
bool QVTx_WBLQAreSameOrInheritedClasses(const platform::Object* a, const platform::Object* b) {
  return sameOrInherited(a, b);
}

bool QVTRandomBoolWithProbability(float p) {
  // Written as a negation so that NaN is refused too.
  if (!(p > 0)) return false;
  // One engine per thread, seeded on that thread's first use, needs no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  const std::uint32_t r = static_cast<std::uint32_t>(engine());
  // r / 2^32 lies in [0, 1), so p = 1 always passes, and p = 0.5 passes for r up to 2^31. A double
  // holds each 32-bit r exactly.
  return static_cast<double>(p) >= std::ldexp(static_cast<double>(r), -32);
}

bool QVTBytesHavePrefix(const void* bytes, std::size_t length, const void* prefix, std::size_t prefixLength) {
  if (length < prefixLength) return false;
  // An empty prefix is answered before memcmp, which may not be given null pointers even for zero
  // bytes.
  return prefixLength == 0 || std::memcmp(bytes, prefix, prefixLength) == 0;
}

// The cast drops the upper half: 0x100000001 counts as 1.
int QVTCountNonZeroBitsFromBits(std::uint64_t bits) { return std::popcount(static_cast<std::uint32_t>(bits)); }

platform::Array QVTMutableArrayOfNulls(long count) {
  // The sign is tested before the cast, because -1 as a size_t would be an enormous count.
  return count > 0 ? platform::Array(static_cast<std::size_t>(count)) : platform::Array();
}

std::uint64_t QVTGetMemoryUsage(std::uint64_t* peak) {
  std::optional<platform::MemoryUsage> usage = platform::processMemoryUsage();
  // Written on failure as well, so the caller's variable never keeps an old value.
  if (peak) *peak = usage ? usage->peakResidentBytes : 0;
  return usage ? usage->residentBytes : 0;
}

std::string QVTx_WBLQStringBySettingSizeInImageURLString(const std::string& url, double width, double height) {
  // One placeholder is enough to choose replacement. Without any, only the width is used and the
  // height is ignored.
  if (url.find("$w") == std::string::npos && url.find("$h") == std::string::npos) {
    return QVTx_WBLQStringByAppendingSizeToImageURLString(truncateTo<int>(width), url);
  }
  return QVTx_WBLQStringByReplacingWidthAndHeightInImageURLString(url, width, height);
}

std::string QVTx_WBLQStringByReplacingWidthAndHeightInImageURLString(const std::string& url, double width,
                                                                     double height) {
  // The scale is cut to a whole number before multiplying, unlike in the appending function: at a
  // scale of 2.5, a width of 100 gives 200 here and 250 there.
  const double scale = static_cast<double>(truncateTo<long long>(platform::mainScreenScale()));
  std::string result = url;
  replaceAll(result, "$w", std::to_string(truncateTo<long long>(width * scale)));
  replaceAll(result, "$h", std::to_string(truncateTo<long long>(height * scale)));
  return result;
}

std::string QVTx_WBLQStringByAppendingSizeToImageURLString(int size, const std::string& url) {
  const int pixels = truncateTo<int>(platform::mainScreenScale() * size);
  // Starts a query when the URL has none, and otherwise extends the existing one.
  const char* separator = url.find('?') == std::string::npos ? "?" : "&";
  return url + platform::stringWithFormat("%ssize=%d", separator, pixels);
}

// Hashes the first text, the second and the salt in that order, without separators or terminating
// zeros. The server derives the same value, so changing the order or a single byte changes every
// token.
platform::Bytes QVTx_WBLQComputeUserDeviceToken(const char* first, const char* second) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null context is never used. EVP_MD_CTX_free below
  // accepts null, which lets both outcomes share one cleanup.
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, first ? first : "", first ? std::strlen(first) : 0) == 1 &&
            EVP_DigestUpdate(context, second ? second : "", second ? std::strlen(second) : 0) == 1 &&
            EVP_DigestUpdate(context, kDeviceTokenSalt, sizeof kDeviceTokenSalt - 1) == 1 &&
            EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
  EVP_MD_CTX_free(context);
  // SHA-256 fails only when the crypto library cannot allocate.
  PLATFORM_CHECK(ok && digestLength == 32);
  return platform::Bytes(digest, digestLength);
}

std::string QVTx_WBLQComputeClientInstanceId(const char* first, const char* second) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The high half of each byte comes first, so 0x0A gives "0a" and 32 bytes give 64 characters.
  for (std::uint8_t byte : QVTx_WBLQComputeUserDeviceToken(first, second)) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

std::optional<std::string> QVTx_WBLQPalvenorLocaleString(const platform::Ref<platform::Locale>& locale,
                                                         const platform::Ref<platform::Bundle>& bundle) {
  // Without a localization there is no language to name; "(null)_US" would
  // name none.
  if (!bundle) return std::nullopt;
  const std::vector<std::string> localizations = bundle->preferredLocalizations();
  if (localizations.empty()) return std::nullopt;
  const std::string& localization = localizations.front();
  // "pt_BR" gives "pt"; without a "_" the whole localization is the language.
  std::string language = localization.substr(0, localization.find('_'));
  // Returned before the country is added, so "zh_TW" stays "zh_TW" whatever the locale says.
  if (language == "zh") return localization;
  if (language == "nb") language = "no";
  // The country comes from the locale, not from the localization: "pt_BR" with a US locale gives
  // "pt_US". A null locale leaves the language alone.
  std::optional<std::string> country = locale ? locale->countryCode() : std::nullopt;
  return country ? language + "_" + *country : language;
}

platform::Ref<platform::Color> QVTx_WBLQFlattenMonochromeColorOnOpaqueBackground(
    const platform::Ref<platform::Color>& color, const platform::Ref<platform::Color>& background) {
  if (!color || !background) return color;
  // white() is read only once both colours are known to be monochrome. The background must be
  // fully opaque, because the result is given alpha 1.
  if (color->colorSpaceModel() != platform::ColorSpaceModel::Monochrome ||
      background->colorSpaceModel() != platform::ColorSpaceModel::Monochrome || background->alpha() != 1.0) {
    return color;
  }
  // Blends from the background toward the colour by its alpha: black at alpha 0.25 over white
  // gives (0 - 1) * 0.25 + 1 = 0.75.
  const double white = (color->white() - background->white()) * color->alpha() + background->white();
  return platform::Color::colorWithWhite(white, 1.0);
}

void QVTx_WBLQOrderSubviews(const platform::Ref<platform::View>& view, const platform::Ref<platform::View>& otherView) {
  if (!view || !otherView) return;
  platform::Ref<platform::View> parent = view->superview();
  if (!parent) return;
  const auto& subviews = parent->subviews();
  // The subview count serves as "not found", as no valid index reaches it.
  std::size_t viewIndex = subviews.size(), otherIndex = subviews.size();
  for (std::size_t i = 0; i < subviews.size(); ++i) {
    if (subviews[i] == view) viewIndex = i;
    if (subviews[i] == otherView) otherIndex = i;
  }
  // Catches an `otherView` that has a different superview.
  if (viewIndex == subviews.size() || otherIndex == subviews.size()) return;
  // A lower index is further back. [other, x, view] becomes [view, x, other], so views in between
  // keep their places; if `view` is already behind, or both are the same view, nothing moves.
  if (otherIndex < viewIndex) parent->exchangeSubviewAtIndex(viewIndex, otherIndex);
}
