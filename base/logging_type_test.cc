/*
 * Checks the two rejected values, their neighbours and both 32-bit limits.
 */
#include "base/logging_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(LoggingTypeTest, OnlyZeroAndNoneAreInvalid) {
  EXPECT_EQ(QVTx_kWBLQTypeForLoggingNone, -1);
  // A test such as type > 0 would fail here at -2 and at the minimum, which must pass.
  const struct {
    std::int32_t type;
    bool valid;
  } cases[] = {{0, false},
               {-1, false},
               {1, true},
               {-2, true},
               {5266, true},
               {std::numeric_limits<std::int32_t>::min(), true},
               {std::numeric_limits<std::int32_t>::max(), true}};
  for (const auto& c : cases) EXPECT_EQ(QVTx_WBLQIsTypeValidForLogging(c.type), c.valid) << c.type;
}

}  // namespace
