#pragma once

// The library's geometry vocabulary for the SDKs: distances and bearings on
// the Earth between coordinates, tolerant equality, text, value-box and
// archive forms of a coordinate, a latitude/longitude box that may cross the
// 180th meridian, and the spherical helpers of qvtcore::math.
//
//   platform::LocationCoordinate2D paris{48.8566, 2.3522}, rome{41.9028, 12.4964};
//   double metres = QVTCoordinatesDistance(paris, rome);
//   auto box = QVTCoordinateBounds::initWithCoordinate({10, 170}, {20, -170});
//   box->containsCoordinate({15, 179});  // true: the box crosses the meridian
//
// Two notions of "no coordinate" meet here. The plain functions treat a
// coordinate as missing when either component equals that of
// kQVTCoordinateInvalid (a NaN component is not missing). QVTCoordinateBounds
// uses the platform's test instead (latitude within +-90, longitude within
// +-180) and the platform's invalid coordinate.
//
// Threading: the functions keep no state. The writable globals are read at
// every call; change them only before other threads use these functions. A
// bounds object has no lock: one thread changes it at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archiver.h"
#include "platform/location.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value_box.h"

// A pair of coordinates, four doubles.
struct QVTCoordinateRectangle {
  platform::LocationCoordinate2D first;
  platform::LocationCoordinate2D second;
};

// The library's marker of a missing coordinate: the largest finite double twice.
extern platform::LocationCoordinate2D kQVTCoordinateInvalid;
extern double kQVTAngleInvalid;
// The radius every distance is scaled by, in metres.
extern double kQVTCoordinateEarthMeanRadiusMeters;
inline constexpr double kQVTCoordinateBoundsEpsilon = 1e-6;
// Both corners kQVTCoordinateInvalid.
extern QVTCoordinateRectangle kQVTCoordinateRectangleInvalid;

// The type encoding of a coordinate in a value box.
inline constexpr const char* kQVTCoordinateValueObjCType = "{QVTCoordinate=dd}";

// Each of the three below answers 0 when both coordinates are missing and NaN
// when one is.
// The square of an equirectangular approximation of the distance, in square
// metres; longitudes that differ across the 180th meridian take the short way.
double QVTCoordinatesFastDistanceSquared(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b);
// Great-circle distance in metres.
double QVTCoordinatesDistance(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b);
// Initial bearing from a to b in radians, clockwise from north.
double QVTCoordinatesInitialBearing(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b);

// Both components within `tolerance` degrees (no wrap at the 180th meridian);
// false when any component is the marker's.
bool QVTCoordinatesAreClose(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b, double tolerance);
// Both missing, or both components within 2e-6 degrees.
bool QVTCoordinatesAreEqual(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b);

// "(%f, %f)" of latitude and longitude, or "(invalid coord)".
std::string QVTCoordinateToString(platform::LocationCoordinate2D coord);
platform::Ref<platform::ValueBox> QVTCoordinateToValue(platform::LocationCoordinate2D coord);
// The coordinate in the box; the marker for no box or a box of another type.
platform::LocationCoordinate2D QVTCoordinateFromValue(const platform::ValueBox* value);
// Latitude under key + "Lat", longitude under key + "Long".
void QVTCoordinateEncodeToCoder(platform::KeyedArchiver& coder, const std::string& key,
                                platform::LocationCoordinate2D coord);
// The marker unless the coder holds both keys.
platform::LocationCoordinate2D QVTCoordinateDecodeFromCoder(platform::KeyedUnarchiver& coder, const std::string& key);
// "number , number" (white space allowed around the parts), numbers in plain
// decimal or exponent form read in the C locale; the marker for anything
// else, including no text.
platform::LocationCoordinate2D QVTCoordinateFromCommaSeparatedString(std::optional<std::string_view> text);
// 1 when missing; else latitude * 100 * 31 + longitude * 100 truncated.
std::uint64_t QVTCoordinateHash(platform::LocationCoordinate2D coord);

namespace qvtcore::math {

// Half away from zero to a signed 32-bit integer: results at or beyond the
// type's limits are clamped to them, NaN gives INT32_MIN.
std::int32_t Int32RoundSlow(double value);
// The haversine term (not an angle) of two latitudes and a longitude
// difference, in radians.
double HaversineDistance(double lat1, double lat2, double dLng);
// The central angle between two points on the unit sphere, in radians.
double DistanceUnitRadius(double lat1, double lng1, double lat2, double lng2);
// The initial bearing from point 1 to point 2, radians clockwise from north.
double InitialBearing(double lat1, double lng1, double lat2, double lng2);
// 1 for 0; else the smallest power of two not below the value (0 above 2^31).
std::uint32_t RoundUpToPowerOfTwo(std::uint32_t value);

}  // namespace qvtcore::math

// A latitude/longitude box. Its longitude range runs eastward from the south
// west corner's longitude to the north east corner's, and crosses the 180th
// meridian when west > east. Corners set directly are stored unchecked; a
// box is valid when both corners pass the platform's test.
class QVTCoordinateBounds : public platform::Object {
  PLATFORM_OBJECT(QVTCoordinateBounds, platform::Object)

 public:
  // Both corners the platform's invalid coordinate.
  static platform::Ref<QVTCoordinateBounds> create();
  static platform::Ref<QVTCoordinateBounds> initWithSouthWest(platform::LocationCoordinate2D southWest,
                                                              platform::LocationCoordinate2D northEast);
  // The smallest box holding both coordinates, crossing the 180th meridian
  // when that is the shorter way; invalid unless both pass the platform test.
  static platform::Ref<QVTCoordinateBounds> initWithCoordinate(platform::LocationCoordinate2D a,
                                                               platform::LocationCoordinate2D b);

  platform::LocationCoordinate2D northEast() const { return northEast_; }
  void setNorthEast(platform::LocationCoordinate2D c) { northEast_ = c; }
  platform::LocationCoordinate2D southWest() const { return southWest_; }
  void setSouthWest(platform::LocationCoordinate2D c) { southWest_ = c; }

  bool isValid() const;
  bool containsCoordinate(platform::LocationCoordinate2D coord) const;
  bool intersectsBounds(const QVTCoordinateBounds* other) const;
  // The platform's invalid coordinate for an invalid box.
  platform::LocationCoordinate2D center() const;

  // A new box also holding the coordinate; this box itself for a coordinate
  // that fails the platform test.
  platform::Ref<QVTCoordinateBounds> includingCoordinate(platform::LocationCoordinate2D coord) const;
  // A new box holding both when both are valid; else whichever of the two is
  // valid (this one first), the object itself.
  platform::Ref<QVTCoordinateBounds> includingBounds(const QVTCoordinateBounds* other) const;

  void updateIncludingCoordinate(platform::LocationCoordinate2D a, platform::LocationCoordinate2D b);
  // Grows the box to hold the given box. An invalid box takes the corners as
  // given; corners that fail the platform test are otherwise ignored.
  void updateIncludingBoundsSouthWest(platform::LocationCoordinate2D southWest,
                                      platform::LocationCoordinate2D northEast);

  // Both invalid, or the same four doubles.
  bool isEqual(const platform::Object* other) const override;
  // Alike for equal boxes (every invalid box hashes alike).
  std::size_t hash() const override;

 private:
  QVTCoordinateBounds(platform::LocationCoordinate2D southWest, platform::LocationCoordinate2D northEast)
      : northEast_(northEast), southWest_(southWest) {}

  platform::LocationCoordinate2D northEast_;
  platform::LocationCoordinate2D southWest_;
};
