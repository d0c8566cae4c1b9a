/*
 * Measures, compares, prints, parses, archives and hashes coordinates in degrees, and keeps
 * latitude/longitude boxes that may cross the 180th meridian. The free functions mark a missing
 * coordinate with kQVTCoordinateInvalid, while QVTCoordinateBounds uses the platform's own invalid
 * coordinate and validity test. The trigonometry lives in qvtcore::math and works in radians, so
 * callers convert first. A box whose west is greater than its east crosses the meridian, and its
 * longitude tests and growth go through the range helpers, which know this rule. Growing a box
 * ends in updateIncludingBoundsSouthWest, which ignores invalid input.
 */
#include "base/coordinate.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "platform/class_info.h"

using platform::LocationCoordinate2D;
using platform::Ref;

// A marker recognised by exact comparison, so a missing coordinate must be passed on unchanged and
// never be computed with.
LocationCoordinate2D kQVTCoordinateInvalid{DBL_MAX, DBL_MAX};
double kQVTAngleInvalid = -DBL_MAX;
double kQVTCoordinateEarthMeanRadiusMeters = 6371009.0;
// Constant-initialised, so it holds its value before any other static
// initialiser can read it.
QVTCoordinateRectangle kQVTCoordinateRectangleInvalid{{DBL_MAX, DBL_MAX}, {DBL_MAX, DBL_MAX}};

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// One marked component is enough to make the whole coordinate missing.
bool isMissing(LocationCoordinate2D c) {
  return c.latitude == kQVTCoordinateInvalid.latitude || c.longitude == kQVTCoordinateInvalid.longitude;
}

// 0 when both are missing, NaN when one is, nothing when neither is.
std::optional<double> missingResult(LocationCoordinate2D a, LocationCoordinate2D b) {
  // Shared by the distance and bearing functions. NaN fails every ordered comparison, so a "nearer
  // than" test against a half-missing pair is false.
  const bool aMissing = isMissing(a);
  const bool bMissing = isMissing(b);
  if (aMissing && bMissing) return 0.0;
  if (aMissing || bMissing) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// A double truncated toward zero into int64, saturating, NaN as 0.
std::int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double beyond the int64 range, since INT64_MAX itself has no exact double.
  // Casting a value out of range is undefined, hence the checks before the cast.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

bool isScannerWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skipWhiteSpace(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isScannerWhiteSpace(text[pos])) ++pos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One decimal number at `pos` ([+-] digits [. digits] [e[+-]digits], or
// starting at the point), read in the C locale whatever the process's is.
std::optional<double> scanDecimal(std::string_view text, std::size_t& pos) {
  // Works on a copy of the position: `pos` moves only when a number was read, so a failure leaves
  // the caller where it was.
  std::size_t p = pos;
  bool negative = false;
  // The sign is taken by hand because std::from_chars does not accept a leading "+".
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const std::size_t start = p;
  std::size_t digits = 0;
  while (p < text.size() && isDigit(text[p])) ++p, ++digits;
  if (p < text.size() && text[p] == '.') {
    ++p;
    while (p < text.size() && isDigit(text[p])) ++p, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" fail.
  if (digits == 0) return std::nullopt;
  // An exponent counts only if a digit follows. In "2e" the number is 2 and the position stays at
  // the "e", which the caller then meets as unexpected text.
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
    if (q < text.size() && isDigit(text[q])) {
      while (q < text.size() && isDigit(text[q])) ++q;
      p = q;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + p, value, std::chars_format::general);
  // Also refuses a number that a double cannot hold, such as "1e999".
  if (ec != std::errc() || end != text.data() + p) return std::nullopt;
  pos = p;
  return negative ? -value : value;
}

// W <= x <= E, or for a range across the 180th meridian (W > E) x >= W or x <= E.
bool longitudeRangeContains(double west, double east, double x) {
  // For the range 170 to -170, 175 passes the first comparison and -175 the second, while 0 fails
  // both.
  return west <= east ? (west <= x && x <= east) : (x >= west || x <= east);
}

bool longitudeRangesOverlap(double west, double east, double otherWest, double otherEast) {
  // Both directions are needed when one range lies inside the other: -10 to 10 has neither end
  // within -5 to 5, but both ends of the smaller one lie within the larger.
  return longitudeRangeContains(otherWest, otherEast, east) || longitudeRangeContains(otherWest, otherEast, west) ||
         longitudeRangeContains(west, east, otherEast) || longitudeRangeContains(west, east, otherWest);
}

// Brought into [0, 360) by one turn either way.
double eastwardGap(double d) {
  // Two longitudes within -180 to 180 differ by at most 360, so one turn is enough. From 170 east
  // to -175 the difference is -345, which becomes 15.
  if (d < 0) return d + 360.0;
  if (d >= 360.0) return d - 360.0;
  return d;
}

}  // namespace

// Treats the area as flat and scales the longitude difference by the cosine of the mean latitude.
// It avoids the root and the inverse sine, so it suits comparing short distances; the result is in
// square metres.
double QVTCoordinatesFastDistanceSquared(LocationCoordinate2D a, LocationCoordinate2D b) {
  if (auto r = missingResult(a, b)) return *r;
  double dLng = b.longitude - a.longitude;
  // The shorter way leads across the 180th meridian: from 179 to -179 the plain difference is
  // -358, and this makes it 2. The sign is lost, which does not matter because the value is
  // squared.
  if (a.longitude * b.longitude < 0 && std::fabs(a.longitude) + std::fabs(b.longitude) > 180.0) {
    dLng = 360.0 - std::fabs(b.longitude - a.longitude);
  }
  const double x = dLng * kRadiansPerDegree * std::cos((a.latitude + b.latitude) / 2 * kRadiansPerDegree);
  const double y = (b.latitude - a.latitude) * kRadiansPerDegree;
  const double radius = kQVTCoordinateEarthMeanRadiusMeters;
  return (y * y + x * x) * radius * radius;
}

// Great-circle distance in metres: the angle between the points, in radians, times the mean
// radius. Two points on the equator 90 degrees apart are about 10,007.6 km from each other.
double QVTCoordinatesDistance(LocationCoordinate2D a, LocationCoordinate2D b) {
  if (auto r = missingResult(a, b)) return *r;
  return qvtcore::math::DistanceUnitRadius(a.latitude * kRadiansPerDegree, a.longitude * kRadiansPerDegree,
                                           b.latitude * kRadiansPerDegree, b.longitude * kRadiansPerDegree) *
         kQVTCoordinateEarthMeanRadiusMeters;
}

// The result is in radians, clockwise from north, between -pi and pi; due east is pi/2.
double QVTCoordinatesInitialBearing(LocationCoordinate2D a, LocationCoordinate2D b) {
  if (auto r = missingResult(a, b)) return *r;
  return qvtcore::math::InitialBearing(a.latitude * kRadiansPerDegree, a.longitude * kRadiansPerDegree,
                                       b.latitude * kRadiansPerDegree, b.longitude * kRadiansPerDegree);
}

// The tolerance is in degrees and applies to each axis separately. Unlike QVTCoordinatesAreEqual,
// two missing coordinates are not close.
bool QVTCoordinatesAreClose(LocationCoordinate2D a, LocationCoordinate2D b, double tolerance) {
  if (a.latitude == kQVTCoordinateInvalid.latitude || a.longitude == kQVTCoordinateInvalid.longitude ||
      b.latitude == kQVTCoordinateInvalid.latitude || b.longitude == kQVTCoordinateInvalid.longitude) {
    return false;
  }
  return std::fabs(a.latitude - b.latitude) <= tolerance && std::fabs(a.longitude - b.longitude) <= tolerance;
}

bool QVTCoordinatesAreEqual(LocationCoordinate2D a, LocationCoordinate2D b) {
  const bool aMissing = isMissing(a);
  const bool bMissing = isMissing(b);
  // Two missing coordinates are equal even if different components carry the marker; a missing one
  // never equals a real one.
  if (aMissing || bMissing) return aMissing && bMissing;
  return std::fabs(a.latitude - b.latitude) <= 2e-6 && std::fabs(a.longitude - b.longitude) <= 2e-6;
}

std::string QVTCoordinateToString(LocationCoordinate2D coord) {
  if (isMissing(coord)) return "(invalid coord)";
  // The first call only measures, because "%f" prints large values in full and no fixed buffer
  // size is obvious. The second writes the text, its terminator landing in the string's own end
  // slot.
  const int length = std::snprintf(nullptr, 0, "(%f, %f)", coord.latitude, coord.longitude);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "(%f, %f)", coord.latitude, coord.longitude);
  return text;
}

Ref<platform::ValueBox> QVTCoordinateToValue(LocationCoordinate2D coord) {
  // Latitude comes first; QVTCoordinateFromValue reads the pair back in the same order.
  const double pair[2] = {coord.latitude, coord.longitude};
  return platform::ValueBox::valueWithBytes(pair, sizeof pair, kQVTCoordinateValueObjCType);
}

LocationCoordinate2D QVTCoordinateFromValue(const platform::ValueBox* value) {
  double pair[2];
  // The order of the checks matters: `pair` is uninitialised and is read only once getValue has
  // succeeded.
  if (value == nullptr || value->objCType() != kQVTCoordinateValueObjCType || !value->getValue(pair, sizeof pair)) {
    return kQVTCoordinateInvalid;
  }
  return {pair[0], pair[1]};
}

void QVTCoordinateEncodeToCoder(platform::KeyedArchiver& coder, const std::string& key, LocationCoordinate2D coord) {
  // The key suffixes are part of the archive format and must match those in
  // QVTCoordinateDecodeFromCoder, or stored coordinates read back as missing.
  coder.encodeDouble(coord.latitude, key + "Lat");
  coder.encodeDouble(coord.longitude, key + "Long");
}

LocationCoordinate2D QVTCoordinateDecodeFromCoder(platform::KeyedUnarchiver& coder, const std::string& key) {
  const std::string latKey = key + "Lat";
  const std::string lngKey = key + "Long";
  // Both halves are looked up first, so an archive holding only one gives the invalid coordinate
  // instead of half a pair.
  if (!coder.containsValueForKey(latKey) || !coder.containsValueForKey(lngKey)) return kQVTCoordinateInvalid;
  return {coder.decodeDoubleForKey(latKey), coder.decodeDoubleForKey(lngKey)};
}

// Accepts exactly two numbers around one comma, with white space allowed around each: " 48.5 ,
// -2.25" gives (48.5, -2.25). The position runs through every step, and the first mismatch gives
// the invalid coordinate.
LocationCoordinate2D QVTCoordinateFromCommaSeparatedString(std::optional<std::string_view> text) {
  if (!text) return kQVTCoordinateInvalid;
  std::size_t pos = 0;
  skipWhiteSpace(*text, pos);
  const std::optional<double> latitude = scanDecimal(*text, pos);
  if (!latitude) return kQVTCoordinateInvalid;
  skipWhiteSpace(*text, pos);
  if (pos >= text->size() || (*text)[pos] != ',') return kQVTCoordinateInvalid;
  ++pos;
  skipWhiteSpace(*text, pos);
  const std::optional<double> longitude = scanDecimal(*text, pos);
  if (!longitude) return kQVTCoordinateInvalid;
  skipWhiteSpace(*text, pos);
  // The whole text must be used up, so "48.5,2x" is refused. The degree range is not checked here.
  if (pos != text->size()) return kQVTCoordinateInvalid;
  return {*latitude, *longitude};
}

std::uint64_t QVTCoordinateHash(LocationCoordinate2D coord) {
  if (isMissing(coord)) return 1;
  // For (1.0, 2.0) this is 100 * 31 + 200 = 3,300. The conversion saturates, so even huge
  // components give a defined value.
  return static_cast<std::uint64_t>(saturatingInt64(coord.latitude * 100 * 31 + coord.longitude * 100));
}

namespace qvtcore::math {

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Values outside the int32 range are
// clamped before the cast, which would be undefined for them.
std::int32_t Int32RoundSlow(double value) {
  if (std::isnan(value)) return INT32_MIN;
  // std::round is exact: 0.49999999999999994 + 0.5 would round up to 1.
  const double rounded = std::round(value);
  if (rounded >= 2147483647.0) return INT32_MAX;
  if (rounded <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(rounded);
}

// Despite its name this is no distance but the squared sine of half the angle between the points,
// from 0 to 1. DistanceUnitRadius turns it into the angle.
double HaversineDistance(double lat1, double lat2, double dLng) {
  const double sinLat = std::sin((lat1 - lat2) / 2);
  const double sinLng = std::sin(dLng / 2);
  return sinLat * sinLat + std::cos(lat1) * std::cos(lat2) * sinLng * sinLng;
}

double DistanceUnitRadius(double lat1, double lng1, double lat2, double lng2) {
  // Rounding can push the root of nearly antipodal points just above 1,
  // where asin has no value.
  const double root = std::sqrt(HaversineDistance(lat1, lat2, lng1 - lng2));
  return 2 * std::asin(std::fmin(root, 1.0));
}

double InitialBearing(double lat1, double lng1, double lat2, double lng2) {
  const double dLng = lng2 - lng1;
  const double sinHalf = std::sin(dLng / 2);
  // The second argument equals cos(lat1) * sin(lat2) - sin(lat1) * cos(lat2) * cos(dLng),
  // rewritten with sines of the differences. The textbook form subtracts two nearly equal products
  // for close points and loses digits. Identical points give 0.
  return std::atan2(std::sin(dLng) * std::cos(lat2),
                    std::sin(lat2 - lat1) + 2 * std::sin(lat1) * std::cos(lat2) * sinHalf * sinHalf);
}

std::uint32_t RoundUpToPowerOfTwo(std::uint32_t value) {
  if (value == 0) return 1;
  // Starting from value - 1 keeps exact powers: 8 becomes 7, then 8 again. The shifts copy the
  // highest set bit into every lower one, so 5 goes to 4, then 7, then 8. Above 2^31 all 32 bits
  // are set and the final addition wraps to 0.
  std::uint32_t v = value - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

}  // namespace qvtcore::math

PLATFORM_DEFINE_CLASS(QVTCoordinateBounds, platform::Object)

Ref<QVTCoordinateBounds> QVTCoordinateBounds::create() {
  // Both corners start out invalid, which marks the box as empty; the first valid update then sets
  // them outright.
  return Ref<QVTCoordinateBounds>(
      new QVTCoordinateBounds(platform::kLocationCoordinate2DInvalid, platform::kLocationCoordinate2DInvalid));
}

Ref<QVTCoordinateBounds> QVTCoordinateBounds::initWithSouthWest(LocationCoordinate2D southWest,
                                                                LocationCoordinate2D northEast) {
  // The corners are taken as given. A west greater than the east is kept and means a box across
  // the 180th meridian.
  return Ref<QVTCoordinateBounds>(new QVTCoordinateBounds(southWest, northEast));
}

// The two points may be any opposite corners, in any order. If either is invalid, the box stays
// empty.
Ref<QVTCoordinateBounds> QVTCoordinateBounds::initWithCoordinate(LocationCoordinate2D a, LocationCoordinate2D b) {
  Ref<QVTCoordinateBounds> bounds = create();
  bounds->updateIncludingCoordinate(a, b);
  return bounds;
}

bool QVTCoordinateBounds::isValid() const {
  return platform::locationCoordinate2DIsValid(southWest_) && platform::locationCoordinate2DIsValid(northEast_);
}

bool QVTCoordinateBounds::containsCoordinate(LocationCoordinate2D coord) const {
  if (!isValid()) return false;
  return southWest_.latitude <= coord.latitude && coord.latitude <= northEast_.latitude &&
         longitudeRangeContains(southWest_.longitude, northEast_.longitude, coord.longitude);
}

bool QVTCoordinateBounds::intersectsBounds(const QVTCoordinateBounds* other) const {
  // Validity comes before the identity check, so an empty box does not even intersect itself.
  // Boxes that only touch along an edge do intersect.
  if (other == nullptr || !isValid() || !other->isValid()) return false;
  if (other == this) return true;
  if (other->southWest_.latitude > northEast_.latitude || southWest_.latitude > other->northEast_.latitude) {
    return false;
  }
  return longitudeRangesOverlap(southWest_.longitude, northEast_.longitude, other->southWest_.longitude,
                                other->northEast_.longitude);
}

LocationCoordinate2D QVTCoordinateBounds::center() const {
  if (!isValid()) return platform::kLocationCoordinate2DInvalid;
  const double latitude = (northEast_.latitude + southWest_.latitude) / 2;
  const double west = southWest_.longitude;
  const double east = northEast_.longitude;
  if (west <= east) return {latitude, (east + west) / 2};
  // East is one turn short when the box crosses the meridian, so 360 is added before halving: 160
  // to -170 gives 175.
  double longitude = (east + west + 360.0) / 2;
  if (longitude < -180.0 || longitude >= 180.0) {
    // Brings the result back into -180 to 180, the upper end excluded. From 170 to -160 the mean
    // is 185, which becomes -175. The inner + 360 keeps fmod's argument from being negative.
    longitude = std::fmod(std::fmod(longitude + 180.0, 360.0) + 360.0, 360.0) - 180.0;
  }
  return {latitude, longitude};
}

Ref<QVTCoordinateBounds> QVTCoordinateBounds::includingCoordinate(LocationCoordinate2D coord) const {
  // Nothing to add, so the answer is this very object and not a copy; updating the result would
  // update this box too.
  if (!platform::locationCoordinate2DIsValid(coord)) return Ref<QVTCoordinateBounds>(const_cast<QVTCoordinateBounds*>(this));
  Ref<QVTCoordinateBounds> bounds = initWithSouthWest(southWest_, northEast_);
  bounds->updateIncludingBoundsSouthWest(coord, coord);
  return bounds;
}

Ref<QVTCoordinateBounds> QVTCoordinateBounds::includingBounds(const QVTCoordinateBounds* other) const {
  const bool otherValid = other != nullptr && other->isValid();
  if (isValid() && otherValid) {
    Ref<QVTCoordinateBounds> bounds = initWithSouthWest(southWest_, northEast_);
    bounds->updateIncludingBoundsSouthWest(other->southWest_, other->northEast_);
    return bounds;
  }
  if (isValid()) return Ref<QVTCoordinateBounds>(const_cast<QVTCoordinateBounds*>(this));
  // This box is empty, so the answer is `other` as it was passed in, valid or not, and again not a
  // copy.
  return Ref<QVTCoordinateBounds>(const_cast<QVTCoordinateBounds*>(other));
}

void QVTCoordinateBounds::updateIncludingCoordinate(LocationCoordinate2D a, LocationCoordinate2D b) {
  if (!platform::locationCoordinate2DIsValid(a) || !platform::locationCoordinate2DIsValid(b)) return;
  const double south = std::fmin(a.latitude, b.latitude);
  const double north = std::fmax(a.latitude, b.latitude);
  const double lo = std::fmin(a.longitude, b.longitude);
  const double hi = std::fmax(a.longitude, b.longitude);
  // Across the 180th meridian when that is the shorter way.
  const bool crosses = hi - lo > 180.0;
  // For longitudes 170 and -170 the difference is 340, so the box runs from 170 east to -170 and
  // is 20 degrees wide. At exactly 180 it does not cross.
  updateIncludingBoundsSouthWest({south, crosses ? hi : lo}, {north, crosses ? lo : hi});
}

void QVTCoordinateBounds::updateIncludingBoundsSouthWest(LocationCoordinate2D southWest,
                                                         LocationCoordinate2D northEast) {
  // A corner that is no coordinate would spread the box over nonsense
  // latitudes (the platform's invalid coordinate has latitude -180).
  if (!platform::locationCoordinate2DIsValid(southWest) || !platform::locationCoordinate2DIsValid(northEast)) return;
  // An empty box has no extent to merge with, so it takes over the new corners as they are.
  if (!isValid()) {
    southWest_ = southWest;
    northEast_ = northEast;
    return;
  }
  const double north = std::fmax(northEast_.latitude, northEast.latitude);
  const double south = std::fmin(southWest_.latitude, southWest.latitude);
  const double w = southWest_.longitude;
  const double e = northEast_.longitude;
  const double iw = southWest.longitude;
  const double ie = northEast.longitude;
  double west;
  double east;
  if (!longitudeRangesOverlap(w, e, iw, ie)) {
    // Grow toward the nearer side; a tie grows west.
    const double gapEast = eastwardGap(iw - e);
    // For a box from 0 to 10 and a point at 20, the gap is 10 going east and 340 going west, so
    // the box grows east to 20. A point at -170 gives 180 and 170, so it grows west.
    const double gapWest = eastwardGap(w - ie);
    if (gapEast < gapWest) {
      west = w;
      east = ie;
    } else {
      west = iw;
      east = e;
    }
  } else if (ie != iw && e != w && !(iw == w && ie == e) && longitudeRangeContains(iw, ie, w) &&
             longitudeRangeContains(iw, ie, e) && longitudeRangeContains(w, e, iw) &&
             longitudeRangeContains(w, e, ie)) {
    // Each range holds both ends of the other: together they go all round.
    west = -180.0;
    // Example: -100 to 100 together with 90 across the meridian to -90. The branch below would
    // take both ends from the second range and lose everything between -90 and 90.
    east = 179.999999;
  } else {
    // An end moves outward only where the other range reaches past it: 0 to 10 with 5 to 20 gives
    // 0 to 20. Two identical ranges also come here, by the exception in the condition above, and
    // keep their corners.
    east = longitudeRangeContains(iw, ie, e) ? ie : e;
    west = longitudeRangeContains(iw, ie, w) ? iw : w;
  }
  southWest_ = {south, west};
  northEast_ = {north, east};
}

bool QVTCoordinateBounds::isEqual(const platform::Object* other) const {
  if (other == this) return true;
  const auto* bounds = dynamic_cast<const QVTCoordinateBounds*>(other);
  if (bounds == nullptr) return false;
  // All empty boxes are equal, whatever their corners hold. Valid ones are compared exactly,
  // without the tolerance used for single coordinates.
  if (!isValid() && !bounds->isValid()) return true;
  return southWest_.latitude == bounds->southWest_.latitude && southWest_.longitude == bounds->southWest_.longitude &&
         northEast_.latitude == bounds->northEast_.latitude && northEast_.longitude == bounds->northEast_.longitude;
}

std::size_t QVTCoordinateBounds::hash() const {
  // Empty boxes compare equal, so they must share one hash value.
  if (!isValid()) return 0;
  std::size_t h = 0;
  for (double d : {southWest_.latitude, southWest_.longitude, northEast_.latitude, northEast_.longitude}) {
    // + 0.0 makes -0.0 and 0.0, which compare equal, hash alike.
    h = h * 31 + std::hash<double>{}(d + 0.0);
  }
  return h;
}
