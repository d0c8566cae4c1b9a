#include "platform/dispatch_data.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Ranges inside one region share it; ranges across regions are joined from
// the right bytes of each; ranges past the end are clamped.
TEST(DispatchDataTest, SubrangesWithinAndAcrossRegions) {
  DispatchData data(std::vector<Bytes>{Bytes::fromString("abc"), Bytes(), Bytes::fromString("defg"),
                                       Bytes::fromString("h"), Bytes::fromString("ijkl")});
  EXPECT_EQ(data.size(), 12u);
  EXPECT_EQ(data.regions().size(), 4u);  // the empty buffer is no region
  struct Case {
    std::size_t offset, length;
    const char* expected;
  } cases[] = {{0, 3, "abc"},  {3, 4, "defg"},  {4, 2, "ef"},   {2, 2, "cd"}, {1, 10, "bcdefghijk"},
               {6, 3, "ghi"},  {0, 99, "abcdefghijkl"}, {11, 5, "l"}, {12, 1, ""}, {40, 1, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(data.subrange(c.offset, c.length).toString(), c.expected) << c.offset << "+" << c.length;
  }
  const Bytes inside = data.subrange(4, 2);
  EXPECT_EQ(inside.data(), data.regions()[1].data() + 1);  // no copy
  EXPECT_EQ(data.contiguous().toString(), "abcdefghijkl");
  EXPECT_TRUE(DispatchData().contiguous().empty());
}

}  // namespace
}  // namespace platform
