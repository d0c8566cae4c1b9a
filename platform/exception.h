#pragma once

// platform::Exception: what the design raises (a fixed name and a reason).
//
// Thrown inside codecs, the protocol-buffer runtime and the data streams, and
// caught only at the public entry points that turn exceptions into errors.
// Never thrown from a destructor.

#include <exception>
#include <string>

#include "platform/value.h"

namespace platform {

// The name the platform gives to an invalid-argument exception.
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";
// What a failed allocation raises.
inline constexpr const char* kMallocException = "NSMallocException";
inline constexpr const char* kGenericException = "NSGenericException";
inline constexpr const char* kParseErrorException = "NSParseErrorException";
inline constexpr const char* kUndefinedKeyException = "NSUnknownKeyException";

class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason, Dictionary userInfo = {})
      : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)), what_(name_ + ": " + reason_) {}

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::string what_;
};

}  // namespace platform
