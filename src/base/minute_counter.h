// SPDX-License-Identifier: Apache-2.0
// The demo account's per-minute counter of HTTP mode, in process. It locks
// internally, so every I/O thread may count into one.
#ifndef TARVOK_MINUTE_COUNTER_H_
#define TARVOK_MINUTE_COUNTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace tarvok {

// Counts demo requests per key within the current wall-clock minute. All of
// check() runs under one lock, so concurrent callers see consistent counts.
// When the minute changes the whole map is dropped, so memory follows the
// keys of one minute; callers pass canonical keys (adresKlienta) so that one
// client is one key.
class licznikMinutowy {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  licznikMinutowy(int64_t naMin, Clock clock);

  struct Decision {
    bool wolno;          // within the limit of this minute
    int secondsLeft;     // whole seconds until the counted minute ends, at least 1: for Retry-After
  };

  // Counts one request for key (refused ones too) and tells whether it is
  // within the limit of this minute. After the clock was set back the counted
  // minute is still the later one, and secondsLeft says how long it
  // really lasts.
  // count counts that many requests at once (a batch's console-bound messages).
  Decision check(std::string_view key, int64_t count = 1);

  // check() without the seconds.
  bool wolno(std::string_view key) { return check(key).wolno; }

 private:
  mutable Mutex mu;
  // Guarded by mu.
  std::chrono::system_clock::time_point okno GUARDED_BY(mu);  // first instant of the counted minute
  std::unordered_map<std::string, int64_t> licz GUARDED_BY(mu);
  // Constant after construction.
  int64_t naMin;
  Clock clock;
};

// A counter for the current minute; clock is a seam for tests.
std::shared_ptr<licznikMinutowy> nowyLicznik(
    int64_t naMin, licznikMinutowy::Clock clock = [] { return std::chrono::system_clock::now(); });

}  // namespace tarvok

#endif  // TARVOK_MINUTE_COUNTER_H_
