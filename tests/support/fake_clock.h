// SPDX-License-Identifier: Apache-2.0
// A wall clock the test moves by hand, for the per-minute counter.
#ifndef TARVOK_TESTS_FAKE_CLOCK_H_
#define TARVOK_TESTS_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/minute_counter.h"

namespace tarvok::testing {

// The first second of a minute, for tests that count within one.
inline constexpr int64_t kMinuteStart = 1'700'000'040;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  void set(int64_t unix) { now->store(unix); }
  licznikMinutowy::Clock fn() const {
    return [t = now] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(t->load()));
    };
  }
};

}  // namespace tarvok::testing

#endif  // TARVOK_TESTS_FAKE_CLOCK_H_
