// SPDX-License-Identifier: Apache-2.0
// The bytes of HTTP answers the process holds until the kernel takes them,
// for every connection together, under one limit (TARVOK_ANSWER_BUFFER_MB).
//
// A request reserves what its answer is expected to take before any of its
// work is done, so that work whose answer could not be held is refused
// first, not after it has been done; when the answer is made the
// reservation becomes its real size, and the bytes are given back once the
// kernel has taken them (or the connection is gone). A small answer, and one
// while nothing else is held, is always taken: a ping stays answered
// whatever others leave unread, and an answer larger than the limit can
// still go out alone.
//
// Any thread; the count is one atomic. HeldAnswer is one answer's hold, for
// the connection that writes it.
#ifndef TARVOK_ANSWER_BUDGET_H_
#define TARVOK_ANSWER_BUDGET_H_

#include <atomic>
#include <cstdint>

namespace tarvok {

// Answers up to this size are never refused: a ping, an error, a small
// report.
inline constexpr int64_t kSmallAnswer = 16 * 1024;

class AnswerBudget {
 public:
  explicit AnswerBudget(int64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Counts n more bytes as held, or refuses them (false) when they would
  // pass the limit.
  bool take(int64_t n);
  // Gives n bytes back.
  void give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Changes what is held from was to now: always done when it shrinks,
  // refused like take() when it grows past the limit (nothing changes then).
  bool resize(int64_t was, int64_t now);

  int64_t held() const { return held_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

// The bytes of one answer held in a budget until the kernel has taken them:
// given back by release(), or when the hold ends.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  ~HeldAnswer() { release(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  // Makes the reserved bytes of budget, reserved for an answer before its
  // work, the answer's size, held from now on. When the budget cannot hold
  // that much the reservation is given back, nothing is held, and false
  // says so. What was held before is given back first.
  bool hold(AnswerBudget& budget, int64_t reserved, int64_t size);
  void release();
  int64_t bytes() const { return bytes_; }

 private:
  AnswerBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};

}  // namespace tarvok

#endif  // TARVOK_ANSWER_BUDGET_H_
