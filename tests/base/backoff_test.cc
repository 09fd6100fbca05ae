// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/backoff.h"

namespace tarvok {
namespace {

using std::chrono::milliseconds;

// Checks the sequence of waits a Backoff hands out. Each call of next moves it on, so waits takes
// it by reference and the reset that follows acts on a used object.
std::vector<long> waits(Backoff& b, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(b.next().count()));
  return out;
}

TEST(Backoff, DoublesUpToTheLongestAndStartsOverAfterReset) {
  struct Case {
    long first, longest;
    std::vector<long> expected;
  } const cases[] = {
      {5, 1000, {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},  // the last step is cut
      {100, 400, {100, 200, 400, 400}},
      {50, 50, {50, 50, 50}},
      {50, 10, {50, 50}},  // a longest below the first is the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Backoff b(milliseconds(c.first), milliseconds(c.longest));
    EXPECT_EQ(waits(b, static_cast<int>(c.expected.size())), c.expected);
    b.reset();
    EXPECT_EQ(b.next(), milliseconds(c.first));
  }
}

TEST(Backoff, LongWaitsDoNotOverflow) {
  // With a 64-bit count the longest wait is 2^62 ms, reached after 62 doublings; doubling once
  // more would overflow. The 200 calls go well past that point.
  Backoff b(milliseconds(1), milliseconds::max() / 2 + milliseconds(1));
  for (int i = 0; i < 200; ++i) EXPECT_GT(b.next().count(), 0);
}

}  // namespace
}  // namespace tarvok
