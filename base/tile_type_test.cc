/*
 * Checks the tile type registry against an expected table written out by hand, then exercises
 * lookup by flags, the multi-zoom styles override, the text forms and construction from several
 * threads. The registry is shared by the whole process, so the one override set here goes on an
 * object the test made itself, which leaves the entries as the other tests expect them. Entries
 * are compared by pointer, because a registry entry equals only itself.
 */
#include "base/tile_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Flags as letters: d density, s storable, m multi-zoom, i indoor, o overdraw,
// g global styles, c client-only.
std::string flagLetters(const QVTTileType* t) {
  // Letters are appended in this fixed order, so an expected string has to list them the same way:
  // "dsg" can match, "sdg" cannot.
  std::string s;
  if (t->usesDeviceDensity()) s += 'd';
  if (t->isStorable()) s += 's';
  if (t->wantsMultiZoomStyles()) s += 'm';
  if (t->includesIndoorFeatures()) s += 'i';
  if (t->requestsOverdraw()) s += 'o';
  if (t->useGlobalStyles()) s += 'g';
  if (t->isClientOnly()) s += 'c';
  return s;
}

// Each row pairs an accessor with what its entry must report. The name also pins the sum of map
// type and variant, as in 7 + 128 giving "TT135".
TEST(TileTypeTest, EveryAccessorAnswersItsRow) {
  const struct {
    QVTTileType* (*accessor)();
    const char* name;
    std::int32_t dataType;
    const char* flags;
    bool baseOrLabels;
  } rows[] = {
      {QVTTileTypeBase, "TT10", 3, "dsmiog", true},
      {QVTTileTypeBaseTammerlost, "TT22", 3, "dsmo", true},
      {QVTTileTypeBaseTransit, "TT20", 3, "dsmio", true},
      {QVTTileTypeSatellite, "TT3", 0, "s", false},
      {QVTTileTypeTerrain, "TT12", 0, "s", false},
      {QVTTileTypeTraffic, "TT4", 3, "dm", false},
      {QVTTileTypeTrafficTammerlost, "TT23", 3, "dm", false},
      {QVTTileTypeTrafficV2, "TT29", 3, "dmg", false},
      {QVTTileTypeLayer, "TT8", 1, "d", false},
      {QVTTileTypeRoadGraph, "TT11", 2, "ds", false},
      {QVTTileTypeBaseBicycling, "TT18", 3, "dsmio", true},
      {QVTTileTypeTerrainBicycling, "TT135", 0, "d", false},
      {QVTTileTypeSatelliteBicycling, "TT134", 0, "d", false},
      {QVTTileTypeBicyclingOverlay, "TT32", 3, "dsmg", false},
      {QVTTileTypeTransit, "TT13", 3, "dm", false},
      {QVTTileTypeIndoor, "TT14", 3, "dg", false},
      {QVTTileTypeLabelsOnly, "TT15", 3, "dsg", true},
      {QVTTileTypeLabelsOnlyTransit, "TT21", 3, "ds", true},
      {QVTTileTypeHalvorinePersonalizedFeltorvinModifier, "TT30", 6, "dsg", false},
      {QVTTileTypeRelatedPlacesModifier, "TT17", 5, "d", false},
      {QVTTileTypeHighlightModifier, "TT24", 5, "ds", false},
      {QVTTileTypeApiTileOverlay, "TT25", 3, "dc", false},
      {QVTTileTypeBaseImage, "TT2", 0, "ds", false},
      {QVTTileTypeHalvorine, "TT26", 7, "dg", false},
      {QVTTileTypeQuillomarkVector, "TT27", 3, "do", false},
      {QVTTileTypeQuillomarkImage, "TT28", 0, "s", false},
      {QVTTileTypePersonalPlaces, "TT2147483658", 4, "dc", false},
  };
  // The two sets catch different mistakes. A smaller `seen` means two accessors answer the same
  // entry; a smaller `flags` means two entries share tileFlags, and the later of them could not be
  // reached by tileTypeByTileFlags.
  std::set<QVTTileType*> seen;
  std::set<std::uint32_t> flags;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QVTTileType* t = row.accessor();
    // Has to be an ASSERT, since the lines below dereference the pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name(), row.name);
    EXPECT_EQ(t->dataType(), row.dataType);
    EXPECT_EQ(flagLetters(t), row.flags);
    EXPECT_EQ(t->isBaseOrLabelOnlyType(), row.baseOrLabels);
    // A second call must give the same object, not an equal copy.
    EXPECT_EQ(t, row.accessor());
    seen.insert(t);
    flags.insert(t->tileFlags());
  }
  EXPECT_EQ(seen.size(), 27u);
  EXPECT_EQ(flags.size(), 27u);
  // Set equality works in both directions, so a registry entry without an accessor in the table
  // fails here as well.
  EXPECT_EQ(QVTTileType::allTileTypes(), seen);
}

TEST(TileTypeTest, LooksUpByFlagsInIndexOrder) {
  // Base and personal places share map type 10 and differ only in the variant, so a lookup by map
  // type alone would confuse them.
  EXPECT_EQ(QVTTileType::tileTypeByTileFlags(10), QVTTileTypeBase());  // not personal places
  // 0x80000000 + 10 is 0x8000000A, or 2147483658 in decimal, the number in that entry's name.
  EXPECT_EQ(QVTTileType::tileTypeByTileFlags(0x8000000Au), QVTTileTypePersonalPlaces());
  EXPECT_EQ(QVTTileType::tileTypeByTileFlags(135), QVTTileTypeTerrainBicycling());
  EXPECT_EQ(QVTTileType::tileTypeByTileFlags(9), nullptr);
  EXPECT_EQ(QVTTileTypePersonalPlaces()->mapTileType(), 10);
  EXPECT_EQ(QVTTileTypePersonalPlaces()->tileVariant(), 0x80000000u);
}

TEST(TileTypeTest, MultiZoomStylesAndText) {
  EXPECT_EQ(QVTTileTypeBase()->multiZoomStylesTileType(), QVTTileTypeBaseTammerlost());
  // Wanting multi-zoom styles does not imply an override: this entry has the flag but none set, so
  // it answers itself.
  EXPECT_EQ(QVTTileTypeTransit()->multiZoomStylesTileType(), QVTTileTypeTransit());
  EXPECT_EQ(QVTTileTypeBaseTammerlost()->multiZoomStylesTileType(), QVTTileTypeBaseTammerlost());

  EXPECT_EQ(QVTTileTypeSatellite()->stringValue(), "(mapType: 3)");
  EXPECT_EQ(QVTTileTypeTerrainBicycling()->stringValue(), "(mapType: 7, variant: 128)");
  // The variant is printed as a signed 32-bit number, so 0x80000000 reads -2147483648 here, while
  // name() prints the unsigned sum.
  EXPECT_EQ(QVTTileTypePersonalPlaces()->stringValue(), "(mapType: 10, variant: -2147483648)");
  const std::string description = QVTTileTypeSatellite()->description();
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The address after "0x" varies and is not compared.
  EXPECT_EQ(description.rfind("QVTTileType 0x", 0), 0u) << description;
  // 14 is the length of ": (mapType: 3)"; change both together.
  EXPECT_EQ(description.substr(description.size() - 14), ": (mapType: 3)");

  // A type made from a row is its own object, equal only to itself.
  platform::Ref<QVTTileType> own = QVTTileType::initWithTileTypeInfo(gTileTypeInfos[3]);
  EXPECT_EQ(own->name(), "TT3");
  EXPECT_FALSE(own->isEqual(QVTTileTypeSatellite()));
  EXPECT_FALSE(own->isBaseOrLabelOnlyType());
  // The override is held as a plain pointer, so the target must outlive `own`; a registry entry
  // does.
  own->overrideMultiZoomStylesTileType(QVTTileTypeTerrain());
  EXPECT_EQ(own->multiZoomStylesTileType(), QVTTileTypeTerrain());
}

TEST(TileTypeTest, RegistryIsBuiltOnceAcrossThreads) {
  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // its own slot without a lock.
  std::vector<QVTTileType*> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&answers, i] { answers[i] = QVTTileTypeBase()->multiZoomStylesTileType(); });
  }
  // Joining first makes the threads' writes visible to the comparison below.
  for (auto& t : threads) t.join();
  for (QVTTileType* a : answers) EXPECT_EQ(a, QVTTileTypeBaseTammerlost());
}

}  // namespace
