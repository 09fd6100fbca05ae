// SPDX-License-Identifier: Apache-2.0
#include "base/minute_counter.h"

#include <utility>

namespace tarvok {

namespace {

std::chrono::system_clock::time_point minuteOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t);
}

}  // namespace

licznikMinutowy::licznikMinutowy(int64_t limit, Clock z)
    : okno(minuteOf(z())), naMin(limit), clock(std::move(z)) {}

licznikMinutowy::Decision licznikMinutowy::check(std::string_view key, int64_t count) {
  // Declared before the lock so that the old minute's keys are freed after
  // it is released: tens of thousands of them need not hold up other callers.
  std::unordered_map<std::string, int64_t> stare;
  MutexLock l(mu);
  const auto now = clock();
  const auto minute = minuteOf(now);
  if (minute > okno) {
    okno = minute;
    // A swap with a fresh map: clear() would keep the bucket array of the
    // busiest minute for good.
    stare.swap(licz);
  }
  const int64_t n = licz[std::string(key)] += count;
  const auto untilEnd =
      std::chrono::ceil<std::chrono::seconds>(okno + std::chrono::minutes(1) - now).count();
  return {naMin >= n, static_cast<int>(std::max<int64_t>(1, untilEnd))};
}

std::shared_ptr<licznikMinutowy> nowyLicznik(int64_t naMin, licznikMinutowy::Clock clock) {
  return std::make_shared<licznikMinutowy>(naMin, std::move(clock));
}

}  // namespace tarvok
