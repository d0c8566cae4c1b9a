#pragma once

// Geographic coordinates as the platform's location services give them:
// latitude and longitude in degrees, with the platform's own validity test
// and invalid coordinate.
//
// Threading: plain values.

namespace platform {

struct LocationCoordinate2D {
  double latitude = 0;
  double longitude = 0;
};

// The platform's invalid coordinate: it fails locationCoordinate2DIsValid.
inline constexpr LocationCoordinate2D kLocationCoordinate2DInvalid{-180.0, -180.0};

// Latitude within +-90 and longitude within +-180 (NaN fails).
constexpr bool locationCoordinate2DIsValid(LocationCoordinate2D c) {
  return c.latitude >= -90.0 && c.latitude <= 90.0 && c.longitude >= -180.0 && c.longitude <= 180.0;
}

}  // namespace platform
