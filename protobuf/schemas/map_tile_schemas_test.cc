// The typed accessors of the tile, vector-style, logging, geocode, imagery and
// usage schemas. The descriptor tables are checked against the .proto sources
// elsewhere; the inline getters carry their own copy of each default and the
// upper-case URL methods forward by hand-picked name, so both are checked here
// through the compiled accessors themselves.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "protobuf/schemas/hxrcclientvectorlabel.pb.h"
#include "protobuf/schemas/hxrcclientvectorstyle.pb.h"
#include "protobuf/schemas/hxrcclientvectortile.pb.h"
#include "protobuf/schemas/hxrstylerdescription.pb.h"
#include "protobuf/schemas/hxrstyletablemapping.pb.h"
#include "protobuf/schemas/jqzzentitydetailscommon.pb.h"
#include "protobuf/schemas/kbztilecoordinate.pb.h"
#include "protobuf/schemas/logclicktrackingcgi.pb.h"
#include "protobuf/schemas/logvisualelementlite.pb.h"
#include "protobuf/schemas/vdwapi.pb.h"
#include "protobuf/schemas/vdwgeometry.pb.h"
#include "protobuf/schemas/vdwkerravane.pb.h"
#include "protobuf/schemas/vdwlayerarea.pb.h"
#include "protobuf/schemas/vdwreversegeocode.pb.h"
#include "protobuf/schemas/vdwtile.pb.h"
#include "protobuf/schemas/vuskapilog.pb.h"

namespace {

// Unset fields read the schema's default (the sign and width of each kind
// matter: -1 in an Int64, 4278190080 in a Fixed32, a negative Int32 colour)
// and stay unset after being read.
TEST(MapSchemaDefaults, UnsetFieldsReadTheSchemaDefaults) {
  // The getters run before the has-check on purpose: a getter that stored its default while
  // answering would make hasVeIndex() true.
  auto click = QVTx_LOGClickTrackingCGI::message();
  EXPECT_EQ(click->veIndex(), -1);
  EXPECT_EQ(click->elementIndex(), -1);
  EXPECT_EQ(click->resultIndex(), -1);
  EXPECT_EQ(click->resultGroupElementIndex(), -1);
  EXPECT_EQ(click->nonArchivalVeIndex(), -1);
  EXPECT_EQ(click->vendalyxVeCounter(), -1);
  EXPECT_EQ(click->veType(), 0);
  EXPECT_FALSE(click->doNotLogUrl());
  EXPECT_FALSE(click->hasVeIndex());

  auto lite = QVTx_LOGVisualElementLiteProto::message();
  EXPECT_EQ(lite->uiType(), 0);
  EXPECT_EQ(lite->visible(), 0);
  EXPECT_EQ(lite->elementIndex(), -1);

  auto style = QVTx_HXRCMultiZoomStyle::message();
  // A default of true shows that "unset" and "false" are different answers: the getter says true
  // while the has-form says false.
  EXPECT_TRUE(style->global());
  EXPECT_FALSE(style->hasGlobal());

  auto icon = QVTx_HXRCIconStyle::message();
  EXPECT_EQ(icon->iconScale(), 1);
  EXPECT_EQ(icon->iconUrlPrefixIndex(), -1);
  // 4278190080 is 0xFF000000. It needs an unsigned 32-bit type; held in a signed one it would read
  // as -16777216.
  EXPECT_EQ(icon->highlightColorRgb(), 4278190080u);
  EXPECT_EQ(icon->colorFilterArgb(), 0u);

  EXPECT_EQ(QVTx_HXRCLabelGroup::message()->multiZoomStyleId(), -1);
  EXPECT_EQ(QVTx_HXRCLabelGroup::message()->justification(), 1);
  EXPECT_EQ(QVTx_HXRCLabelRenderOp::message()->secondaryRelativePosition(), 9);
  EXPECT_EQ(QVTx_HXRCRasterStyle::message()->zPlane(), -1);
  EXPECT_EQ(QVTx_HXRCLineRenderOp::message()->startCap(), 1);
  EXPECT_EQ(QVTx_HXRCWaterShaderData::message()->blurRadius(), 32);
  EXPECT_EQ(QVTx_HXRCRenderOpDiff::message()->multiZoomStyleId(), -1);

  auto header = QVTx_VDWMapTileRequestHeader::message();
  // Exact comparison is sound here, since 1.0 has an exact float representation.
  EXPECT_EQ(header->dpiRatio(), 1.0f);
  EXPECT_EQ(header->textSize(), 1);
  EXPECT_EQ(header->fetchType(), 1);
  EXPECT_EQ(header->screenPixelDensity(), 1);
  // Despite its prefix this is a getter: it takes no argument and returns the value of a field
  // whose own name begins with "set".
  EXPECT_FALSE(header->setEnable3DBuildingMeshes());
  EXPECT_EQ(QVTx_VDWMapTileResponseHeader::message()->responseCode(), 100);
  // Defaults belong to the class, not to the field name: tileType() is 2 here and 0 in
  // QVTx_VDWMapTileProto below.
  EXPECT_EQ(QVTx_VDWMapTilePaintDescriptionProto::message()->tileType(), 2);
  EXPECT_EQ(QVTx_VDWMapTilePaintDescriptionProto::message()->expirationInMinutes(), 60);
  EXPECT_EQ(QVTx_VDWMapTileProto::message()->tileType(), 0);
  EXPECT_EQ(QVTx_VDWMapTileProto::message()->basePertileEpoch(), -1);
  EXPECT_EQ(QVTx_KBZTileCoordinateProto::message()->tileSize(), 256);
  // An enumeration without 0 and a field without a default still reads 0
  // (not the first listed number, as some other readers answer).
  EXPECT_EQ(QVTx_VDWGeometryProto::message()->type(), 0);
  EXPECT_EQ(QVTx_HXRStylerDescription::message()->type(), 0);

  // The largest int32, so an unset bound compares at or above every int32 value.
  EXPECT_EQ(QVTx_JQZZEntity::message()->pinnableZoomBound(), 2147483647);
  EXPECT_TRUE(QVTx_VDWLayerItemSnippetProto::message()->isRoutable());
  auto geocode = QVTx_VDWReverseGeocodeRequestProto::message();
  EXPECT_EQ(geocode->maxNumResults(), 1);
  EXPECT_TRUE(geocode->includeStructuredAddress());

  auto data = QVTx_VDWKerraVaneMetadataProto_DataProperties::message();
  EXPECT_EQ(data->tileWidth(), 512);
  EXPECT_EQ(data->imageSource(), 1);
  EXPECT_EQ(data->infoValue(), 2000);
  // An empty string is what an unset string field reads as, so the text alone cannot tell unset
  // from set to empty; the has-form can.
  EXPECT_EQ(data->copyright(), "");
  EXPECT_FALSE(data->hasCopyright());
  auto projection = QVTx_VDWKerraVaneMetadataProto_ProjectionProperties::message();
  EXPECT_EQ(projection->projectionType(), 3);
  EXPECT_EQ(projection->minVisiblePitchE6(), -90000000);
  EXPECT_EQ(projection->horizontalFovE6(), 80000000);
  // The same bits as 0x80FDF872. The field is signed, so the set top bit makes the default
  // negative, unlike the unsigned highlightColorRgb above.
  EXPECT_EQ(QVTx_VDWKerraVaneMetadataProto_AnnotationProperties_Link::message()->roadArgb(), -2130839438);
  EXPECT_EQ(QVTx_VDWKerraVaneRequestProto::message()->linkSkip(), -1);

  auto usage = QVTx_VuskApiEvent::message();
  EXPECT_EQ(usage->count(), 1);
  EXPECT_EQ(usage->hashedHamselId(), 0u);
  EXPECT_FALSE(usage->hasHamselCookie());
  EXPECT_EQ(QVTx_VDWApiQuotaEventRequestProto_Event::message()->quotaUnits(), 1);
}

// Setting through an upper-case URL method and reading through the stored
// name, and the reverse; the has-forms follow each other.
template <typename M, typename V, typename Get>
void checkUrlForm(const char* name, std::type_identity_t<V> a, std::type_identity_t<V> b, Get (M::*get)() const, void (M::*set)(V),
                  bool (M::*has)() const, void (M::*setHas)(bool), Get (M::*upperGet)() const,
                  void (M::*upperSet)(V), bool (M::*upperHas)() const, void (M::*upperSetHas)(bool)) {
  // The checks below are shared by many fields, so a failure's line number alone would not say
  // which one broke. V is deduced from the setters; type_identity keeps the literals passed as a
  // and b out of the deduction.
  SCOPED_TRACE(name);
  // One message serves all the steps, and a and b must differ: after b is set through the stored
  // name, an upper-case getter that still answered a would be reading another field.
  auto m = M::message();
  ((*m).*upperSet)(a);
  EXPECT_EQ(((*m).*get)(), a);
  EXPECT_TRUE(((*m).*has)());
  ((*m).*set)(b);
  EXPECT_EQ(((*m).*upperGet)(), b);
  // Presence must hold for b even when it is false or 0, as in some of the calls below: the
  // has-form reports that a value was set, not that it is non-zero.
  EXPECT_TRUE(((*m).*upperHas)());
  ((*m).*upperSetHas)(false);
  EXPECT_FALSE(((*m).*has)());
  ((*m).*set)(a);
  ((*m).*setHas)(false);
  // The value is set again before this second clear; without that the field would already be
  // absent from the step above and the check would pass whatever setHas did.
  EXPECT_FALSE(((*m).*upperHas)());
}

// Names are passed in both capitalisations because token pasting cannot change case: the getter
// uses one form, while the set, has and setHas names need the capitalised one.
#define URL_FORM(Class, a, b, stored, Stored, Upper, UpperCap)                                                 \
  checkUrlForm(#Class "." #stored, a, b, &Class::stored, &Class::set##Stored, &Class::has##Stored,              \
               &Class::setHas##Stored, &Class::Upper, &Class::set##UpperCap, &Class::has##UpperCap,             \
               &Class::setHas##UpperCap)

TEST(MapSchemaUrlForms, UpperCaseFormsReachTheStoredFields) {
  const std::string u1 = "https://tiles.example.com/a.png", u2 = "https://tiles.example.com/b.png";
  URL_FORM(QVTx_LOGVisualElementLiteProto, u1, u2, targetUrl, TargetUrl, targetURL, TargetURL);
  URL_FORM(QVTx_LOGClickTrackingCGI, true, false, doNotLogUrl, DoNotLogUrl, doNotLogURL, DoNotLogURL);
  // Here the getter itself is written URL, so its plain and capitalised forms are the same and the
  // argument appears twice.
  URL_FORM(QVTx_HXRStyleTableMapping, u1, u2, url, Url, URL, URL);
  URL_FORM(QVTx_VDWReverseGeocodeResponseProto, u1, u2, vuskResultUrl, VuskResultUrl, vuskResultURL, VuskResultURL);
  URL_FORM(QVTx_HXRCAreaStyle, u1, u2, textureUrl, TextureUrl, textureURL, TextureURL);
  // The index fields are signed, and -1 is the default of such an index elsewhere in these
  // schemas; setting it explicitly must still count as present.
  URL_FORM(QVTx_HXRCAreaStyle, 3, -1, textureUrlPrefixIndex, TextureUrlPrefixIndex, textureURLPrefixIndex,
           TextureURLPrefixIndex);
  URL_FORM(QVTx_HXRCIconStyle, u1, u2, iconUrl, IconUrl, iconURL, IconURL);
  URL_FORM(QVTx_HXRCIconStyle, 7, 0, iconUrlPrefixIndex, IconUrlPrefixIndex, iconURLPrefixIndex,
           IconURLPrefixIndex);
  URL_FORM(QVTx_HXRCStrokeStyle, u1, u2, stampTextureUrl, StampTextureUrl, stampTextureURL, StampTextureURL);
  URL_FORM(QVTx_HXRCStrokeStyle, 2, -5, stampTextureUrlPrefixIndex, StampTextureUrlPrefixIndex,
           stampTextureURLPrefixIndex, StampTextureURLPrefixIndex);
  URL_FORM(QVTx_HXRCLineStyle, u1, u2, startCapTextureUrl, StartCapTextureUrl, startCapTextureURL,
           StartCapTextureURL);
  URL_FORM(QVTx_HXRCLineStyle, 4, 9, startCapTextureUrlPrefixIndex, StartCapTextureUrlPrefixIndex,
           startCapTextureURLPrefixIndex, StartCapTextureURLPrefixIndex);
  URL_FORM(QVTx_HXRCLineStyle, u1, u2, endCapTextureUrl, EndCapTextureUrl, endCapTextureURL, EndCapTextureURL);
  URL_FORM(QVTx_HXRCLineStyle, 5, 8, endCapTextureUrlPrefixIndex, EndCapTextureUrlPrefixIndex,
           endCapTextureURLPrefixIndex, EndCapTextureURLPrefixIndex);
}

// Sibling URL fields of one class stay apart through their upper-case forms.
TEST(MapSchemaUrlForms, SiblingFormsDoNotShareAField) {
  // Sets the URL of the start cap and the index of the end cap, then looks at the opposite two. A
  // form forwarded to its neighbour would make a field present that was not set.
  auto line = QVTx_HXRCLineStyle::message();
  line->setStartCapTextureURL("start");
  line->setEndCapTextureURLPrefixIndex(6);
  EXPECT_FALSE(line->hasEndCapTextureURL());
  EXPECT_FALSE(line->hasStartCapTextureURLPrefixIndex());
  // Read through the stored names, so the check does not depend on the upper-case getters agreeing
  // with their own setters.
  EXPECT_EQ(line->startCapTextureUrl(), "start");
  EXPECT_EQ(line->endCapTextureUrlPrefixIndex(), 6);
}

}  // namespace
