/*
 * Wraps libcrypto's digest and MAC contexts in one incremental object and builds the one-shot
 * helpers on it. The constructor chosen decides the mode: without a key it sets up a digest
 * context, with a key a MAC context, and update and finish branch on which one exists. Data flows
 * through any number of updates into a single finish, after which the object accepts neither call.
 * Each libcrypto failure in these steps ends in PLATFORM_CHECK.
 */
#include "platform/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

#include "platform/check.h"

namespace platform {

namespace {

// The EVP_MD objects belong to libcrypto and are not freed here.
const EVP_MD* mdFor(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA256: return EVP_sha256();
  }
  return nullptr;
}

// The MAC interface selects its hash by name, so these cases must stay in step with mdFor.
const char* nameFor(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return "MD5";
    case DigestAlgorithm::SHA1: return "SHA1";
    case DigestAlgorithm::SHA256: return "SHA256";
  }
  return "";
}

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(mdFor(algorithm)));
}

// libcrypto failing on these calls means it is unusable (out of memory, or a
// provider without the algorithm); that is not something a caller can handle.
struct Digest::State {
  // Exactly one mode is set up: either md, or mac together with macCtx. A null md is what sends
  // update and finish to the HMAC branch.
  EVP_MD_CTX* md = nullptr;  // a plain digest
  EVP_MAC* mac = nullptr;    // or an HMAC
  EVP_MAC_CTX* macCtx = nullptr;
  bool finished = false;
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->md = EVP_MD_CTX_new();
  PLATFORM_CHECK(state_->md && EVP_DigestInit_ex(state_->md, mdFor(algorithm), nullptr) == 1);
}

Digest::Digest(DigestAlgorithm algorithm, const Bytes& key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  PLATFORM_CHECK(state_->mac != nullptr);
  state_->macCtx = EVP_MAC_CTX_new(state_->mac);
  PLATFORM_CHECK(state_->macCtx != nullptr);
  // Length 0 lets OpenSSL measure the name itself. The const_cast only satisfies the parameter's
  // type; the name is read, not written.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(nameFor(algorithm)), 0),
      OSSL_PARAM_construct_end(),
  };
  static const std::uint8_t kEmpty = 0;  // an empty key still needs a pointer
  // A null key pointer would tell EVP_MAC_init that no key is being supplied, which differs from a
  // key of zero length.
  PLATFORM_CHECK(EVP_MAC_init(state_->macCtx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1);
}

Digest::~Digest() {
  // These free functions accept null, so the members of the unused mode need no test.
  EVP_MD_CTX_free(state_->md);
  EVP_MAC_CTX_free(state_->macCtx);
  EVP_MAC_free(state_->mac);
}

void Digest::update(const void* data, std::size_t size) {
  PLATFORM_CHECK(!state_->finished);
  // Empty input may come with a null pointer, so it never reaches libcrypto. The finished check
  // comes first and applies to empty updates too.
  if (size == 0) return;
  if (state_->md) {
    PLATFORM_CHECK(EVP_DigestUpdate(state_->md, data, size) == 1);
  } else {
    PLATFORM_CHECK(EVP_MAC_update(state_->macCtx, static_cast<const unsigned char*>(data), size) == 1);
  }
}

Bytes Digest::finish() {
  PLATFORM_CHECK(!state_->finished);
  state_->finished = true;
  // Sized for the largest digest, then cut to the length libcrypto reports, such as 20 bytes for
  // SHA-1.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  if (state_->md) {
    unsigned int length = 0;
    PLATFORM_CHECK(EVP_DigestFinal_ex(state_->md, out.data(), &length) == 1);
    out.resize(length);
  } else {
    std::size_t length = 0;
    PLATFORM_CHECK(EVP_MAC_final(state_->macCtx, out.data(), &length, out.size()) == 1);
    out.resize(length);
  }
  return Bytes(std::move(out));
}

Bytes digest(DigestAlgorithm algorithm, const void* data, std::size_t size) {
  Digest d(algorithm);
  d.update(data, size);
  return d.finish();
}

Bytes hmac(DigestAlgorithm algorithm, const Bytes& key, const Bytes& message) {
  Hmac h(algorithm, key);
  h.update(message);
  return h.finish();
}

std::string hexString(const Bytes& bytes, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High four bits first: 0x0a gives "0" and then "a", so leading zeros are kept.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace platform
