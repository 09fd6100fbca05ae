// SPDX-License-Identifier: Apache-2.0
#include "http/answer_budget.h"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

constexpr int64_t kLimit = 100 * 1024;
constexpr int64_t kBig = 40 * 1024;  // larger than a small answer

TEST(AnswerBudget, TakesWhatFitsAndWhatIsSmallOrAlone) {
  AnswerBudget b(kLimit);
  EXPECT_TRUE(b.take(3 * kLimit)) << "an answer larger than the limit goes out alone";
  EXPECT_FALSE(b.take(kBig));
  EXPECT_TRUE(b.take(kSmallAnswer)) << "a small answer is always taken";
  b.give(3 * kLimit + kSmallAnswer);
  EXPECT_EQ(b.held(), 0);
  EXPECT_TRUE(b.take(kBig));
  EXPECT_TRUE(b.take(kBig));
  EXPECT_FALSE(b.take(kBig)) << "120 KiB would pass the limit";
  EXPECT_EQ(b.held(), 2 * kBig);
}

// A reservation made before the work becomes the answer's real size.
TEST(AnswerBudget, ReservationBecomesTheAnswersSize) {
  const struct {
    const char* what;
    int64_t others, was, now;
    bool taken;
  } cases[] = {
      {"shrinks", kBig, kBig, 1000, true},
      {"grows within the limit", kBig, 1000, kBig, true},
      {"grows past the limit", 2 * kBig, 1000, kBig, false},
      {"grows past it, alone", 0, 1000, 3 * kLimit, true},
      {"grows, still small", 2 * kBig + kBig / 2, 1000, kSmallAnswer, true},
      {"no reservation: as take", kBig, 0, kBig, true},
  };
  for (const auto& c : cases) {
    AnswerBudget b(kLimit);
    b.take(c.others);
    ASSERT_TRUE(b.take(c.was)) << c.what;
    EXPECT_EQ(b.resize(c.was, c.now), c.taken) << c.what;
    EXPECT_EQ(b.held(), c.others + (c.taken ? c.now : c.was)) << c.what;
  }
}

// An answer's hold gives its bytes back once, however it ends; one the
// budget cannot hold gives its reservation back at once.
TEST(AnswerBudget, AHeldAnswerGivesItsBytesBackOnce) {
  AnswerBudget b(kLimit);
  ASSERT_TRUE(b.take(1000));
  {
    HeldAnswer held;
    ASSERT_TRUE(held.hold(b, 1000, kBig));
    EXPECT_EQ(b.held(), kBig);
    held.release();
    held.release();
    EXPECT_EQ(b.held(), 0);
    ASSERT_TRUE(held.hold(b, 0, kBig));
    ASSERT_TRUE(held.hold(b, 0, 2000)) << "what was held goes first";
    EXPECT_EQ(b.held(), 2000);
  }
  EXPECT_EQ(b.held(), 0) << "the hold's end gives the bytes back";

  ASSERT_TRUE(b.take(2 * kBig));
  ASSERT_TRUE(b.take(1000));
  HeldAnswer refused;
  EXPECT_FALSE(refused.hold(b, 1000, kBig));
  EXPECT_EQ(refused.bytes(), 0);
  EXPECT_EQ(b.held(), 2 * kBig);
}

}  // namespace
}  // namespace tarvok
