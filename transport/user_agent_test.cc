/*
 * Checks the cleaning rules, the choice and caching of the application identifier, and the joined
 * header text. Both caches last as long as the process, so tests that need an untouched cache
 * print from a fresh process and match its output against a regular expression. The other
 * identifier checks run in this process, where the order of calls decides which bundle fills a
 * cache entry.
 */
#include "transport/user_agent.h"

#include <gtest/gtest.h>

#include "platform/device.h"
#include "testing/fresh_process.h"

#include <cstdio>

namespace {

using platform::Bundle;
using platform::Ref;

TEST(UserAgent, CleaningTurnsSpacesAndCommasIntoUnderscoresAndDropsDelimiters) {
  struct Case {
    std::optional<std::string> text;
    std::string cleaned;
  };
  // In the first row the comma and the space after it each give an underscore, hence two in a row,
  // and the parentheses vanish. The last row keeps both bytes of the accented letter and loses
  // only the slash.
  for (const Case& c : std::vector<Case>{
           {"My App, Inc. (beta)", "My_App__Inc._beta"},
           {std::nullopt, ""},
           {"()<>@;:\\\"/[]?={}", ""},
           {"tab\there\nline\r", "tabhereline"},
           {"no\u00A0break\u2028sep", "nobreaksep"},
           {"caf\u00e9/1.0", "caf\u00e91.0"},
       }) {
    EXPECT_EQ(QVTx_PLWFetcherCleanedUserAgentString(c.text), c.cleaned) << c.text.value_or("(none)");
  }
}

TEST(UserAgent, TheApplicationIdentifierComesFromTheBundleAndIsCachedPerIdentifier) {
  auto lite = Bundle::bundleWithInfoDictionary("/tmp/ua-lite.app", {{"PLWUserAgentID", "Lite Viewer"},
                                                                    {platform::kBundleIdentifierKey, "com.example.lite"},
                                                                    {platform::kBundleShortVersionStringKey, "2.1"}});
  EXPECT_EQ(QVTx_PLWFetcherApplicationIdentifier(lite), "Lite_Viewer/2.1");
  auto changed = Bundle::bundleWithInfoDictionary("/tmp/ua-lite2.app", {{platform::kBundleIdentifierKey, "com.example.lite"},
                                                                        {platform::kBundleShortVersionStringKey, "9"}});
  // The second bundle shares the identifier of the first, so it gets the cached text: its missing
  // PLWUserAgentID and its version 9 play no part.
  EXPECT_EQ(QVTx_PLWFetcherApplicationIdentifier(changed), "Lite_Viewer/2.1");

  // The empty short version counts as absent and the bundle version is used: "77 (b)" loses its
  // parentheses and becomes "77_b".
  auto versioned = Bundle::bundleWithInfoDictionary("/tmp/ua-v.app", {{platform::kBundleIdentifierKey, "com.example.v"},
                                                                      {platform::kBundleShortVersionStringKey, ""},
                                                                      {platform::kBundleVersionKey, "77 (b)"}});
  EXPECT_EQ(QVTx_PLWFetcherApplicationIdentifier(versioned), "com.example.v/77_b");
}

TEST(UserAgent, ABundleWithoutIdentifierOrVersionIsNamedAfterTheProcess) {
  // The escaped brackets match literally and fix both ends, so a version after the name would fail
  // the match.
  std::string expected = "\\[proc_" + QVTx_PLWFetcherCleanedUserAgentString(std::string(program_invocation_short_name)) + "\\]";
  QVT_EXPECT_IN_FRESH_PROCESS(expected, std::fprintf(stderr, "[%s]", QVTx_PLWFetcherApplicationIdentifier(
                                                                       Bundle::bundleWithInfoDictionary("/tmp/ua-bare.app", {}))
                                                                       .c_str()));
}

// The system part is made once per process from the device settings.
void setDevice(std::string model, std::string machine, platform::OperatingSystemVersion version) {
  auto settings = platform::deviceSettings();
  settings.model = std::move(model);
  settings.machine = std::move(machine);
  settings.operatingSystemVersion = version;
  platform::setDeviceSettings(settings);
}

TEST(UserAgent, TheStandardStringJoinsTheIdentifierAndTheSystemPart) {
  auto app = Bundle::bundleWithInfoDictionary("/tmp/ua-app.app", {{platform::kBundleIdentifierKey, "com.example.app"},
                                                                  {platform::kBundleVersionKey, "3"}});
  // The settings must be changed before the first call in that process, since the system part is
  // fixed from then on.
  QVT_EXPECT_IN_FRESH_PROCESS("\\[com\\.example\\.app/3 Linux_Box/12\\.4\\.1 hw/x86_64\\]",
                              setDevice("Linux Box", "x86_64", {12, 4, 1});
                              std::fprintf(stderr, "[%s]", QVTx_PLWFetcherStandardUserAgentString(app).c_str()));
  QVT_EXPECT_IN_FRESH_PROCESS("\\[M/12\\.0 hw/unk\\]", setDevice("M", "", {12, 0, 0});
                              std::fprintf(stderr, "[%s]", QVTx_PLWFetcherSystemVersionString().c_str()));
}

}  // namespace
