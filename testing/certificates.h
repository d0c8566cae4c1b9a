#pragma once

// Throw-away certificates for TLS tests, made with the openssl command the
// first time a test asks (once per process, in a temporary directory that
// is removed at exit).
//
// - a test CA (install it with ServerTrust::addSystemTrustedCertificate to
//   make the "trusted" server trusted);
// - trusted: a server certificate from that CA for localhost, 127.0.0.1 and
//   ::1;
// - mismatched: from the same CA, but only for "other.invalid";
// - untrusted: self-signed for localhost and 127.0.0.1.
//
// Threading: shared() may be called from any thread.

#include <string>

namespace testing_support {

struct TestCertificates {
  std::string directory;
  std::string caCertificateFile;
  std::string trustedCertificateFile, trustedKeyFile;
  std::string mismatchedCertificateFile, mismatchedKeyFile;
  std::string untrustedCertificateFile, untrustedKeyFile;

  // nullptr when the openssl command is missing or failed.
  static const TestCertificates* shared();
  // The CA certificate's PEM text.
  std::string caCertificatePEM() const;
};

}  // namespace testing_support
