/*
 * Turns an Error into text and compares errors by value, with description and equality both
 * recursing down the chain of underlying errors until one has none.
 */
#include "platform/error.h"

namespace platform {

std::string Error::localizedDescription() const {
  if (const std::string* text = userInfo_.count(kLocalizedDescriptionKey) ? userInfo_.at(kLocalizedDescriptionKey).string() : nullptr) {
    return *text;
  }
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
  if (!userInfo_.empty()) out += " UserInfo=" + Value(userInfo_).description();
  if (underlying_) out += " Underlying=(" + underlying_->description() + ")";
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.userInfo_ != b.userInfo_) return false;
  // Reached only when the other fields match: two absent underlying errors are equal, one absent
  // makes them unequal.
  if (!a.underlying_ || !b.underlying_) return !a.underlying_ && !b.underlying_;
  return *a.underlying_ == *b.underlying_;
}

}  // namespace platform
