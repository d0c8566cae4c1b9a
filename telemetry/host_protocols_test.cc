/*
 * Looks each listed protocol up by its name string at run time and checks that the entry found
 * carries the same name.
 */
#include "telemetry/host_protocols.h"

#include <gtest/gtest.h>

#include "base/device_facts.h"
#include "server/host_protocols.h"

namespace {

TEST(HostProtocolsTest, EveryHostProtocolIsFoundByName) {
  for (const char* name : {"QVTZOMAClientStateHamselMonitor", "QVTOfflineResourceLoader", "QVTLoggerDefaults",
                           "QVTUserEvent3Retrier", "WBLQClientVisualElement", "QVTServerVisualElement",
                           "QVTVisualElementContainer", "QVTAnalyticsLogger", "RZNTrellowDecorator",
                           "RZNTrellowLoggerDelegate", "PLWFetcherAuthorizationProtocol", "QVTLRUCacheDelegate"}) {
    // A missing entry ends the test at the ASSERT below, so the trace has to say which name it
    // was.
    SCOPED_TRACE(name);
    const platform::ProtocolInfo* protocol = QVT_objc_getProtocol(name);
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->name, name);
  }
}

}  // namespace
