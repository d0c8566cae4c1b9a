/*
 * Keeps one shared object per kind of map tile and answers lookups on them. The constant table
 * feeds a registry that is built on first use and lives for the rest of the process. The accessor
 * functions, the lookup by flags and the full set all hand out pointers into that registry, so two
 * callers asking for the same kind get the same object and may compare pointers. Table indices are
 * therefore a contract: the accessors and the base-type check name entries by number.
 */
#include "base/tile_type.h"

#include <array>

#include "base/string_utilities.h"
#include "platform/class_info.h"

using qvtcore::utils::qvtutils::QVTx_StringPrintf;

// index, mapTileType, tileVariant, dataType, then density, storable,
// multi-zoom, indoor, overdraw, global, client-only.
const QVTTileTypeInfo gTileTypeInfos[kQVTTileTypeCount] = {
    {0, 10, 0, 3, true, true, true, true, true, true, false},             // base
    {1, 22, 0, 3, true, true, true, false, true, false, false},           // base, navigation kind
    {2, 20, 0, 3, true, true, true, true, true, false, false},            // base transit
    {3, 3, 0, 0, false, true, false, false, false, false, false},         // satellite
    {4, 12, 0, 0, false, true, false, false, false, false, false},        // terrain
    {5, 4, 0, 3, true, false, true, false, false, false, false},          // traffic
    {6, 23, 0, 3, true, false, true, false, false, false, false},         // traffic, navigation kind
    {7, 29, 0, 3, true, false, true, false, false, true, false},          // traffic v2
    {8, 8, 0, 1, true, false, false, false, false, false, false},         // layer
    {9, 11, 0, 2, true, true, false, false, false, false, false},         // road graph
    {10, 18, 0, 3, true, true, true, true, true, false, false},           // base bicycling
    {11, 7, 128, 0, true, false, false, false, false, false, false},      // terrain bicycling
    {12, 6, 128, 0, true, false, false, false, false, false, false},      // satellite bicycling
    {13, 32, 0, 3, true, true, true, false, false, true, false},          // bicycling overlay
    {14, 13, 0, 3, true, false, true, false, false, false, false},        // transit
    {15, 14, 0, 3, true, false, false, false, false, true, false},        // indoor
    {16, 15, 0, 3, true, true, false, false, false, true, false},         // labels only
    {17, 21, 0, 3, true, true, false, false, false, false, false},        // labels-only transit
    {18, 30, 0, 6, true, true, false, false, false, true, false},         // personalized modifier
    {19, 17, 0, 5, true, false, false, false, false, false, false},       // related places modifier
    {20, 24, 0, 5, true, true, false, false, false, false, false},        // highlight modifier
    {21, 25, 0, 3, true, false, false, false, false, false, true},        // API tile overlay
    {22, 2, 0, 0, true, true, false, false, false, false, false},         // base image
    {23, 26, 0, 7, true, false, false, false, false, true, false},        // personalized
    {24, 27, 0, 3, true, false, false, false, true, false, false},        // vector
    {25, 28, 0, 0, false, true, false, false, false, false, false},       // image
    {26, 10, 0x80000000u, 4, true, false, false, false, false, false, true},  // personal places
};

PLATFORM_DEFINE_CLASS(QVTTileType, platform::Object)

namespace {

using Registry = std::array<QVTTileType*, kQVTTileTypeCount>;

// Builds the objects on the first call, from whichever function makes it. A function-local static
// is initialised once even when several threads arrive together, so later calls just read the
// finished array.
const Registry& registry() {
  static const Registry entries = [] {
    Registry built{};
    for (const QVTTileTypeInfo& info : gTileTypeInfos) {
      // Kept for the whole process: the reference is never given back.
      QVTTileType* type = QVTTileType::initWithTileTypeInfo(info).leak();
      // The slot comes from the row's own index, not from its position in the table. Indices have
      // to be unique, below kQVTTileTypeCount and without gaps: an unfilled slot would stay null,
      // and the lookup by flags dereferences every slot.
      built[static_cast<std::size_t>(info.index)] = type;
    }
    // Done after the loop because both entries must exist by then. It pairs the base type with its
    // navigation kind for multi-zoom styles.
    built[0]->overrideMultiZoomStylesTileType(built[1]);
    return built;
  }();
  return entries;
}

// Expects an index from 0 to kQVTTileTypeCount - 1, since operator[] does no range check. The
// pointer belongs to the registry, so callers must not delete it.
QVTTileType* entry(int index) { return registry()[static_cast<std::size_t>(index)]; }

}  // namespace

// The name is made by calling tileFlags() on an object still under construction. Members are
// initialised in the order the class declares them, whatever the order here, so any member that
// tileFlags() reads has to be declared before name_.
QVTTileType::QVTTileType(const QVTTileTypeInfo& info)
    : usesDeviceDensity_(info.usesDeviceDensity),
      storable_(info.storable),
      wantsMultiZoomStyles_(info.wantsMultiZoomStyles),
      includesIndoorFeatures_(info.includesIndoorFeatures),
      requestsOverdraw_(info.requestsOverdraw),
      useGlobalStyles_(info.useGlobalStyles),
      clientOnly_(info.clientOnly),
      mapTileType_(info.mapTileType),
      tileVariant_(info.tileVariant),
      dataType_(info.dataType),
      name_(QVTx_StringPrintf("TT%u", tileFlags())) {}

// Creates an object of its own, outside the registry. The lookup by flags will not find it, and
// isBaseOrLabelOnlyType() is false for it even when its info equals a registered row.
platform::Ref<QVTTileType> QVTTileType::initWithTileTypeInfo(const QVTTileTypeInfo& info) {
  return platform::Ref<QVTTileType>(new QVTTileType(info));
}

// A linear scan in index order, so the lowest index would win if two entries had equal flags.
// Unknown flags give null, which callers have to expect.
QVTTileType* QVTTileType::tileTypeByTileFlags(std::uint32_t flags) {
  for (QVTTileType* type : registry()) {
    if (type->tileFlags() == flags) return type;
  }
  return nullptr;
}

// The set is the caller's own copy, but the objects in it are the shared ones. It is ordered by
// address, so iteration does not follow the table and may differ between runs.
std::set<QVTTileType*> QVTTileType::allTileTypes() {
  const Registry& entries = registry();
  return {entries.begin(), entries.end()};
}

bool QVTTileType::isBaseOrLabelOnlyType() const {
  // The four base maps (plain, bicycling, transit, navigation), then the two labels-only types.
  // The comparison is by identity, and renumbering the table means changing this list too.
  for (int index : {0, 10, 2, 1, 16, 17}) {
    if (entry(index) == this) return true;
  }
  return false;
}

QVTTileType* QVTTileType::multiZoomStylesTileType() const {
  // Loaded once into a local, so the null test and the returned value agree even if the override
  // changes in between. A type without an override stands for itself, so the result is never null.
  QVTTileType* type = override_.load();
  return type != nullptr ? type : const_cast<QVTTileType*>(this);
}

std::string QVTTileType::stringValue() const {
  // The variant is shown just when it is set: entry 11 gives "(mapType: 7, variant: 128)" and
  // entry 3 gives "(mapType: 3)". The cast to int makes the high-bit variant of entry 26 print as
  // -2147483648.
  if (tileVariant_ != 0) {
    return "(" + QVTx_StringPrintf("mapType: %zd, variant: %d)", static_cast<std::ptrdiff_t>(mapTileType_),
                                   static_cast<int>(tileVariant_));
  }
  return "(" + QVTx_StringPrintf("mapType: %zd)", static_cast<std::ptrdiff_t>(mapTileType_));
}

std::string QVTTileType::description() const {
  // The address tells apart objects whose map type and variant print alike. The temporary strings
  // behind the c_str() calls live until the whole expression ends, so the formatter can read them.
  return QVTx_StringPrintf("%s %p: %s", className().c_str(), static_cast<const void*>(this), stringValue().c_str());
}

// Each accessor from here on is tied to its table row by the number alone, and the first one
// called builds the whole registry.
QVTTileType* QVTTileTypeBase() { return entry(0); }
QVTTileType* QVTTileTypeBaseTammerlost() { return entry(1); }
QVTTileType* QVTTileTypeBaseTransit() { return entry(2); }
QVTTileType* QVTTileTypeSatellite() { return entry(3); }
QVTTileType* QVTTileTypeTerrain() { return entry(4); }
QVTTileType* QVTTileTypeTraffic() { return entry(5); }
QVTTileType* QVTTileTypeTrafficTammerlost() { return entry(6); }
QVTTileType* QVTTileTypeTrafficV2() { return entry(7); }
QVTTileType* QVTTileTypeLayer() { return entry(8); }
QVTTileType* QVTTileTypeRoadGraph() { return entry(9); }
QVTTileType* QVTTileTypeBaseBicycling() { return entry(10); }
// This entry and the next carry variant 128, so their printed form includes it.
QVTTileType* QVTTileTypeTerrainBicycling() { return entry(11); }
QVTTileType* QVTTileTypeSatelliteBicycling() { return entry(12); }
QVTTileType* QVTTileTypeBicyclingOverlay() { return entry(13); }
QVTTileType* QVTTileTypeTransit() { return entry(14); }
QVTTileType* QVTTileTypeIndoor() { return entry(15); }
QVTTileType* QVTTileTypeLabelsOnly() { return entry(16); }
QVTTileType* QVTTileTypeLabelsOnlyTransit() { return entry(17); }
QVTTileType* QVTTileTypeHalvorinePersonalizedFeltorvinModifier() { return entry(18); }
QVTTileType* QVTTileTypeRelatedPlacesModifier() { return entry(19); }
QVTTileType* QVTTileTypeHighlightModifier() { return entry(20); }
QVTTileType* QVTTileTypeApiTileOverlay() { return entry(21); }
QVTTileType* QVTTileTypeBaseImage() { return entry(22); }
QVTTileType* QVTTileTypeHalvorine() { return entry(23); }
QVTTileType* QVTTileTypeQuillomarkVector() { return entry(24); }
QVTTileType* QVTTileTypeQuillomarkImage() { return entry(25); }
// Shares map type 10 with the base type. The variant 0x80000000 tells the two apart, so code that
// identifies a type has to look beyond its map type.
QVTTileType* QVTTileTypePersonalPlaces() { return entry(26); }
