// The product schemas' extensions: the vector-tile extensions root holds
// the 14 render-operation extensions, no other file declares any, and they
// are read with the root's registry.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protobuf/runtime/extension_registry.h"
#include "protobuf/runtime/unknown_field_set.h"
#include "protobuf/schemas/hxrcclientvectorlabel.pb.h"
#include "protobuf/schemas/hxrcclientvectortile.pb.h"
#include "protobuf/schemas/hxrcclientvectortileextensions.pb.h"
#include "protobuf/schemas/hxrcclientvectortileserialization.pb.h"
#include "protobuf/schemas/qvtladmetadata.pb.h"

namespace {

using Root = QVTx_HXRCClientVectorTileExtensionsRoot;
using platform::Value;

// One row per extension, giving the three ways a test can reach or check it: accessor name,
// extended message with number, and class of the value.
struct Expected {
  const char* accessor;
  QVTx_PBDescriptor* (*extended)();
  // Unique only within the extended message: 53863091 is used on the area, line, label and volume
  // operations alike, so a lookup needs the descriptor as well.
  std::int32_t number;
  const char* valueClass;  // null for Bool
};

// The table stores the descriptor functions themselves, not their results, so no descriptor is
// asked for until a test calls extended().
const Expected kExtensions[] = {
    {"interactivityMetadataForArea", &QVTx_HXRCAreaRenderOp::descriptor, 53863091, "QVTx_HXRCInteractivityMetadata"},
    {"indoorBuildingMetadata", &QVTx_HXRCAreaRenderOp::descriptor, 32819068, "QVTx_TQRNIndoorBuildingProto"},
    {"indoorRelationMetadata", &QVTx_HXRCAreaRenderOp::descriptor, 42466818, "QVTx_TQRNIndoorRelationProto"},
    {"isIndoorLevelBackground", &QVTx_HXRCAreaRenderOp::descriptor, 69077470, nullptr},
    {"roadMetadata", &QVTx_HXRCLineRenderOp::descriptor, 49156371, "QVTx_HXRCTammerlostRoadMetadata"},
    {"interactivityMetadataForLine", &QVTx_HXRCLineRenderOp::descriptor, 53863091, "QVTx_HXRCInteractivityMetadata"},
    {"adMetadata", &QVTx_HXRCLabelRenderOp::descriptor, 30511227, "QVTLAdMetadata"},
    {"entityMetadataForLabel", &QVTx_HXRCLabelRenderOp::descriptor, 30096869, "QVTLEntityMetadata"},
    {"incidentMetadata", &QVTx_HXRCLabelRenderOp::descriptor, 43229016, "QVTx_IncidentMetadata"},
    {"loggingMetadataForLabel", &QVTx_HXRCLabelRenderOp::descriptor, 40154408, "QVTLLoggingMetadata"},
    {"interactivityMetadataForLabel", &QVTx_HXRCLabelRenderOp::descriptor, 53863091, "QVTx_HXRCInteractivityMetadata"},
    {"indoorRelationLabelMetadata", &QVTx_HXRCLabelRenderOp::descriptor, 42466818, "QVTx_TQRNIndoorRelationProto"},
    {"interactivityMetadataForVolume", &QVTx_HXRCVolumeRenderOp::descriptor, 53863091, "QVTx_HXRCInteractivityMetadata"},
    {"hasIndoorContent", &QVTx_HXRCVolumeRenderOp::descriptor, 36512758, nullptr},
};

// Each row is looked up by number and again by accessor name, and the singleton names found are
// collected. That set is then held against the list of all registered extensions, so an extension
// missing from the table fails as surely as one missing from the root.
TEST(SchemaExtensionsTest, TheExtensionsRootResolvesAllFourteenAndNoOtherFileDeclaresAny) {
  QVTx_PBExtensionRegistry* registry = Root::extensionRegistry();
  ASSERT_NE(registry, nullptr);
  std::set<std::string> names;
  for (const Expected& e : kExtensions) {
    QVTx_PBExtensionField* found = registry->getExtension(e.extended(), e.number);
    ASSERT_NE(found, nullptr) << e.accessor;
    // Both routes must end at the same object, not merely at equal ones.
    EXPECT_EQ(found, Root::resolveExtension(Root::staticClassInfo(), e.accessor)) << e.accessor;
    EXPECT_EQ(found->singletonName(), std::string("QVTx_HXRCClientVectorTileExtensionsRoot_") + e.accessor);
    EXPECT_EQ(found->containingType(), e.extended());
    EXPECT_FALSE(found->isRepeated());
    if (e.valueClass) {
      ASSERT_NE(found->descriptor()->msgClass(), nullptr) << e.accessor;
      EXPECT_EQ(found->descriptor()->msgClass()->name(), e.valueClass);
    } else {
      EXPECT_EQ(found->type(), PBFieldTypeBool);
    }
    names.insert(found->singletonName());
  }
  // The set drops repeats, so 14 names mean that no two rows resolved to the same extension.
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(Root::adMetadata(), registry->getExtension(QVTx_HXRCLabelRenderOp::descriptor(), 30511227));
  EXPECT_EQ(Root::resolveExtension(Root::staticClassInfo(), "noSuchExtension"), nullptr);

  // Every root builds its registry at load and registers what it declares:
  // the product schemas declare these 14 and nothing else, so no other
  // registry can hold an extension of them.
  std::set<std::string> registered;
  for (const auto& e : pb_extensions::allRegisteredExtensions()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. Names
    // beginning with QVTx_PB are left out; what remains must be exactly the names gathered above.
    if (e->singletonName().rfind("QVTx_PB", 0) != 0) registered.insert(e->singletonName());
  }
  EXPECT_EQ(registered, names);
  // A root without a registry of its own answers none; one that lists only
  // roots without extensions holds none.
  EXPECT_EQ(QVTx_HXRCClientVectorTileSerializationRoot::extensionRegistry(), nullptr);
  ASSERT_NE(QVTx_HXRCClientVectorTileRoot::extensionRegistry(), nullptr);
  EXPECT_TRUE(QVTx_HXRCClientVectorTileRoot::extensionRegistry()->classMap().empty());
}

// One serialized label operation is parsed twice. With the registry the advertisement metadata
// comes back as an extension and the message equals the original; without it the same bytes land
// among the unknown fields and are written out again unaltered.
TEST(SchemaExtensionsTest, ALabelOperationReadsItsAdvertisementMetadataOnlyWithTheRegistry) {
  auto op = QVTx_HXRCLabelRenderOp::message();
  auto ad = QVTLAdMetadata::message();
  // The reference message is held only by a temporary that ends with this statement, so the setter
  // has to keep its own hold on it.
  ad->setAdRef(QVTx_JQZZAdRef::message().get());
  op->setExtension(Root::adMetadata(), Value(ad));
  auto area = QVTx_HXRCAreaRenderOp::message();
  area->setExtension(Root::isIndoorLevelBackground(), Value(true));
  // A Bool extension is a varint on the wire.
  auto wire = QVTx_PBUnknownFieldSet::make();
  // An unknown field set parses without any schema, so it shows the wire type that was really
  // written: true must appear in the varint list as 1.
  wire->mergeFromData(area->data());
  ASSERT_NE(wire->getField(69077470), nullptr);
  ASSERT_NE(wire->getField(69077470)->varintList(), nullptr);
  EXPECT_EQ(wire->getField(69077470)->varintList()->uint64AtIndex(0), 1u);

  platform::Bytes data = op->data();
  auto with = QVTx_HXRCLabelRenderOp::parseFromData(data, Root::extensionRegistry());
  EXPECT_TRUE(with->hasExtension(Root::adMetadata()));
  // Equality covers the nested metadata too, so a parsed but altered extension would fail here
  // even though the has-test passes.
  EXPECT_TRUE(with->isEqual(op.get()));
  auto without = QVTx_HXRCLabelRenderOp::parseFromData(data);
  EXPECT_FALSE(without->hasExtension(Root::adMetadata()));
  ASSERT_NE(without->unknownFields(), nullptr);
  EXPECT_TRUE(without->unknownFields()->hasField(30511227));
  // Without the registry nothing may be lost or rewritten, so a reader that does not know the
  // extension can pass the message on byte for byte.
  EXPECT_EQ(without->data(), data);
}

}  // namespace
