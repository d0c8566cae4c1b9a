#include "server/update_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sdk_identity.h"
#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/run_loop.h"
#include "platform/server_trust.h"
#include "testing/certificates.h"
#include "testing/console_capture.h"
#include "testing/fresh_process.h"
#include "testing/loopback_http_server.h"

namespace {

using platform::Ref;
using testing_support::HTTPResponseScript;
using testing_support::LoopbackHTTPServer;

// The download server: the TLS loopback server with a certificate of a test
// CA that the platform trusts for the test, so that the check runs with the
// fetcher's defaults exactly as against the real host.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* certs = testing_support::TestCertificates::shared();
    ASSERT_TRUE(certs) << "the openssl command could not make test certificates";
    platform::ServerTrust::removeAllSystemTrustedCertificates();
    ASSERT_TRUE(platform::ServerTrust::addSystemTrustedCertificate(platform::Bytes::fromString(certs->caCertificatePEM())));
    LoopbackHTTPServer::Options options;
    options.tls = LoopbackHTTPServer::TLSOptions{certs->trustedCertificateFile, certs->trustedKeyFile, 0};
    server_ = LoopbackHTTPServer::start(options);
    ASSERT_TRUE(server_);
    previousHost_ = QVTSDKDownloadHost();
    QVTSetSDKDownloadHost("127.0.0.1:" + std::to_string(server_->port()));
  }
  void TearDown() override {
    QVTSetSDKDownloadHost(previousHost_);
    platform::ServerTrust::removeAllSystemTrustedCertificates();
  }

  struct Outcome {
    bool done = false;
    std::vector<std::string> messages;
    Ref<QVTVersion> published;
  };

  // One check through the entry point without the once-only guard, run to
  // its end on the main run loop.
  Outcome check(const std::string& sdkVersion) {
    auto outcome = std::make_shared<Outcome>();
    QVTAllSDKCheckForUpdatesImpl([outcome](const std::string& message) { outcome->messages.push_back(message); },
                                 "4.27.0", sdkVersion, "Test SDK", [outcome](Ref<QVTVersion> published) {
                                   outcome->published = std::move(published);
                                   outcome->done = true;
                                 });
    EXPECT_FALSE(outcome->done) << "the completion ran inside the call";
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return outcome->done; }, 30));
    return *outcome;
  }

  std::unique_ptr<LoopbackHTTPServer> server_;
  std::string previousHost_;
};

TEST_F(UpdateCheckTest, PrintsTheVersionInUseAndANewerPublishedOne) {
  struct Case {
    const char* name;
    HTTPResponseScript reply;
    std::vector<std::string> messages;
    std::optional<std::string> published;  // nullopt: the completion gets none
  };
  const std::string inUse = "Test SDK version: 2.2.30010.0";
  const Case cases[] = {
      {"newer", {.status = 200, .body = "2.2.30011\n"}, {inUse, "New version of Test SDK available: 2.2.30011.0"}, "2.2.30011.0"},
      {"same", {.status = 200, .body = "2.2.30010"}, {inUse}, "2.2.30010.0"},
      {"older", {.status = 200, .body = "1.0"}, {inUse}, "1.0.0.0"},
      {"white space around", {.status = 200, .body = " \r\n\t2.3\r\n "}, {inUse, "New version of Test SDK available: 2.3.0.0"}, "2.3.0.0"},
      {"not a version", {.status = 200, .body = "latest"}, {inUse}, "0.0.0.0"},
      {"not UTF-8", {.status = 200, .body = "3.0\xff"}, {inUse}, "0.0.0.0"},
      {"empty", {.status = 200, .body = ""}, {inUse}, "0.0.0.0"},
      {"failed download", {.status = 404, .body = "9.9"}, {inUse}, std::nullopt},
      {"redirect status", {.status = 300, .body = "9.9"}, {inUse}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearRequests();
    server_->setResponse(kQVTSDKLatestVersionPath, c.reply);
    const Outcome outcome = check("2.2.30010");
    EXPECT_EQ(outcome.messages, c.messages);
    if (c.published) {
      ASSERT_TRUE(outcome.published);
      EXPECT_EQ(outcome.published->stringValue(), *c.published);
    } else {
      EXPECT_FALSE(outcome.published);
    }
    // Each call downloads afresh: a plain GET of the standard edition's path.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/ravfen/ios-latest");
  }
}

TEST_F(UpdateCheckTest, NoServerOrNoURLGivesTheVersionLineAndNoVersion) {
  // Nothing listens on port 1; a host with a space makes no URL at all.
  for (const char* host : {"127.0.0.1:1", "bad host"}) {
    SCOPED_TRACE(host);
    QVTSetSDKDownloadHost(host);
    const Outcome outcome = check("2.2.30010");
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"Test SDK version: 2.2.30010.0"});
    EXPECT_FALSE(outcome.published);
  }
}

// What one process's QVTAllSDKCheckForUpdates calls print and ask for:
// called twice, it downloads once. Run in a fresh process, where the guard
// and the edition have not been decided yet.
void checkTwiceAndReport(LoopbackHTTPServer& server) {
  testing_support::ConsoleCapture console;
  QVTAllSDKCheckForUpdates();
  QVTAllSDKCheckForUpdates();
  platform::RunLoop::main()->runUntil([&] { return console.lines().size() >= 2; }, 30);
  // Long enough for a second download to show, were one started.
  platform::RunLoop::main()->runUntil([] { return false; }, 0.5);
  QVTAllSDKCheckForUpdates();
  platform::RunLoop::main()->runUntil([] { return false; }, 0.2);
  for (const auto& line : console.lines()) std::fprintf(stderr, "line: %s\n", line.c_str());
  for (const auto& request : server.requests()) std::fprintf(stderr, "request: %s\n", request.path.c_str());
  std::fprintf(stderr, "requests: %zu\n", server.requestCount());
}

TEST_F(UpdateCheckTest, ChecksOncePerProcessOnTheEditionsPath) {
  const HTTPResponseScript published{.status = 200, .body = "2.2.30011\n"};
  server_->setResponse(kQVTSDKLatestVersionPath, published);
  server_->setResponse(kQVTSDKLatestVersionBusinessPath, published);

  // Standard edition, map SDK present.
  QVT_EXPECT_IN_FRESH_PROCESS(
      "line: Quenlo Vusk SDK for iOS version: 2\\.2\\.30010\\.0\n"
      "line: New version of Quenlo Vusk SDK for iOS available: 2\\.2\\.30011\\.0\n"
      "request: /ravfen/ios-latest\n"
      "requests: 1\n",
      platform::ClassRegistry::shared().defineClass("QVTMapView", platform::Object::staticClassInfo());
      checkTwiceAndReport(*server_));

  // Business edition.
  QVT_EXPECT_IN_FRESH_PROCESS(
      "line: Quenlo Vusk SDK for iOS \\(X9T\\) version: 2\\.2\\.30010\\.0\n"
      "line: New version of Quenlo Vusk SDK for iOS \\(X9T\\) available: 2\\.2\\.30011\\.0\n"
      "request: /ravfen/ios-latest-x9t\n"
      "requests: 1\n",
      platform::ClassRegistry::shared().defineClass("QVTMapView", platform::Object::staticClassInfo());
      platform::ClassRegistry::shared().defineClass("QVTEnterpriseMarker", platform::Object::staticClassInfo());
      checkTwiceAndReport(*server_));
}

}  // namespace
