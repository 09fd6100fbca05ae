// SPDX-License-Identifier: Apache-2.0
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvok {
namespace {

// Runs decimalIn over a table of texts and ranges, where a case without a wanted value must come
// back as a failure. Both bounds belong to the range: 10 passes for 0 to 10 and 11 does not. One
// past the int64_t maximum must be refused, not wrapped.
TEST(DecimalIn, TakesPlainDigitsInTheRangeOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view text;
    int64_t min, max;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"007", 1, 10, 7},
      {"11", 0, 10, std::nullopt},
      {"0", 1, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"-1", -5, 10, std::nullopt},  // no sign, even where the range has room
      {"+1", 0, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1 ", 0, 10, std::nullopt},
      {"1x", 0, 10, std::nullopt},
      {"1.0", 0, 10, std::nullopt},
      {"9223372036854775807", 0, kMax, kMax},
      {"9223372036854775808", 0, kMax, std::nullopt},
      {"99999999999999999999999", 0, kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    const StatusOr<int64_t> n = decimalIn(c.text, c.min, c.max);
    if (c.want) {
      // This has to be an ASSERT, because dereferencing a failed StatusOr below would end the
      // whole test process.
      ASSERT_TRUE(n.ok()) << c.text << ": " << n.message();
      EXPECT_EQ(*n, *c.want) << c.text;
    } else {
      EXPECT_FALSE(n.ok()) << c.text;
    }
  }
  EXPECT_EQ(decimalIn("x", 1, 65535).message(), "not a decimal number from 1 to 65535");
}

}  // namespace
}  // namespace tarvok
