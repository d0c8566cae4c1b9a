/*
 * Exercises decoding and lookup by name on streams encoded by the test fixtures and on files
 * written to a temporary folder. The tests cover well-formed PNG and JPEG input, the decode
 * limits, damaged streams and the choice of file for the screen's scale. Several run over tables
 * of cases, with traces naming the failing one. Because the limits are shared by the whole
 * process, the test that changes them does so through a scope object that restores them.
 */
#include "platform/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "testing/image_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using platform::Image;
using Pixel = std::array<std::uint8_t, 4>;

// Puts the default limits back after a test that changes them.
class LimitsScope {
 public:
  // saved_ is initialised before the body runs, so it holds the limits from before the change.
  explicit LimitsScope(platform::ImageDecodeLimits limits) : saved_(Image::decodeLimits()) { Image::setDecodeLimits(limits); }
  ~LimitsScope() { Image::setDecodeLimits(saved_); }

 private:
  platform::ImageDecodeLimits saved_;
};

TEST(ImageTest, DecodesPNGColourTypesToPremultipliedRGBA) {
  struct Row {
    const char* name;
    int colorType;
    std::vector<std::uint8_t> samples;  // two pixels
    Pixel first, second;
  };
  // Expected colours follow (c * a + 127) / 255: 200, 100, 50 at alpha 128 give 100, 50, 25, and
  // grey 255 at alpha 51 gives 51. Types without alpha come out opaque.
  const Row rows[] = {
      {"RGBA", 6, {255, 0, 0, 255, 200, 100, 50, 128}, {255, 0, 0, 255}, {100, 50, 25, 128}},
      {"RGB", 2, {1, 2, 3, 250, 251, 252}, {1, 2, 3, 255}, {250, 251, 252, 255}},
      {"grey", 0, {0, 77}, {0, 0, 0, 255}, {77, 77, 77, 255}},
      {"grey and alpha", 4, {255, 0, 255, 51}, {255, 255, 255, 0}, {51, 51, 51, 51}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Error error;
    auto image = Image::imageWithData(testing_support::encodePNG(2, 1, row.colorType, row.samples), 2.0, &error);
    ASSERT_TRUE(image) << error.description();
    EXPECT_EQ(image->width(), 2u);
    EXPECT_EQ(image->height(), 1u);
    // Two pixels by one at scale 2 measure 1 by 0.5 points.
    EXPECT_EQ(image->size(), (platform::Size{1, 0.5}));
    // This row lists its first pixel as it is before premultiplying, so the expected value is
    // spelled out here instead.
    if (row.colorType == 4) {
      // A fully transparent pixel premultiplies to nothing.
      EXPECT_EQ(image->pixelAt(0, 0), (Pixel{0, 0, 0, 0}));
    } else {
      EXPECT_EQ(image->pixelAt(0, 0), row.first);
    }
    EXPECT_EQ(image->pixelAt(1, 0), row.second);
  }
}

TEST(ImageTest, DecodesJPEG) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 40, 90});
  platform::Error error;
  auto image = Image::imageWithData(testing_support::encodeJPEG(16, 8, rgb), 1.0, &error);
  ASSERT_TRUE(image) << error.description();
  EXPECT_EQ(image->width(), 16u);
  EXPECT_EQ(image->height(), 8u);
  const Pixel p = image->pixelAt(7, 3);
  // JPEG is lossy, so even a flat colour may come back a few steps off. Alpha is compared exactly
  // because the decoder supplies it, not the stream.
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 90, 4);
  EXPECT_EQ(p[3], 255);
}

TEST(ImageTest, LimitsAreCheckedBeforeDecoding) {
  const std::vector<std::uint8_t> fourByFour(4 * 4 * 4, 255);
  const platform::Bytes png4 = testing_support::encodePNG(4, 4, 6, fourByFour);
  std::vector<std::uint8_t> rgb(4 * 4 * 3, 128);
  const platform::Bytes jpeg4 = testing_support::encodeJPEG(4, 4, rgb);
  struct Row {
    platform::ImageDecodeLimits limits;
    bool decodes;
  };
  // The images are 4 x 4, 16 pixels. The first row sits exactly on all three limits, showing that
  // they are inclusive; each of the others lowers one limit by one.
  const Row rows[] = {
      {{4, 4, 16}, true},
      {{3, 4, 16}, false},
      {{4, 3, 16}, false},
      {{4, 4, 15}, false},
  };
  for (const Row& row : rows) {
    // Lives for one row, so the previous limits are back before the huge header below is tried.
    LimitsScope limits(row.limits);
    for (const platform::Bytes* data : {&png4, &jpeg4}) {
      platform::Error error;
      auto image = Image::imageWithData(*data, 1.0, &error);
      EXPECT_EQ(bool(image), row.decodes);
      if (!row.decodes) {
        EXPECT_EQ(error.code(), platform::kImageErrorTooLarge);
      }
    }
  }
  // A header that claims a huge image over a few bytes of data is refused
  // by its claim alone (nothing of that size is ever allocated).
  platform::Error error;
  // A side of 100000 is over the default limit of 16384.
  EXPECT_FALSE(Image::imageWithData(testing_support::encodePNG(1, 1, 6, {1, 2, 3, 4}, 100000, 100000), 1.0, &error));
  EXPECT_EQ(error.code(), platform::kImageErrorTooLarge);
}

TEST(ImageTest, DamagedStreamsGiveNoImage) {
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < 8 * 8; ++i) samples.insert(samples.end(), {static_cast<std::uint8_t>(i), 9, 200, 255});
  const platform::Bytes png = testing_support::encodePNG(8, 8, 6, samples);
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 32 * 32; ++i) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), 100, 7});
  const platform::Bytes jpeg = testing_support::encodeJPEG(32, 32, rgb);

  std::vector<std::pair<std::string, platform::Bytes>> cases;
  // The cuts fall just past the 8-byte signature, inside the header chunk, right after it (8 + 25
  // = 33), halfway, and at the end, where the 12-byte end chunk and one byte before it are lost.
  for (std::size_t keep : {9ul, 20ul, 33ul, png.size() / 2, png.size() - 13})
    cases.emplace_back("PNG cut to " + std::to_string(keep), png.slice(0, keep));
  // Three bytes are just enough to be taken for a JPEG. Cutting the last two removes only the end
  // marker, which libjpeg merely warns about, so this case depends on warnings counting as damage.
  for (std::size_t keep : {3ul, 100ul, jpeg.size() / 2, jpeg.size() - 2})
    cases.emplace_back("JPEG cut to " + std::to_string(keep), jpeg.slice(0, keep));
  std::vector<std::uint8_t> flipped(png.begin(), png.end());
  flipped[png.size() - 20] ^= 0x40;  // inside the data chunk: its CRC no longer matches
  cases.emplace_back("PNG with a bad CRC", platform::Bytes(flipped));
  cases.emplace_back("PNG with zero width", testing_support::encodePNG(1, 1, 6, {1, 2, 3, 4}, 0, 1));
  cases.emplace_back("empty", platform::Bytes());
  cases.emplace_back("text", platform::Bytes::fromString("<html>not found</html>"));

  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    platform::Error error;
    EXPECT_FALSE(Image::imageWithData(data, 1.0, &error));
    // Only the domain is compared, since the codes differ: cut streams are damaged, while the
    // empty and text cases are of unknown format.
    EXPECT_EQ(error.domain(), platform::kImageErrorDomain);
  }
}

TEST(ImageTest, NamedImagesPreferTheScreensScale) {
  testing_support::ScopedTempDir dir;
  // ASSERT_TRUE returns from the enclosing function, here the lambda, so a failed write is
  // reported but the test goes on.
  auto write = [&](const std::string& name, const platform::Bytes& data) {
    FILE* f = std::fopen((dir.path() + "/" + name).c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  };
  // The two pin files differ in size, so the result shows which one was picked. flag has no scaled
  // file and tests the fallback to the plain one.
  write("pin.png", testing_support::encodePNG(1, 1, 6, {1, 2, 3, 255}));
  write("pin@2x.png", testing_support::encodePNG(2, 2, 6, std::vector<std::uint8_t>(16, 255)));
  write("flag.png", testing_support::encodePNG(1, 1, 6, {1, 2, 3, 255}));
  auto bundle = platform::Bundle::bundleWithInfoDictionary(dir.path(), {});

  auto pin = Image::imageNamed("pin", *bundle);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->scale(), 2.0);  // the device settings' default screen scale
  EXPECT_EQ(pin->size(), (platform::Size{1, 1}));
  auto flag = Image::imageNamed("flag", *bundle);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->scale(), 1.0);
  // With an extension the name is looked up directly, without trying a scaled file.
  EXPECT_TRUE(Image::imageNamed("flag.png", *bundle));
  EXPECT_FALSE(Image::imageNamed("absent", *bundle));
}

}  // namespace
