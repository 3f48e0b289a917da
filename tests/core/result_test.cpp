/*
 * Exercises early return through TQ_TRY: half rejects odd numbers, quarter chains two halvings,
 * and the test compares the resulting value or error text.
 */
#include <gtest/gtest.h>

#include "core/result.h"

namespace {

tq::Result<int> half(int n) {
  if (n % 2) return tq::fail(fmt::format("odd: {}", n));
  return n / 2;
}

tq::Result<int> quarter(int n) {
  // An error leaves quarter here, before the second halving: 5 stops at once with "odd: 5", while
  // 6 gets through as 3 and fails in the next call with "odd: 3".
  int h = TQ_TRY(half(n));
  return TQ_TRY(half(h));
}

TEST(Result, TryReturnsFirstErrorUnchanged) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd: 3");
  EXPECT_EQ(quarter(5).error(), "odd: 5");
}

}  // namespace
