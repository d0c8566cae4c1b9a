/*
 * Checks the geometry functions and the bounds class against answers worked out separately: other
 * spherical formulas for distance and bearing, and tables of hand-computed rows for text, rounding
 * and boxes. Most comparisons are exact; tolerances appear where trigonometry or squaring brings
 * rounding. Box tests build their input with makeBox and compare corners with expectBox, while
 * CoordinateHolder carries a coordinate through a keyed archive. Two tests change process-wide
 * state, the earth radius and the numeric locale, and put it back before they end, because the
 * other tests rely on it.
 */
#include "base/coordinate.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "platform/class_info.h"

namespace {

using platform::LocationCoordinate2D;
using platform::Ref;

constexpr double kPi = std::numbers::pi;
constexpr double kRad = kPi / 180.0;

// Great-circle angle and initial bearing by other formulas than the
// library's: the angle between the points' unit vectors (well conditioned
// from coincident to antipodal points) and the textbook bearing.
double referenceAngle(LocationCoordinate2D a, LocationCoordinate2D b) {
  // Each point becomes a unit vector, with z towards the north pole and x through latitude 0,
  // longitude 0.
  const double ax = std::cos(a.latitude * kRad) * std::cos(a.longitude * kRad);
  const double ay = std::cos(a.latitude * kRad) * std::sin(a.longitude * kRad);
  const double az = std::sin(a.latitude * kRad);
  const double bx = std::cos(b.latitude * kRad) * std::cos(b.longitude * kRad);
  const double by = std::cos(b.latitude * kRad) * std::sin(b.longitude * kRad);
  const double bz = std::sin(b.latitude * kRad);
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  // The cross product's length is the sine of the angle and the dot product its cosine. Using both
  // keeps precision near 0 and near pi, where an arccosine of the dot product alone would lose
  // digits. The result lies in 0 to pi.
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz);
}

double referenceBearing(LocationCoordinate2D a, LocationCoordinate2D b) {
  // The longitude difference needs no wrapping: from 179.9 to -179.9 it is -359.8 degrees, whose
  // sine and cosine equal those of 0.2 degrees.
  const double p1 = a.latitude * kRad, p2 = b.latitude * kRad, dl = (b.longitude - a.longitude) * kRad;
  return std::atan2(std::sin(dl) * std::cos(p2), std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
}

double angleDifference(double x, double y) {
  // The remainder brings the difference into -pi to pi, so bearings on either side of due south
  // compare as close: 3.14 and -3.14 differ by 6.28, which becomes about 0.003.
  const double d = std::remainder(x - y, 2 * kPi);
  return std::fabs(d);
}

TEST(CoordinateDistanceTest, MatchesIndependentSphericalFormulas) {
  // A fixed seed makes every run draw from the same sequence, so a failing pair can be reproduced.
  std::mt19937_64 random(20261219);
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180), small(-0.5, 0.5);
  std::vector<std::pair<LocationCoordinate2D, LocationCoordinate2D>> pairs;
  for (int i = 0; i < 2000; ++i) pairs.push_back({{lat(random), lng(random)}, {lat(random), lng(random)}});
  for (int i = 0; i < 200; ++i) {
    // Across the antimeridian, near the poles, and close to each other.
    const double l = lat(random);
    // small / 5 stays within 0.1, so the longitudes fall in 179.8 to 180 and -180 to -179.8, and
    // each pair straddles the meridian.
    pairs.push_back({{l, 179.9 + small(random) / 5}, {l + small(random), -179.9 + small(random) / 5}});
    pairs.push_back({{89.9 + small(random) / 5, lng(random)}, {-89.9 + small(random) / 5, lng(random)}});
    // The factor 0.9 keeps this point within 81 degrees of the equator, away from the poles; its
    // partner is at most 5e-5 degrees away in each component, roughly 5 metres.
    const LocationCoordinate2D p{lat(random) * 0.9, lng(random)};
    pairs.push_back({p, {p.latitude + small(random) * 1e-4, p.longitude + small(random) * 1e-4}});
  }
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(QVTCoordinateToString(a) + " to " + QVTCoordinateToString(b));
    const double expected = referenceAngle(a, b) * 6371009.0;
    // The fixed micrometre covers very short distances, where a purely relative tolerance would
    // shrink to almost nothing. The relative part allows about 2 cm at half the circumference.
    EXPECT_NEAR(QVTCoordinatesDistance(a, b), expected, 1e-6 + expected * 1e-9);
    // A bearing has no meaning between coincident or antipodal points and is ill-conditioned close
    // to them or at a pole, so those pairs are checked for distance only.
    if (referenceAngle(a, b) > 1e-7 && referenceAngle(a, b) < kPi - 1e-3 && std::fabs(a.latitude) < 89.999 &&
        std::fabs(b.latitude) < 89.999) {
      const double bearing = QVTCoordinatesInitialBearing(a, b);
      EXPECT_LT(angleDifference(bearing, referenceBearing(a, b)), 1e-8);
      // The range is half open: due south is reported as pi, not -pi.
      EXPECT_GT(bearing, -kPi);
      EXPECT_LE(bearing, kPi);
    }
  }
}

TEST(CoordinateDistanceTest, AntipodalPointsGiveHalfTheCircumference) {
  // Exact and nearly antipodal pairs, where the haversine term sits at 1 and
  // rounding must not tip the arcsine into NaN.
  std::mt19937_64 random(7);
  // Longitudes start at or below 0 so that adding 180 for the opposite point stays within the
  // usual range, apart from the jitter.
  std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 0), jitter(-1e-9, 1e-9);
  for (int i = 0; i < 20000; ++i) {
    const LocationCoordinate2D a{lat(random), lng(random)};
    const LocationCoordinate2D b{-a.latitude + jitter(random), a.longitude + 180 + jitter(random)};
    const double distance = QVTCoordinatesDistance(a, b);
    // Stops at the first NaN instead of reporting up to 20000 failures.
    ASSERT_FALSE(std::isnan(distance)) << QVTCoordinateToString(a);
    // Half a metre is needed because the arcsine is infinitely steep at 1: an error of 1e-16 in
    // the haversine term shifts the angle by about 2e-8 radians, or 0.13 metres.
    EXPECT_NEAR(distance, kPi * 6371009.0, 0.5);
  }
  EXPECT_DOUBLE_EQ(QVTCoordinatesDistance({0, 0}, {0, 180}), kPi * 6371009.0);
  EXPECT_DOUBLE_EQ(QVTCoordinatesDistance({90, 0}, {-90, 0}), kPi * 6371009.0);
}

TEST(CoordinateDistanceTest, MissingCoordinatesAndTheWritableRadius) {
  // One component equal to the marker's is enough to make a coordinate missing, so onlyLatMissing
  // counts as missing despite its ordinary longitude.
  const LocationCoordinate2D missing = kQVTCoordinateInvalid, onlyLatMissing{DBL_MAX, 3}, real{1, 2};
  EXPECT_EQ(QVTCoordinatesDistance(missing, missing), 0);
  EXPECT_EQ(QVTCoordinatesFastDistanceSquared(missing, onlyLatMissing), 0);
  EXPECT_EQ(QVTCoordinatesInitialBearing(missing, missing), 0);
  EXPECT_TRUE(std::isnan(QVTCoordinatesDistance(missing, real)));
  EXPECT_TRUE(std::isnan(QVTCoordinatesFastDistanceSquared(real, onlyLatMissing)));
  EXPECT_TRUE(std::isnan(QVTCoordinatesInitialBearing(real, missing)));

  const double saved = kQVTCoordinateEarthMeanRadiusMeters;
  // With radius 1 a distance equals its central angle, so 90 degrees must give pi / 2, and the
  // fast form its square. This also shows that the radius is read at each call.
  kQVTCoordinateEarthMeanRadiusMeters = 1.0;
  EXPECT_DOUBLE_EQ(QVTCoordinatesDistance({0, 0}, {0, 90}), kPi / 2);
  EXPECT_DOUBLE_EQ(QVTCoordinatesFastDistanceSquared({0, 0}, {0, 90}), kPi * kPi / 4);
  // The restore is reached even when a check above fails, since EXPECT macros do not leave the
  // test. Without it, later distances would come out in radians.
  kQVTCoordinateEarthMeanRadiusMeters = saved;
}

TEST(CoordinateDistanceTest, FastDistanceTakesTheShortWayAcrossTheMeridian) {
  const double r = 6371009.0;
  // Expected values are squared metres. From 179 to -179 the raw difference is 358 degrees but the
  // short way is 2. At latitude 60 one degree of longitude shrinks by cos 60 to the length of half
  // a degree.
  const struct {
    LocationCoordinate2D a, b;
    double expected;
  } cases[] = {
      {{0, 179}, {0, -179}, std::pow(2 * kRad * r, 2)},
      {{0, -179}, {0, 179}, std::pow(2 * kRad * r, 2)},
      {{0, 10}, {0, -10}, std::pow(20 * kRad * r, 2)},
      {{60, 0}, {60, 1}, std::pow(kRad * std::cos(60 * kRad) * r, 2)},
      {{10, 5}, {12, 5}, std::pow(2 * kRad * r, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(QVTCoordinatesFastDistanceSquared(c.a, c.b), c.expected, c.expected * 1e-12);
  }
}

TEST(CoordinateValueTest, EqualityClosenessTextAndHash) {
  // The limit is 2e-6 degrees; 1.9e-6 and 2.1e-6 stay on either side of it, so the results do not
  // hang on how the decimals round.
  EXPECT_TRUE(QVTCoordinatesAreEqual({10, 20}, {10.0000019, 20}));
  EXPECT_FALSE(QVTCoordinatesAreEqual({10, 20}, {10.0000021, 20}));
  EXPECT_FALSE(QVTCoordinatesAreEqual({10, 20}, {10, 20.0000021}));
  // The differing longitudes do not matter here: both coordinates are missing, which makes them
  // equal.
  EXPECT_TRUE(QVTCoordinatesAreEqual(kQVTCoordinateInvalid, {DBL_MAX, 5}));
  EXPECT_FALSE(QVTCoordinatesAreEqual(kQVTCoordinateInvalid, {10, 20}));

  // The tolerance is inclusive. 10.5 and 19.5 are exact in binary, so both differences are exactly
  // 0.5.
  EXPECT_TRUE(QVTCoordinatesAreClose({10, 20}, {10.5, 19.5}, 0.5));
  EXPECT_FALSE(QVTCoordinatesAreClose({10, 20}, {10.6, 20}, 0.5));
  EXPECT_FALSE(QVTCoordinatesAreClose({0, 179.9}, {0, -179.9}, 1));  // no wrap
  // Identical components still fail when one is the marker's, and an infinite tolerance does not
  // change that.
  EXPECT_FALSE(QVTCoordinatesAreClose({DBL_MAX, 1}, {DBL_MAX, 1}, 1e300));
  EXPECT_FALSE(QVTCoordinatesAreClose({1, 1}, {2, DBL_MAX}, INFINITY));

  EXPECT_EQ(QVTCoordinateToString({1.5, -2.25}), "(1.500000, -2.250000)");
  EXPECT_EQ(QVTCoordinateToString(kQVTCoordinateInvalid), "(invalid coord)");

  EXPECT_EQ(QVTCoordinateHash(kQVTCoordinateInvalid), 1u);
  EXPECT_EQ(QVTCoordinateHash({1.5, 2.25}), 4875u);  // 150 * 31 + 225
  // The product is computed as a signed value, -150 * 31, and then wraps into the unsigned result.
  EXPECT_EQ(QVTCoordinateHash({-1.5, 0}), static_cast<std::uint64_t>(-4650));
  // Out of the 64-bit range and NaN convert without undefined behaviour.
  EXPECT_EQ(QVTCoordinateHash({1e300, 0}), static_cast<std::uint64_t>(INT64_MAX));
  // NaN is not the marker, so this takes the arithmetic path and gives 0 rather than the 1 of a
  // missing coordinate.
  EXPECT_EQ(QVTCoordinateHash({NAN, 0}), 0u);

  EXPECT_EQ(kQVTCoordinateRectangleInvalid.first.latitude, DBL_MAX);
  EXPECT_EQ(kQVTCoordinateRectangleInvalid.second.longitude, DBL_MAX);
  EXPECT_EQ(kQVTAngleInvalid, -DBL_MAX);
}

TEST(CoordinateValueTest, ValueBoxChecksTheTypeEncoding) {
  Ref<platform::ValueBox> box = QVTCoordinateToValue({12.5, -7.25});
  EXPECT_EQ(box->objCType(), "{QVTCoordinate=dd}");
  const LocationCoordinate2D back = QVTCoordinateFromValue(box.get());
  EXPECT_EQ(back.latitude, 12.5);
  EXPECT_EQ(back.longitude, -7.25);

  // These bytes have the size and layout of a coordinate, so only the encoding string tells the
  // box apart.
  const double pair[2] = {1, 2};
  // Here the encoding matches but the box holds 3 bytes instead of 16, so the size has to be
  // checked before the bytes are read as two doubles.
  const char small[3] = {1, 2, 3};
  const Ref<platform::ValueBox> others[] = {
      platform::ValueBox::valueWithBytes(pair, sizeof pair, "{CGPoint=dd}"),
      platform::ValueBox::valueWithBytes(small, sizeof small, "{QVTCoordinate=dd}"),
  };
  for (const auto& other : others) {
    EXPECT_EQ(QVTCoordinateFromValue(other.get()).latitude, DBL_MAX);
  }
  EXPECT_EQ(QVTCoordinateFromValue(nullptr).longitude, DBL_MAX);
}

// Carries one coordinate through the archiver. Clearing writeLongitude produces an archive with
// only half of the pair.
class CoordinateHolder : public platform::Object, public platform::Coding {
  PLATFORM_OBJECT(CoordinateHolder, platform::Object)

 public:
  LocationCoordinate2D coordinate;
  bool writeLongitude = true;
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    if (writeLongitude) {
      QVTCoordinateEncodeToCoder(coder, "where", coordinate);
    } else {
      // The key must be spelled as the library builds it, "where" plus "Lat"; otherwise the test
      // would show both keys absent instead of one.
      coder.encodeDouble(coordinate.latitude, "whereLat");
    }
  }
  static Ref<CoordinateHolder> initWithCoder(platform::KeyedUnarchiver& coder) {
    Ref<CoordinateHolder> holder(new CoordinateHolder);
    // Decoding uses the library function in both cases, so the missing longitude is met by the
    // code under test.
    holder->coordinate = QVTCoordinateDecodeFromCoder(coder, "where");
    return holder;
  }
};
PLATFORM_DEFINE_CLASS(CoordinateHolder, platform::Object)
PLATFORM_DEFINE_CODING(CoordinateHolder, true)

TEST(CoordinateValueTest, ArchiveRoundTripNeedsBothKeys) {
  for (bool both : {true, false}) {
    Ref<CoordinateHolder> holder(new CoordinateHolder);
    holder->coordinate = {-33.5, 151.25};
    holder->writeLongitude = both;
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(holder.get(), true);
    ASSERT_TRUE(data);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<CoordinateHolder>(*data);
    ASSERT_TRUE(back);
    // With the longitude absent the stored latitude is dropped too: the result is the whole
    // marker, not half a coordinate.
    EXPECT_EQ(back->coordinate.latitude, both ? -33.5 : DBL_MAX);
    EXPECT_EQ(back->coordinate.longitude, both ? 151.25 : DBL_MAX);
  }
}

TEST(CoordinateValueTest, CommaSeparatedTextIsStrict) {
  // Rows marked false leave lat and lng at zero, and those are not read. The rejected texts
  // include an exponent without digits, a value too large for a double, hexadecimal, and the words
  // for infinity and NaN.
  const struct {
    const char* text;
    bool valid;
    double lat, lng;
  } cases[] = {
      {"1.5,2.5", true, 1.5, 2.5},
      {"  -1.5 ,\t+2e1 \n", true, -1.5, 20},
      {".5,-.25", true, 0.5, -0.25},
      {"7,8.", true, 7, 8},
      {"1.5,2.5x", false},
      {"1.5", false},
      {"1.5,", false},
      {",2", false},
      {"1.5,,2", false},
      {"1.5,2.5,3", false},
      {"", false},
      {"inf,1", false},
      {"1,nan", false},
      {"0x10,1", false},
      {"1,2e", false},
      {"1e999,2", false},
      {"+,2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LocationCoordinate2D coord = QVTCoordinateFromCommaSeparatedString(c.text);
    if (c.valid) {
      EXPECT_EQ(coord.latitude, c.lat);
      EXPECT_EQ(coord.longitude, c.lng);
    } else {
      // Both components are checked, so a valid first number must not leak out when the second
      // part is bad.
      EXPECT_EQ(coord.latitude, DBL_MAX);
      EXPECT_EQ(coord.longitude, DBL_MAX);
    }
  }
  EXPECT_EQ(QVTCoordinateFromCommaSeparatedString(std::nullopt).latitude, DBL_MAX);
}

TEST(CoordinateValueTest, CommaSeparatedTextIgnoresTheProcessLocale) {
  // German and French number formats use a decimal comma, which collides with the separator
  // between the two numbers.
  const char* locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"};
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string saved = old ? old : "C";
  for (const char* name : locales) {
    // A locale that is not installed makes setlocale return null, and its round is skipped.
    if (std::setlocale(LC_NUMERIC, name) == nullptr) continue;
    EXPECT_EQ(QVTCoordinateFromCommaSeparatedString("1.5,2.5").latitude, 1.5) << name;
    // A parser that followed a decimal-comma locale could read this as 1.5 and 2.5; here it is
    // simply too many commas.
    EXPECT_EQ(QVTCoordinateFromCommaSeparatedString("1,5,2,5").latitude, DBL_MAX) << name;
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CoordinateMathTest, RoundingAndPowersOfTwo) {
  using qvtcore::math::Int32RoundSlow;
  // 0.49999999999999994 is the largest double below one half; adding 0.5 to it rounds up to 1, so
  // rounding by floor(x + 0.5) would answer 1 instead of 0. 2147483646.5 rounds away from zero to
  // exactly INT32_MAX.
  const struct {
    double in;
    std::int32_t out;
  } rounding[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {-0.0, 0},
      {1.4, 1},
      {-1.6, -2},
      {3e9, INT32_MAX},
      {2147483646.5, INT32_MAX},
      {2147483646.4, 2147483646},
      {-2147483648.4, INT32_MIN},
      {-3e9, INT32_MIN},
      {INFINITY, INT32_MAX},
      {-INFINITY, INT32_MIN},
      {NAN, INT32_MIN},
  };
  for (const auto& c : rounding) EXPECT_EQ(Int32RoundSlow(c.in), c.out) << c.in;

  using qvtcore::math::RoundUpToPowerOfTwo;
  // 0x80000001 would need 2^32, which does not fit in 32 bits, hence 0.
  const std::pair<std::uint32_t, std::uint32_t> powers[] = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {UINT32_MAX, 0}};
  for (const auto& [in, out] : powers) EXPECT_EQ(RoundUpToPowerOfTwo(in), out) << in;
}

// The corners as west/south/east/north for compact tables.
struct Box {
  // Rows read south, west, north, east: {10, 170, 20, -170} spans latitudes 10 to 20 and runs
  // eastward from 170 to -170.
  double south, west, north, east;
};

Ref<QVTCoordinateBounds> makeBox(Box b) {
  // Corners go in unchecked, so this can also build invalid boxes, such as one with longitude 181.
  return QVTCoordinateBounds::initWithSouthWest({b.south, b.west}, {b.north, b.east});
}

void expectBox(const QVTCoordinateBounds* bounds, Box b) {
  // Corners are compared exactly, without a tolerance.
  EXPECT_EQ(bounds->southWest().latitude, b.south);
  EXPECT_EQ(bounds->southWest().longitude, b.west);
  EXPECT_EQ(bounds->northEast().latitude, b.north);
  EXPECT_EQ(bounds->northEast().longitude, b.east);
}

TEST(CoordinateBoundsTest, BoxAcrossTheMeridian) {
  Ref<QVTCoordinateBounds> box = QVTCoordinateBounds::initWithCoordinate({10, 170}, {20, -170});
  ASSERT_TRUE(box->isValid());
  expectBox(box.get(), {10, 170, 20, -170});
  // The box spans 20 degrees eastward from 170, so its middle is 180, which is reported as -180. A
  // plain average of the two longitudes would give 0, on the other side of the globe.
  EXPECT_EQ(box->center().longitude, -180);
  EXPECT_EQ(box->center().latitude, 15);
  EXPECT_TRUE(box->containsCoordinate({15, 179}));
  // Edges belong to the box: this is its south east corner.
  EXPECT_TRUE(box->containsCoordinate({10, -170}));
  EXPECT_FALSE(box->containsCoordinate({15, 0}));
  EXPECT_FALSE(box->containsCoordinate({21, 179}));

  // The short way does not cross.
  expectBox(QVTCoordinateBounds::initWithCoordinate({20, 10}, {10, -10}).get(), {10, -10, 20, 10});
  // From 160 eastward to -100 is 100 degrees; the middle, 210, wraps to -150.
  EXPECT_EQ(makeBox({0, 160, 10, -100})->center().longitude, -150);
  EXPECT_EQ(makeBox({0, -10, 10, 30})->center().longitude, 10);

  // Invalid boxes and coordinates.
  Ref<QVTCoordinateBounds> empty = QVTCoordinateBounds::create();
  EXPECT_FALSE(empty->isValid());
  EXPECT_FALSE(empty->containsCoordinate({0, 0}));
  // An invalid box answers with the platform's invalid coordinate, not with kQVTCoordinateInvalid.
  EXPECT_EQ(empty->center().latitude, platform::kLocationCoordinate2DInvalid.latitude);
  EXPECT_FALSE(QVTCoordinateBounds::initWithCoordinate({91, 0}, {0, 0})->isValid());
  EXPECT_FALSE(makeBox({0, 0, 10, 181})->isValid());
}

TEST(CoordinateBoundsTest, UpdatingWithAnotherBox) {
  // Disjoint ranges are joined across the smaller gap. For 170..175 and -175..-170 the eastward
  // gap is 10 degrees and the westward one 340, giving 170..-170. In the all-round row the spans
  // of 340 and 40 degrees close the circle, and the expected east edge is 180 less 1e-6.
  const struct {
    Box box, given, expected;
  } cases[] = {
      {{0, 0, 1, 10}, {0, 20, 1, 30}, {0, 0, 1, 30}},             // grows east
      {{0, 0, 1, 10}, {0, -30, 1, -20}, {0, -30, 1, 10}},         // grows west
      {{0, 0, 1, 10}, {0, -170, 1, -160}, {0, -170, 1, 10}},      // nearer westward (170 vs 180)
      {{0, 170, 1, 175}, {0, -175, 1, -170}, {0, 170, 1, -170}},  // nearer eastward across the meridian
      {{0, 0, 10, 10}, {0, -170, 10, 180}, {0, -170, 10, 180}},  // held inside
      {{0, -170, 1, 170}, {0, 160, 1, -160}, {0, -180, 1, 179.999999}},  // all round
      {{0, 0, 1, 10}, {-5, 5, 20, 15}, {-5, 0, 20, 15}},         // overlap east
      {{0, 5, 1, 15}, {0, 0, 1, 10}, {0, 0, 1, 15}},             // overlap west
      {{0, 0, 1, 10}, {0, 2, 1, 8}, {0, 0, 1, 10}},              // inside
      {{0, 0, 1, 10}, {0, 0, 1, 10}, {0, 0, 1, 10}},             // the same range is not all round
      {{0, 170, 1, -170}, {0, -175, 1, -160}, {0, 170, 1, -160}},
      {{0, 0, 1, 10}, {0, 180 - 5, 1, 5}, {0, 175, 1, 10}},
      // Tie: 170 degrees either way grows west.
      {{0, -5, 1, 5}, {0, 175, 1, -175}, {0, 175, 1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.box.west << ".." << c.box.east << " with " << c.given.west << ".."
                                      << c.given.east);
    // Each row needs a fresh box because the update changes it in place.
    Ref<QVTCoordinateBounds> box = makeBox(c.box);
    box->updateIncludingBoundsSouthWest({c.given.south, c.given.west}, {c.given.north, c.given.east});
    expectBox(box.get(), c.expected);
  }
}

TEST(CoordinateBoundsTest, UpdatingIgnoresInvalidCornersAndLatitudesDoNotDecideTheGap) {
  Ref<QVTCoordinateBounds> box = makeBox({0, 0, 1, 10});
  // One bad corner discards the whole call; taking just the good corner would have stretched the
  // box to 5, 20.
  box->updateIncludingBoundsSouthWest(platform::kLocationCoordinate2DInvalid, {5, 20});
  box->updateIncludingBoundsSouthWest({0, 0}, {NAN, 20});
  box->updateIncludingCoordinate({0, 0}, platform::kLocationCoordinate2DInvalid);
  // Checked once after three calls, so none of them may have moved a corner.
  expectBox(box.get(), {0, 0, 1, 10});

  // Overlapping longitudes far to the north: the box grows north and keeps
  // its longitudes; it does not jump to one side as if they were apart.
  box->updateIncludingBoundsSouthWest({50, 2}, {60, 8});
  expectBox(box.get(), {0, 0, 60, 10});

  // An invalid box takes the given corners.
  Ref<QVTCoordinateBounds> empty = QVTCoordinateBounds::create();
  empty->updateIncludingBoundsSouthWest({1, 2}, {3, 4});
  expectBox(empty.get(), {1, 2, 3, 4});
}

TEST(CoordinateBoundsTest, IncludingMakesNewBoxesOrAnswersAValidOne) {
  Ref<QVTCoordinateBounds> box = makeBox({0, 0, 1, 10});
  // The coordinate raises the north edge from 1 to 5 and the east edge from 10 to 12; the checks
  // below confirm that the source box keeps its own corners.
  Ref<QVTCoordinateBounds> grown = box->includingCoordinate({5, 12});
  EXPECT_NE(grown.get(), box.get());
  expectBox(grown.get(), {0, 0, 5, 12});
  expectBox(box.get(), {0, 0, 1, 10});
  // Latitude 100 fails the platform test, so the same object comes back, not an equal copy.
  EXPECT_EQ(box->includingCoordinate({100, 0}).get(), box.get());
  // Starting from an invalid box, a single coordinate gives a box of zero size at that point.
  expectBox(QVTCoordinateBounds::create()->includingCoordinate({3, 4}).get(), {3, 4, 3, 4});

  Ref<QVTCoordinateBounds> other = makeBox({-2, 20, -1, 30});
  Ref<QVTCoordinateBounds> both = box->includingBounds(other.get());
  // The result also covers longitudes 10 to 20, which neither box held, since a box has one
  // unbroken range.
  expectBox(both.get(), {-2, 0, 1, 30});
  Ref<QVTCoordinateBounds> invalid = QVTCoordinateBounds::create();
  EXPECT_EQ(box->includingBounds(invalid.get()).get(), box.get());
  EXPECT_EQ(invalid->includingBounds(other.get()).get(), other.get());
  // With this box invalid the argument is returned as it is, even when null, so callers must be
  // ready for a null result.
  EXPECT_EQ(invalid->includingBounds(nullptr).get(), nullptr);
}

TEST(CoordinateBoundsTest, IntersectionAndEquality) {
  // Touching edges count as intersecting, as with 0..10 and 10..20. The range 170..-170 misses
  // -160..160 by 10 degrees on each side. The last row fails because longitude 181 makes the
  // second box invalid.
  const struct {
    Box a, b;
    bool intersects;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 15, 15}, true},
      {{0, 0, 10, 10}, {11, 0, 15, 10}, false},
      {{0, 0, 10, 10}, {-5, 0, -1, 10}, false},
      {{0, 0, 10, 10}, {0, 11, 10, 20}, false},
      {{0, 0, 10, 10}, {0, 10, 10, 20}, true},
      {{0, 0, 10, 10}, {2, 2, 3, 3}, true},
      {{2, 2, 3, 3}, {0, 0, 10, 10}, true},
      {{0, 170, 10, -170}, {0, 175, 10, 179}, true},
      {{0, 170, 10, -170}, {0, -175, 10, 0}, true},
      {{0, 170, 10, -170}, {0, -160, 10, 160}, false},
      {{0, 0, 10, 10}, {0, 0, 10, 181}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeBox(c.a)->intersectsBounds(makeBox(c.b).get()), c.intersects)
        << c.a.west << ".." << c.a.east << " and " << c.b.west << ".." << c.b.east;
  }
  Ref<QVTCoordinateBounds> box = makeBox({0, 0, 10, 10});
  EXPECT_TRUE(box->intersectsBounds(box.get()));
  // Invalid boxes do not intersect, although two of them compare as equal.
  EXPECT_FALSE(QVTCoordinateBounds::create()->intersectsBounds(QVTCoordinateBounds::create().get()));

  EXPECT_TRUE(box->isEqual(makeBox({0, 0, 10, 10}).get()));
  // -0.0 equals 0.0, so these boxes are equal and must hash alike even though their bits differ.
  EXPECT_EQ(box->hash(), makeBox({-0.0, 0, 10, 10})->hash());
  // Box equality is exact, whereas QVTCoordinatesAreEqual would accept a difference of 1e-7
  // degrees.
  EXPECT_FALSE(box->isEqual(makeBox({0, 0, 10, 10.0000001}).get()));
  // The two are invalid in different ways, one by a longitude of 200 and one by default, yet must
  // be equal and share a hash.
  Ref<QVTCoordinateBounds> invalidA = makeBox({0, 0, 10, 200}), invalidB = QVTCoordinateBounds::create();
  EXPECT_TRUE(invalidA->isEqual(invalidB.get()));
  EXPECT_EQ(invalidA->hash(), invalidB->hash());
  // An object of another class is unequal, and so is null.
  EXPECT_FALSE(box->isEqual(QVTCoordinateToValue({0, 0}).get()));
  EXPECT_FALSE(box->isEqual(nullptr));
}

}  // namespace
