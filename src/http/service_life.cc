// SPDX-License-Identifier: Apache-2.0
// The HTTP service's life: its changes, and the waiter's drain.
#include "http/service_life.h"

#include <utility>

namespace tarvok {

namespace {

// How long connections may take to end after the drain time: a time-out
// answer is written and its client closes.
constexpr auto kPastDrain = std::chrono::seconds(3);

}  // namespace

void ServiceLife::moveTo(State next) { state_.store(next); }

// No connections is not enough while stopping, since the listener may still hand one over.
bool ServiceLife::drained() const {
  const State s = state_.load();
  return s == State::endingNow || (s == State::draining && connections_.load() == 0);
}

bool ServiceLife::waitDrained(Clock::time_point until) {
  // The loop takes care of wake-ups that changed nothing. At the time limit the state is checked
  // once more, so a drain ending just then still counts.
  while (!drained())
    if (!changed_.waitUntil(mu_, until)) return drained();
  return true;
}

bool ServiceLife::beginStop(const std::function<void()>& tell) {
  {
    MutexLock l(mu_);
    // The first stop alone sets stopAt_, so a second cannot lengthen the drain.
    if (state_.load() != State::serving) return false;
    stopAt_ = Clock::now();
    moveTo(State::stopping);
    tell();
  }
  changed_.signalAll();
  return true;
}

void ServiceLife::acceptingDone() {
  {
    MutexLock l(mu_);
    // After endNow, or once the waiter has moved on, the state stays as it is.
    if (state_.load() == State::stopping) moveTo(State::draining);
  }
  changed_.signalAll();
}

void ServiceLife::fail(Status failure) {
  {
    MutexLock l(mu_);
    // A failure to accept during a stop is dropped, so awaitEnd returns ok for it.
    if (state_.load() != State::serving) return;
    failure_ = std::move(failure);
    moveTo(State::failed);
  }
  changed_.signalAll();
}

void ServiceLife::endNow() {
  {
    MutexLock l(mu_);
    const State s = state_.load();
    if (s != State::serving && s != State::stopping && s != State::draining) return;
    moveTo(State::endingNow);
  }
  changed_.signalAll();
}

void ServiceLife::lastConnectionGone() {
  // A stop beginning just after this check signals the waiter itself, and acceptingDone does so
  // again.
  if (serving()) return;
  { MutexLock l(mu_); }  // the waiter is not between its check and its wait
  changed_.signalAll();
}

Status ServiceLife::awaitEnd(Clock::duration drainTime, const std::function<void()>& cut) {
  MutexLock l(mu_);
  while (state_.load() == State::serving) changed_.wait(mu_);
  const State s = state_.load();
  if (s == State::stopping || s == State::draining) {
    // Counted from the stop, not from the waiter's waking: with a drainTime of 20 s, cut runs 20 s
    // after the stop and waiting ends by 23 s. endNow ends either wait early.
    const Clock::time_point drainEnd = stopAt_ + drainTime;
    if (!waitDrained(drainEnd)) {
      cut();
      waitDrained(drainEnd + kPastDrain);
    }
    took_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt_);
  }
  // Read before moveTo, which overwrites the state that tells a failure from a stop.
  Status result = state_.load() == State::failed ? failure_ : Status();
  moveTo(State::releasing);
  return result;
}

void ServiceLife::released() {
  MutexLock l(mu_);
  moveTo(State::ended);
}

StopReport ServiceLife::report() const {
  MutexLock l(mu_);
  return {drained_.load(), cutShort_.load(), took_};
}

}  // namespace tarvok
