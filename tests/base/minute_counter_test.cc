// SPDX-License-Identifier: Apache-2.0
// licznikMinutowy, the per-minute counter of demo requests: its fixed
// window, what a refused call and a clock set back do, callers on many
// threads, the wait it advises, and the memory of a minute gone by.
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/minute_counter.h"
#include "fake_clock.h"

namespace tarvok {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

using testing::FakeClock;
constexpr int64_t M = testing::kMinuteStart;

TEST(MinuteCounter, ThirtyFirstCallOfAMinuteIsRefusedUntilTheMinuteChanges) {
  FakeClock z;
  z.set(M + 40);
  auto l = nowyLicznik(30, z.fn());
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(l->wolno("a")) << i;
  EXPECT_FALSE(l->wolno("a"));
  z.set(M + 59);
  EXPECT_FALSE(l->wolno("a"));
  EXPECT_TRUE(l->wolno("b")) << "keys are counted apart";
  z.set(M + 60);
  EXPECT_TRUE(l->wolno("a")) << "a new minute starts from zero";
}

TEST(MinuteCounter, WindowIsFixedNotSliding) {
  FakeClock z;
  z.set(M + 59);  // last second of a minute
  auto l = nowyLicznik(30, z.fn());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  z.set(M + 60);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  EXPECT_FALSE(l->wolno("k"));
}

TEST(MinuteCounter, RefusedCallsCountAndAClockSetBackKeepsTheWindow) {
  FakeClock z;
  z.set(M + 10);
  auto l = nowyLicznik(2, z.fn());
  EXPECT_TRUE(l->wolno(""));  // the empty key is a key like any other
  EXPECT_TRUE(l->wolno(""));
  EXPECT_FALSE(l->wolno(""));
  z.set(M - 120);  // the clock went back two minutes
  EXPECT_FALSE(l->wolno(""));
  z.set(M + 120);
  EXPECT_TRUE(l->wolno(""));
}

TEST(MinuteCounter, ConcurrentCallersNeverExceedTheLimit) {
  auto l = nowyLicznik(30);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (l->wolno("x")) ++allowed;
    });
  for (auto& t : ts) t.join();
  // 160 calls within at most two minutes (should the minute roll mid-test).
  EXPECT_GE(allowed.load(), 30);
  EXPECT_LE(allowed.load(), 60);
}

TEST(MinuteCounter, RetryAfterIsTheRestOfTheCountedMinute) {
  using std::chrono::milliseconds;
  auto now = std::make_shared<std::atomic<int64_t>>(M * 1000 + 40'000);  // in ms
  auto l = nowyLicznik(1, [now] {
    return system_clock::time_point(milliseconds(now->load()));
  });
  struct C {
    int64_t ms;  // since M
    bool wolno;
    int wholeSeconds;
  } cases[] = {
      {40'000, true, 20},
      {40'000, false, 20},
      {40'001, false, 20},   // 19.999 s left: rounded up, so waiting that long is enough
      {59'999, false, 1},    // never 0
      {60'000, true, 60},    // a new minute, a full minute left
      {60'500, false, 60},
      {119'999, false, 1},
      {-60'000, false, 180},  // the clock set back: the counted minute still ends at M+120
  };
  for (const C& c : cases) {
    now->store(M * 1000 + c.ms);
    const auto d = l->check("k");
    EXPECT_EQ(d.wolno, c.wolno) << c.ms;
    EXPECT_EQ(d.secondsLeft, c.wholeSeconds) << c.ms;
  }
}

// Bytes the allocator has handed out and not had back, as glibc counts them.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(MinuteCounter, ANewMinuteForgetsThePreviousMinutesKeysAndTheirMemory) {
  FakeClock z;
  z.set(M + 1);
  auto l = nowyLicznik(30, z.fn());
  EXPECT_TRUE(l->wolno("198.51.100.9"));
  const size_t before = heapInUse();
  for (int i = 0; i < 20'000; ++i) l->wolno("203.0.113." + std::to_string(i));
  if (heapInUse() < before + 20'000 * 32)
    GTEST_SKIP() << "this allocator does not report what it has handed out";
  z.set(M + 60);
  EXPECT_TRUE(l->wolno("198.51.100.1"));
  // The busy minute's keys took over a megabyte, their buckets alone more
  // than 150 KiB: a map cleared instead of replaced would keep the buckets.
  EXPECT_LT(heapInUse(), before + 64 * 1024) << "the busy minute's keys or buckets are kept";
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("203.0.113.7")) << "counted afresh";
}

}  // namespace
}  // namespace tarvok
