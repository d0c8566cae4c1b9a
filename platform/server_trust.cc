/*
 * Decides whether a server's certificate chain, leaf first, is acceptable for a host name or IP
 * address, using OpenSSL. A trust object is built from the chain and host, may be given its own
 * anchors, and is then evaluated against either those anchors or a shared store of system roots
 * plus process-wide additions. Those additions carry a generation number, by which the cached
 * shared store knows it is stale. Certificates may be DER or PEM, since all of them go through one
 * parser.
 */
#include "platform/server_trust.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(ServerTrust, Object, "SecTrust")

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parseCertificate(const Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  // d2i_X509 advances the pointer it is given, so it gets a copy and the PEM attempt below still
  // starts at the first byte.
  const unsigned char* p = bytes.data();
  X509* der = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (der) return X509Ptr(der);
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!bio) return nullptr;
  X509* pem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(pem);
}

struct Installed {
  platform::Mutex mutex;
  std::vector<Bytes> certificates PLATFORM_GUARDED_BY(mutex);
  // Bumped on every change of the list, so the cached store is rebuilt
  // after a change.
  std::uint64_t generation PLATFORM_GUARDED_BY(mutex) = 0;
};
Installed& installed() {
  static Installed state;
  return state;
}

// The system roots are loaded once; a store made from them is shared by
// every evaluation (X509_STORE is safe to read from several threads).
std::shared_ptr<X509_STORE> systemStore() {
  struct Built {
    platform::Mutex mutex;
    std::shared_ptr<X509_STORE> store PLATFORM_GUARDED_BY(mutex);
    std::uint64_t generation PLATFORM_GUARDED_BY(mutex) = 0;
  };
  static Built built;
  std::vector<Bytes> certificates;
  std::uint64_t generation;
  {
    // The list is copied and its lock released before the store's lock is taken, so the two are
    // never held together and a rebuild does not block additions.
    Installed& state = installed();
    platform::MutexLock lock(state.mutex);
    certificates = state.certificates;
    generation = state.generation;
  }
  platform::MutexLock lock(built.mutex);
  if (built.store && built.generation == generation) return built.store;
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  X509_STORE_set_default_paths(s);
  for (const auto& cert : certificates) {
    // The store takes its own reference, so x may be freed here. An entry that does not parse is
    // skipped.
    if (auto x = parseCertificate(cert)) X509_STORE_add_cert(s, x.get());
  }
  // Evaluations still using the previous store keep it alive through their own shared_ptr.
  built.store = std::shared_ptr<X509_STORE>(s, X509_STORE_free);
  built.generation = generation;
  return built.store;
}

}  // namespace

Ref<ServerTrust> ServerTrust::trustWithCertificates(std::vector<Bytes> chain, std::string host) {
  // Only the leaf has to parse; evaluate() passes over later entries that do not.
  if (chain.empty() || !parseCertificate(chain[0])) return nullptr;
  Ref<ServerTrust> trust(new ServerTrust());
  trust->chain_ = std::move(chain);
  trust->host_ = std::move(host);
  return trust;
}

std::optional<Bytes> ServerTrust::certificateDER(const Bytes& certificate) {
  auto x = parseCertificate(certificate);
  if (!x) return std::nullopt;
  // With a null out pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // the copy.
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return std::nullopt;
  Bytes der(out, static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool ServerTrust::addSystemTrustedCertificate(const Bytes& certificate) {
  auto der = certificateDER(certificate);
  if (!der) return false;
  Installed& state = installed();
  platform::MutexLock lock(state.mutex);
  state.certificates.push_back(*der);
  // A store built at generation 0 no longer matches once this makes it 1, so the next
  // systemStore() call rebuilds it.
  ++state.generation;
  return true;
}

void ServerTrust::removeAllSystemTrustedCertificates() {
  Installed& state = installed();
  platform::MutexLock lock(state.mutex);
  state.certificates.clear();
  ++state.generation;
}

void ServerTrust::setAnchorCertificates(std::vector<Bytes> anchors) {
  platform::MutexLock lock(mutex_);
  anchors_ = std::move(anchors);
}

// Returns whether verification ran, not whether the chain is trusted: a rejected chain gives true
// with RecoverableTrustFailure in `result`. The lock is held throughout, so the anchors cannot
// change midway.
bool ServerTrust::evaluate(Result* result, std::string* failureReason) {
  platform::MutexLock lock(mutex_);
  *result = Result::Invalid;
  std::shared_ptr<X509_STORE> store;
  // Anchors replace the system roots rather than add to them, so an empty list leaves nothing to
  // trust.
  if (anchors_) {
    X509_STORE* s = X509_STORE_new();
    if (!s) return false;
    for (const auto& anchor : *anchors_) {
      if (auto x = parseCertificate(anchor)) X509_STORE_add_cert(s, x.get());
    }
    store = std::shared_ptr<X509_STORE>(s, X509_STORE_free);
  } else {
    store = systemStore();
  }
  if (!store) return false;

  X509Ptr leaf = parseCertificate(chain_[0]);
  if (!leaf) return false;
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // sk_X509_push takes no reference, so `owned` must outlive the verification; sk_X509_free then
  // frees only the stack.
  std::vector<X509Ptr> owned;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (auto x = parseCertificate(chain_[i])) {
      sk_X509_push(intermediates, x.get());
      owned.push_back(std::move(x));
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ran = ctx && X509_STORE_CTX_init(ctx, store.get(), leaf.get(), intermediates) == 1;
  if (ran) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    unsigned char ip[sizeof(struct in6_addr)];
    // An IP address is matched against the certificate's IP entries, not its DNS names, so the two
    // kinds need different calls.
    bool isIP = inet_pton(AF_INET, host_.c_str(), ip) == 1 || inet_pton(AF_INET6, host_.c_str(), ip) == 1;
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
    }
    int ok = X509_verify_cert(ctx);
    if (ok == 1) {
      *result = Result::Unspecified;
    } else {
      *result = Result::RecoverableTrustFailure;
      if (failureReason) *failureReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
  }
  if (ctx) X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  return ran;
}

bool ServerTrust::evaluateWithError(Error* error) {
  Result result;
  std::string reason;
  // evaluate() takes mutex_ itself, so it is called here without the lock.
  if (!evaluate(&result, &reason)) {
    setError(error, Error(kOSStatusErrorDomain, -67808, {{kLocalizedDescriptionKey, "The trust could not be evaluated."}}));
    return false;
  }
  if (result == Result::Proceed || result == Result::Unspecified) return true;
  // errSecNotTrusted: the chain or the host name did not verify.
  setError(error, Error(kOSStatusErrorDomain, -67843,
                        {{kLocalizedDescriptionKey, "The certificate for \"" + host_ + "\" is not trusted: " + reason}}));
  return false;
}

std::string ServerTrust::leafFingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(chain_[0].data(), chain_[0].size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 175 gives 10 and 15, written "af".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace platform
