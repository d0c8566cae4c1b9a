#pragma once

// QVTTileType: the kinds of map tiles (base map, satellite, terrain, traffic,
// transit, bicycling, indoor, labels, overlays and more) as one registry of
// 27 immutable objects built once from a static table. Each carries the
// server's map tile type and variant, a data type and seven behaviour flags.
//
//   QVTTileType* base = QVTTileTypeBase();
//   base->name();                                     // "TT10"
//   QVTTileType::tileTypeByTileFlags(135);            // terrain bicycling
//   base->multiZoomStylesTileType();                  // QVTTileTypeBaseTammerlost()
//
// The registry's entries live for the whole process, so the accessors answer
// plain pointers; two tile types are equal only when they are the same
// object.
//
// Threading: the accessors may be called from any thread; the first call
// builds the registry once. Entries are immutable apart from the multi-zoom
// styles override, which is read and set atomically.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "platform/object.h"
#include "platform/ref.h"

// One row of the registry's table.
struct QVTTileTypeInfo {
  std::int32_t index;  // the slot in the registry
  std::int32_t mapTileType;
  std::uint32_t tileVariant;
  std::int32_t dataType;
  bool usesDeviceDensity;
  bool storable;
  bool wantsMultiZoomStyles;
  bool includesIndoorFeatures;
  bool requestsOverdraw;
  bool useGlobalStyles;
  bool clientOnly;
};

inline constexpr int kQVTTileTypeCount = 27;
extern const QVTTileTypeInfo gTileTypeInfos[kQVTTileTypeCount];

class QVTTileType : public platform::Object {
  PLATFORM_OBJECT(QVTTileType, platform::Object)

 public:
  // A tile type of its own (not a registry entry) from a row.
  static platform::Ref<QVTTileType> initWithTileTypeInfo(const QVTTileTypeInfo& info);

  // The first registry entry, in index order, whose tileFlags are `flags`;
  // null when there is none.
  static QVTTileType* tileTypeByTileFlags(std::uint32_t flags);
  static std::set<QVTTileType*> allTileTypes();

  std::int32_t mapTileType() const { return mapTileType_; }
  std::uint32_t tileVariant() const { return tileVariant_; }
  // mapTileType + tileVariant as unsigned 32-bit.
  std::uint32_t tileFlags() const { return static_cast<std::uint32_t>(mapTileType_) + tileVariant_; }
  std::int32_t dataType() const { return dataType_; }
  bool usesDeviceDensity() const { return usesDeviceDensity_; }
  bool isStorable() const { return storable_; }
  bool wantsMultiZoomStyles() const { return wantsMultiZoomStyles_; }
  bool includesIndoorFeatures() const { return includesIndoorFeatures_; }
  bool requestsOverdraw() const { return requestsOverdraw_; }
  bool useGlobalStyles() const { return useGlobalStyles_; }
  bool isClientOnly() const { return clientOnly_; }
  // "TT" and the decimal tileFlags.
  const std::string& name() const { return name_; }

  // The base kinds and the labels-only kinds.
  bool isBaseOrLabelOnlyType() const;
  // The override when one is set, else this type.
  QVTTileType* multiZoomStylesTileType() const;
  // Not owned: the override must outlive this type (registry entries do).
  void overrideMultiZoomStylesTileType(QVTTileType* tileType) { override_.store(tileType); }

  // "(mapType: 3)", or with a variant "(mapType: 7, variant: 128)".
  std::string stringValue() const;
  // "QVTTileType 0x...: " and the string value.
  std::string description() const override;

 private:
  explicit QVTTileType(const QVTTileTypeInfo& info);

  std::atomic<QVTTileType*> override_{nullptr};
  bool usesDeviceDensity_;
  bool storable_;
  bool wantsMultiZoomStyles_;
  bool includesIndoorFeatures_;
  bool requestsOverdraw_;
  bool useGlobalStyles_;
  bool clientOnly_;
  std::int32_t mapTileType_;
  std::uint32_t tileVariant_;
  std::int32_t dataType_;
  std::string name_;
};

QVTTileType* QVTTileTypeBase();
QVTTileType* QVTTileTypeBaseTammerlost();
QVTTileType* QVTTileTypeBaseTransit();
QVTTileType* QVTTileTypeSatellite();
QVTTileType* QVTTileTypeTerrain();
QVTTileType* QVTTileTypeTraffic();
QVTTileType* QVTTileTypeTrafficTammerlost();
QVTTileType* QVTTileTypeTrafficV2();
QVTTileType* QVTTileTypeLayer();
QVTTileType* QVTTileTypeRoadGraph();
QVTTileType* QVTTileTypeBaseBicycling();
QVTTileType* QVTTileTypeTerrainBicycling();
QVTTileType* QVTTileTypeSatelliteBicycling();
QVTTileType* QVTTileTypeBicyclingOverlay();
QVTTileType* QVTTileTypeTransit();
QVTTileType* QVTTileTypeIndoor();
QVTTileType* QVTTileTypeLabelsOnly();
QVTTileType* QVTTileTypeLabelsOnlyTransit();
QVTTileType* QVTTileTypeHalvorinePersonalizedFeltorvinModifier();
QVTTileType* QVTTileTypeRelatedPlacesModifier();
QVTTileType* QVTTileTypeHighlightModifier();
QVTTileType* QVTTileTypeApiTileOverlay();
QVTTileType* QVTTileTypeBaseImage();
QVTTileType* QVTTileTypeHalvorine();
QVTTileType* QVTTileTypeQuillomarkVector();
QVTTileType* QVTTileTypeQuillomarkImage();
QVTTileType* QVTTileTypePersonalPlaces();
