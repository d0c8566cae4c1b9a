#pragma once

// "name: reason" of the platform::Exception that `body` raises, or "" when
// it returns normally: one string to compare with the exact name and reason
// a caller may rely on.
//
//   EXPECT_EQ(testing_support::raised([&] { in.readTag(); }),
//             "NSParseErrorException: Invalid last tag 0");

#include <functional>
#include <string>

#include "platform/exception.h"

namespace testing_support {

inline std::string raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

}  // namespace testing_support
