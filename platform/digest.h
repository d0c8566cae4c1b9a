#pragma once

// Message digests and HMAC (MD5, SHA-1, SHA-256) through OpenSSL's libcrypto.
//
// One-shot helpers for whole buffers, and incremental objects for digests
// over several pieces (the pieces are hashed as if concatenated):
//
//   platform::Digest d(platform::DigestAlgorithm::SHA256);
//   d.update(first);
//   d.update(salt);
//   std::string hex = platform::hexString(d.finish());   // 64 lower-case digits
//
//   platform::Bytes mac = platform::hmac(platform::DigestAlgorithm::SHA1, key, message);
//
// MD5 and SHA-1 are here because stored formats and peers name them (file
// names, signed cookie records); they are not for new security uses.
//
// Threading: the functions may be called from any thread; a Digest or Hmac
// object belongs to one thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace platform {

enum class DigestAlgorithm { MD5, SHA1, SHA256 };

// 16, 20 or 32.
std::size_t digestLength(DigestAlgorithm algorithm);

// A digest, or with a key an HMAC, over data given in pieces.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  void update(const Bytes& bytes) { update(bytes.data(), bytes.size()); }
  // The digest (or HMAC) of everything given so far; the object may not be
  // updated afterwards.
  Bytes finish();

 protected:
  Digest(DigestAlgorithm algorithm, const Bytes& key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Hmac : public Digest {
 public:
  Hmac(DigestAlgorithm algorithm, const Bytes& key) : Digest(algorithm, key) {}
};

Bytes digest(DigestAlgorithm algorithm, const void* data, std::size_t size);
inline Bytes md5(const Bytes& data) { return digest(DigestAlgorithm::MD5, data.data(), data.size()); }
inline Bytes sha1(const Bytes& data) { return digest(DigestAlgorithm::SHA1, data.data(), data.size()); }
inline Bytes sha256(const Bytes& data) { return digest(DigestAlgorithm::SHA256, data.data(), data.size()); }
inline Bytes sha256(std::string_view text) { return digest(DigestAlgorithm::SHA256, text.data(), text.size()); }

Bytes hmac(DigestAlgorithm algorithm, const Bytes& key, const Bytes& message);
inline Bytes hmacSHA1(const Bytes& key, const Bytes& message) { return hmac(DigestAlgorithm::SHA1, key, message); }

// Two hexadecimal digits per byte ("%02x", or "%02X" when `uppercase`).
std::string hexString(const Bytes& bytes, bool uppercase = false);

}  // namespace platform
