/*
 * Makes short-lived TLS certificates for tests by running the openssl tool: a CA, two server
 * certificates signed by it and one that signs itself. The first call of shared() does the work
 * and later calls get the same pointer, which is null if setup failed. The files sit in a
 * temporary directory that is removed at normal exit.
 */
#include "testing/certificates.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testing_support {

namespace {

bool run(const std::string& command) {
  // The shell splits this text, so paths and names joined into a command must hold no spaces or
  // shell characters.
  std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string removeAtExitDirectory;
void removeDirectory() {
  std::error_code ignored;
  if (!removeAtExitDirectory.empty()) std::filesystem::remove_all(removeAtExitDirectory, ignored);
}

const TestCertificates* make() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qvt-certs-XXXXXX";
  if (!mkdtemp(pattern)) return nullptr;
  auto* certs = new TestCertificates();
  certs->directory = pattern;
  removeAtExitDirectory = pattern;
  // Registered before openssl runs, so a half-filled directory is removed too.
  std::atexit(removeDirectory);
  const std::string d = certs->directory + "/";
  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  certs->caCertificateFile = d + "ca.pem";
  if (!run("openssl req -x509 " + newKey + " -keyout " + d + "ca.key -out " + certs->caCertificateFile +
           " -days 2 -subj /CN=qvt-test-ca -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign")) {
    return nullptr;
  }

  auto issue = [&](const std::string& name, const std::string& san, std::string* certFile, std::string* keyFile) {
    *certFile = d + name + ".pem";
    *keyFile = d + name + ".key";
    std::string ext = d + name + ".ext";
    // The extensions go in a file for the signing step, because openssl x509 does not copy them
    // from the request by default.
    writeFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return run("openssl req " + newKey + " -keyout " + *keyFile + " -out " + d + name + ".csr -subj /CN=" + name) &&
           run("openssl x509 -req -in " + d + name + ".csr -CA " + certs->caCertificateFile + " -CAkey " + d +
               "ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + *certFile);
  };
  // Both chain to the CA; the second differs in naming another host.
  if (!issue("trusted", "DNS:localhost,IP:127.0.0.1,IP:::1", &certs->trustedCertificateFile, &certs->trustedKeyFile) ||
      !issue("mismatched", "DNS:other.invalid", &certs->mismatchedCertificateFile, &certs->mismatchedKeyFile)) {
    return nullptr;
  }
  certs->untrustedCertificateFile = d + "untrusted.pem";
  certs->untrustedKeyFile = d + "untrusted.key";
  // Names localhost correctly but does not chain to the CA, so only trust should fail.
  if (!run("openssl req -x509 " + newKey + " -keyout " + certs->untrustedKeyFile + " -out " +
           certs->untrustedCertificateFile +
           " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1")) {
    return nullptr;
  }
  return certs;
}

}  // namespace

const TestCertificates* TestCertificates::shared() {
  static std::once_flag once;
  static const TestCertificates* certs = nullptr;
  // A failure is kept as well: later calls return null without trying again.
  std::call_once(once, [] { certs = make(); });
  return certs;
}

std::string TestCertificates::caCertificatePEM() const {
  std::ifstream in(caCertificateFile);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testing_support
