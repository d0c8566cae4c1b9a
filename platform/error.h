#pragma once

// platform::Error: a recoverable failure, as a value.
//
// A domain string, an integer code, user info (string keys to Value) and an
// optional underlying error, which the design keeps under the user-info key
// kUnderlyingErrorKey; here it has its own accessor because an Error is a
// value, not an object. Functions that can fail take an out-parameter
// `platform::Error* error = nullptr` and fill it only when they fail.
//
// Threading: a plain value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
// The POSIX error domain, for stream and file failures.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

class Error {
 public:
  Error() = default;
  Error(std::string domain, std::int64_t code, Dictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
  Error(std::string domain, std::int64_t code, Dictionary userInfo, const Error& underlying)
      : Error(std::move(domain), code, std::move(userInfo)) {
    underlying_ = std::make_shared<const Error>(underlying);
  }

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }
  // The error under kUnderlyingErrorKey, or nullptr.
  const Error* underlyingError() const { return underlying_.get(); }

  // The user info's localized description when present, else a generic text
  // naming domain and code, as the platform's errors describe themselves.
  std::string localizedDescription() const;
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  Dictionary userInfo_;
  std::shared_ptr<const Error> underlying_;
};

// Fills `*out` when the caller asked for the error.
inline void setError(Error* out, Error error) {
  if (out) *out = std::move(error);
}

}  // namespace platform
