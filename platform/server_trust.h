#pragma once

// platform::ServerTrust: a TLS peer's certificate chain and the host it was
// reached under, evaluated with OpenSSL.
//
// Evaluation verifies the chain against the system's trusted roots (the
// OpenSSL default certificate locations) plus the certificates a host or test
// installed with addSystemTrustedCertificate, checks that the leaf is valid
// for TLS servers and names the host (DNS name or IP address), and answers
// the platform's result codes. Anchors set on one trust replace the system
// roots for that trust only.
//
//   auto trust = ServerTrust::trustWithCertificates(chainDER, "example.com");
//   ServerTrust::Result result;
//   bool ran = trust->evaluate(&result);   // result Unspecified: trusted
//
// Threading: a trust may be evaluated from any thread, one evaluation at a
// time per object; the installed-certificate list is guarded.

#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"

namespace platform {

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

class ServerTrust : public Object {
  PLATFORM_OBJECT(ServerTrust, Object)

 public:
  enum class Result : int {
    Invalid = 0,
    Proceed = 1,
    Deny = 3,
    Unspecified = 4,
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
  };

  // `chain` holds DER certificates, leaf first. nullptr for an empty chain
  // or one whose leaf does not parse.
  static Ref<ServerTrust> trustWithCertificates(std::vector<Bytes> chain, std::string host);

  // Installs a certificate (PEM or DER) as if the system trusted it; false
  // when it does not parse. removeAll... forgets every installed one.
  static bool addSystemTrustedCertificate(const Bytes& certificate);
  static void removeAllSystemTrustedCertificates();

  // Replaces the roots for this trust (PEM or DER each).
  void setAnchorCertificates(std::vector<Bytes> anchors);

  // False when the evaluation could not run (no usable store); otherwise
  // true with *result set: Unspecified when chain and host verify,
  // RecoverableTrustFailure when they do not.
  bool evaluate(Result* result, std::string* failureReason = nullptr);
  // True when trusted; else the error (domain kOSStatusErrorDomain).
  bool evaluateWithError(Error* error = nullptr);

  const std::string& host() const { return host_; }
  std::size_t certificateCount() const { return chain_.size(); }
  const Bytes& certificateAtIndex(std::size_t index) const { return chain_.at(index); }
  // SHA-256 of the leaf's DER, as lower-case hex.
  std::string leafFingerprint() const;

  // A PEM or DER certificate as DER, or nullopt.
  static std::optional<Bytes> certificateDER(const Bytes& certificate);

 private:
  ServerTrust() = default;

  // Set by trustWithCertificates before the trust is shared.
  std::vector<Bytes> chain_;
  std::string host_;
  platform::Mutex mutex_;
  std::optional<std::vector<Bytes>> anchors_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace platform
