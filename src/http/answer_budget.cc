// SPDX-License-Identifier: Apache-2.0
#include "http/answer_budget.h"

namespace tarvok {

bool AnswerBudget::take(int64_t n) {
  int64_t now = held_.load(std::memory_order_relaxed);
  do {
    if (n > kSmallAnswer && now > 0 && now + n > limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool AnswerBudget::resize(int64_t was, int64_t now) {
  if (now <= was) {
    give(was - now);
    return true;
  }
  // What was already held stays counted while the rest is asked for, so the
  // answer is judged as one of its full size beside the others.
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    const int64_t others = held - was;
    if (now > kSmallAnswer && others > 0 && others + now > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + (now - was), std::memory_order_relaxed));
  return true;
}

bool HeldAnswer::hold(AnswerBudget& budget, int64_t reserved, int64_t size) {
  release();
  if (!budget.resize(reserved, size)) {
    budget.give(reserved);
    return false;
  }
  budget_ = &budget;
  bytes_ = size;
  return true;
}

void HeldAnswer::release() {
  if (bytes_ != 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace tarvok
