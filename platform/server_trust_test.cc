/*
 * Runs certificate evaluation against generated test certificates and checks both ways of asking
 * for the answer, the result code and the error. Installed trusted certificates are shared by all
 * trusts in the process, so the fixture clears that list before and after each test. The first
 * test installs the test CA and varies the leaf and host; the second leaves it out and gives roots
 * to single trusts through anchors. Both build their trusts through the fixture's helper, which
 * wraps one leaf without intermediates.
 */
#include "platform/server_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/url_credential.h"
#include "testing/certificates.h"

namespace platform {
namespace {

// A file that can't be opened gives empty bytes here, so a wrong path first shows up where the
// certificate is parsed.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Bytes::fromString(text.str());
}

// SetUp stops the test when the shared certificates are unavailable, before anything dereferences
// certs_.
class ServerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testing_support::TestCertificates::shared();
    ASSERT_TRUE(certs_);
    ServerTrust::removeAllSystemTrustedCertificates();
  }
  void TearDown() override { ServerTrust::removeAllSystemTrustedCertificates(); }

  Ref<ServerTrust> trust(const std::string& certificateFile, const std::string& host) {
    auto der = ServerTrust::certificateDER(fileBytes(certificateFile));
    EXPECT_TRUE(der);
    return ServerTrust::trustWithCertificates({*der}, host);
  }

  const testing_support::TestCertificates* certs_ = nullptr;
};

TEST_F(ServerTrustTest, ChainAndHostMustBothVerify) {
  // With the CA installed, a failing row is down to its own leaf or host rather than to an unknown
  // root.
  ASSERT_TRUE(ServerTrust::addSystemTrustedCertificate(Bytes::fromString(certs_->caCertificatePEM())));
  struct Case {
    const char* name;
    std::string file;
    const char* host;
    bool trusted;
  };
  for (const Case& c : {Case{"by name", certs_->trustedCertificateFile, "localhost", true},
                        Case{"by IPv4", certs_->trustedCertificateFile, "127.0.0.1", true},
                        Case{"by IPv6", certs_->trustedCertificateFile, "::1", true},
                        Case{"other name", certs_->trustedCertificateFile, "example.com", false},
                        Case{"other address", certs_->trustedCertificateFile, "127.0.0.2", false},
                        Case{"mismatched", certs_->mismatchedCertificateFile, "localhost", false},
                        Case{"self-signed", certs_->untrustedCertificateFile, "localhost", false}}) {
    SCOPED_TRACE(c.name);
    auto t = trust(c.file, c.host);
    ASSERT_TRUE(t);
    ServerTrust::Result result;
    // The assertion also guards the read below: result starts uninitialised and is set only when
    // evaluate returns true.
    ASSERT_TRUE(t->evaluate(&result));
    EXPECT_EQ(result, c.trusted ? ServerTrust::Result::Unspecified : ServerTrust::Result::RecoverableTrustFailure);
    Error error;
    // Evaluates the same object a second time, so the two entry points must agree for each row.
    EXPECT_EQ(t->evaluateWithError(&error), c.trusted);
    if (!c.trusted) {
      EXPECT_EQ(error.domain(), kOSStatusErrorDomain);
    }
  }
}

TEST_F(ServerTrustTest, TheTestCAIsNotTrustedUntilInstalledAndAnchorsReplaceTheSystemRoots) {
  auto t = trust(certs_->trustedCertificateFile, "localhost");
  EXPECT_FALSE(t->evaluateWithError());
  // Changes the anchors after a failed evaluation: the next one must use them and not repeat the
  // earlier answer.
  t->setAnchorCertificates({Bytes::fromString(certs_->caCertificatePEM())});
  EXPECT_TRUE(t->evaluateWithError());

  auto self = trust(certs_->untrustedCertificateFile, "localhost");
  // A self-signed leaf can be its own anchor, which makes the chain end at a trusted root.
  self->setAnchorCertificates({fileBytes(certs_->untrustedCertificateFile)});
  EXPECT_TRUE(self->evaluateWithError());

  EXPECT_FALSE(ServerTrust::trustWithCertificates({}, "h"));
  EXPECT_FALSE(ServerTrust::trustWithCertificates({Bytes::fromString("not a certificate")}, "h"));
  // SHA-256 gives 32 bytes, two hex digits each, hence 64 characters.
  EXPECT_EQ(t->leafFingerprint().size(), 64u);
  auto credential = URLCredential::credentialForTrust(t);
  EXPECT_EQ(credential->serverTrust().get(), t.get());
  EXPECT_FALSE(credential->password());
}

}  // namespace
}  // namespace platform
