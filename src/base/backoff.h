// SPDX-License-Identifier: Apache-2.0
// The wait before trying again after a failure: the first wait, doubling on
// each failure that follows, up to a longest wait; a success starts over.
// The listeners use it between failed accepts, the Redis counter between
// connection attempts. It only counts; the caller owns the timer.
#ifndef TARVOK_BACKOFF_H_
#define TARVOK_BACKOFF_H_

#include <algorithm>
#include <chrono>

namespace tarvok {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(first), longest_(std::max(first, longest)), next_(first) {}

  // The wait for this failure; the one after it is twice as long.
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds wait = next_;
    next_ = wait > longest_ / 2 ? longest_ : wait * 2;
    return wait;
  }

  // The next failure waits the first wait again.
  void reset() { next_ = first_; }

  std::chrono::milliseconds longest() const { return longest_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace tarvok

#endif  // TARVOK_BACKOFF_H_
