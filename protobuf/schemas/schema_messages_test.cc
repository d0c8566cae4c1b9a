// Behaviour the schema sources promise callers beyond what the descriptor
// check sees: the inline getters carry their own copy of each default, the
// upper-case URL forms reach the same storage as the stored names, and URL
// defaults are built from the deployment's host settings.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protobuf/schemas/clientanalytics.pb.h"
#include "protobuf/schemas/loculocationdescriptor.pb.h"
#include "protobuf/schemas/logvdwuserevent3.pb.h"
#include "protobuf/schemas/vdwclientcapabilities.pb.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"

// The documented defaults of the host settings (schemas.toml); a build that
// passes its own -D values gets them here as well.
#ifndef QVT_MAIN_WEB_HOST
#define QVT_MAIN_WEB_HOST "www.example.com"
#endif
#ifndef QVT_PANORAMA_IMAGE_HOST
#define QVT_PANORAMA_IMAGE_HOST "panorama.example.com"
#endif
#ifndef QVT_GLOBE_IMAGERY_HOST
#define QVT_GLOBE_IMAGERY_HOST "globe.example.com"
#endif
#ifndef QVT_IMAGE_SERVING_HOST
#define QVT_IMAGE_SERVING_HOST "images.example.com"
#endif
#ifndef QVT_HELP_HOST
#define QVT_HELP_HOST "help.example.com"
#endif
#ifndef QVT_WEB_HISTORY_HOST
#define QVT_WEB_HISTORY_HOST "history.example.com"
#endif

namespace {

// Unset fields read the schema's default through the typed getters (sign and
// width of each kind matter: -1 in Int32, Int64 and an enum, an unsigned
// Fixed32, a zigzag SInt64, exact floats) and their has-tests stay NO after
// being read.
TEST(SchemaMessages, UnsetFieldsReadTheSchemaDefaults) {
  auto features = QVTx_VDWEnableFeatureParametersProto::message();
  EXPECT_TRUE(features->ostraLogin());
  EXPECT_FALSE(features->offersFeatureSwitcher());
  EXPECT_FALSE(features->enableLocalCalendarTrellowLogging());
  EXPECT_TRUE(features->enableBackgroundPhotoUpload());
  EXPECT_FALSE(features->hasOstraLogin());
  EXPECT_FALSE(features->hasOffersFeatureSwitcher());

  auto logging = QVTx_VDWLoggingParametersProto::message();
  EXPECT_EQ(logging->minimumUe3LoggingIntervalSeconds(), 10);
  EXPECT_EQ(logging->eventExpirationMinutes(), 20160);
  EXPECT_EQ(logging->maxEventsSavedPerProto(), 10);
  EXPECT_TRUE(logging->enableTrellowPerformanceMetrics());
  EXPECT_FALSE(logging->hasMinimumUe3LoggingIntervalSeconds());

  auto navigation = QVTx_VDWNavigationParametersProto::message();
  EXPECT_EQ(navigation->hmmStayOnRouteLikelihoodWeight(), 20.0f);
  EXPECT_EQ(navigation->hmmSwitchToAlternateLikelihoodWeight(), 5.0f);
  EXPECT_EQ(navigation->hmmOffRoadLikelihoodThreshold(), 650000u);
  EXPECT_EQ(navigation->navigationRmiPromoTriggerRerouteCount(), -1);
  EXPECT_EQ(QVTx_VDWPassiveAssistParametersProto::message()->nextDestinationNotificationSheetDismissalFollowupProbability(),
            0.1f);
  EXPECT_EQ(QVTx_VDWTumvexReportingParametersProto::message()->minimumDistanceBetweenBurstsMeters(), 25.0);
  EXPECT_EQ(QVTx_VDWOfflineMapsParametersProto::message()->maxOfflineRegionAreaSqkm(), 117649);
  EXPECT_EQ(QVTx_VDWUserGeneratedContentParametersProto::message()->photoUploadJpegQualityPercent(), -1);
  EXPECT_EQ(QVTx_VDWParameterGroupProto::message()->type(), 0);

  auto properties = QVTx_VDWClientPropertiesRequestProto::message();
  EXPECT_EQ(properties->screenPixelDensity(), 1);
  EXPECT_TRUE(properties->voiceCellularDevice());
  EXPECT_TRUE(properties->dataCellularDevice());
  EXPECT_EQ(properties->mapTileCacheType(), 0);
  EXPECT_FALSE(properties->hasScreenPixelDensity());
  EXPECT_TRUE(QVTx_VDWClientCapabilitiesProto::message()->embedImages());

  auto location = QVTx_LOCULocationDescriptor::message();
  EXPECT_EQ(location->confidence(), 100);
  EXPECT_EQ(location->producer(), 0);
  EXPECT_EQ(location->historicalProducer(), 0);

  EXPECT_EQ(QVTx_LOGVDWVisualElementImpressions_Impression::message()->uiType(), -1);
  // No value of VDWAction is 0, yet an unset action reads 0.
  EXPECT_EQ(QVTx_LOGVDWUserInteraction::message()->action(), 0);

  auto request = QVTx_LogRequest::message();
  EXPECT_EQ(request->logSource(), -1);
  EXPECT_FALSE(request->hasLogSource());
  EXPECT_EQ(QVTx_LogResponse::message()->nextRequestWaitMillis(), -1);
  EXPECT_EQ(QVTx_LogEvent::message()->timezoneOffsetSeconds(), 180000);
}

// Writes through one spelling and reads through the other, both ways, and
// follows the has-flag through the upper-case has-setter.
template <class M>
void checkUrlForm(const char* name, const std::string& (M::*stored)() const, void (M::*setStored)(std::string),
                  bool (M::*hasStored)() const, const std::string& (M::*upper)() const,
                  void (M::*setUpper)(std::string), bool (M::*hasUpper)() const, void (M::*setHasUpper)(bool)) {
  SCOPED_TRACE(name);
  auto m = M::message();
  M* p = m.get();
  EXPECT_FALSE((p->*hasUpper)());
  (p->*setUpper)("https://a.example/1");
  EXPECT_EQ((p->*stored)(), "https://a.example/1");
  EXPECT_TRUE((p->*hasStored)());
  (p->*setStored)("https://b.example/2");
  EXPECT_EQ((p->*upper)(), "https://b.example/2");
  (p->*setHasUpper)(false);
  EXPECT_FALSE((p->*hasStored)());
  EXPECT_FALSE((p->*hasUpper)());
}

#define URL_FORM(Cls, stored, Stored, upper, Upper)                                                      \
  checkUrlForm<Cls>(#Cls "." #stored, &Cls::stored, &Cls::set##Stored, &Cls::has##Stored, &Cls::upper, \
                    &Cls::set##Upper, &Cls::has##Upper, &Cls::setHas##Upper)

TEST(SchemaMessages, UpperCaseUrlFormsForwardToTheStoredNames) {
  URL_FORM(QVTx_VDWResourceRequestProto, url, Url, URL, URL);
  URL_FORM(QVTx_VDWResourceResponseProto_Response, url, Url, URL, URL);
  URL_FORM(QVTx_LOGVDWAppEvent_ExternalAppInvocationParams, url, Url, URL, URL);
  URL_FORM(QVTx_LOGVDWAdParams, locationAdInteractionUrl, LocationAdInteractionUrl, locationAdInteractionURL,
           LocationAdInteractionURL);
  // The capitals replace an inner "Url" too.
  URL_FORM(QVTx_VDWServerSettingParametersProto, satelliteUrlPattern, SatelliteUrlPattern, satelliteURLPattern,
           SatelliteURLPattern);
  // A field with a URL default: the has-test still starts NO.
  URL_FORM(QVTx_VDWVectorMapsParametersProto, iconBaseUrl, IconBaseUrl, iconBaseURL, IconBaseURL);
  URL_FORM(QVTx_VDWEmergencyMenuItemParametersProto_EmergencyMenuItemProto, menuUrlTemplate, MenuUrlTemplate,
           menuURLTemplate, MenuURLTemplate);
}

TEST(SchemaMessages, UrlDefaultsUseTheDeploymentHosts) {
  struct Case {
    const char* field;
    std::function<std::string()> read;
    std::function<bool()> has;
    std::string expected;
  };
  auto server = QVTx_VDWServerSettingParametersProto::message();
  auto imagery = QVTx_VDWImageryViewerParametersProto::message();
  auto urls = QVTx_VDWClientUrlParametersProto::message();
  const Case cases[] = {
      {"panoramaReportProblemUrl", [&] { return server->panoramaReportProblemURL(); },
       [&] { return server->hasPanoramaReportProblemUrl(); }, "https://" QVT_PANORAMA_IMAGE_HOST "/cbk"},
      {"earthGlissvarnUrl", [&] { return server->earthGlissvarnUrl(); },
       [&] { return server->hasEarthGlissvarnUrl(); }, "https://" QVT_GLOBE_IMAGERY_HOST "/rt/earth"},
      {"geoPhotoMetadataServiceUrl", [&] { return imagery->geoPhotoMetadataServiceUrl(); },
       [&] { return imagery->hasGeoPhotoMetadataServiceUrl(); }, "https://" QVT_MAIN_WEB_HOST "/maps/photometa/v1"},
      {"quombUrl", [&] { return imagery->quombUrl(); }, [&] { return imagery->hasQuombUrl(); },
       "https://" QVT_IMAGE_SERVING_HOST "/"},
      {"productId", [&] { return imagery->productId(); }, [&] { return imagery->hasProductId(); }, "vdw.iv"},
      {"logInLearnMoreUrl", [&] { return urls->logInLearnMoreUrl(); }, [&] { return urls->hasLogInLearnMoreUrl(); },
       "https://" QVT_HELP_HOST "/vdw/?p=kestrix_home_sign_in"},
      {"webHistorySettingsUrl", [&] { return urls->webHistorySettingsUrl(); },
       [&] { return urls->hasWebHistorySettingsUrl(); }, "https://" QVT_WEB_HISTORY_HOST "/history/settings"},
      {"legalNoticesUrl", [&] { return urls->legalNoticesUrl(); }, [&] { return urls->hasLegalNoticesUrl(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.read(), c.expected);
    EXPECT_FALSE(c.has());
  }
}

}  // namespace
