// SPDX-License-Identifier: Apache-2.0
// The life of one run of the HTTP service, as one state with its changes in
// one place:
//
//   serving    -> stopping (beginStop), failed (fail), endingNow (endNow)
//   stopping   -> draining (acceptingDone), endingNow, releasing
//   draining   -> endingNow, releasing
//   failed     -> releasing
//   endingNow  -> releasing
//   releasing  -> ended (released)
//
// The listener, the connections and the service's owner report what
// happens; HttpService::wait() waits here for serving to end (awaitEnd,
// which makes every move to releasing), releases what the run holds, and
// says so.
//
// A drain ends when the last connection is gone, after the listener has
// handed over its last one. When drainTime passes first, what is still
// dispatched is cut short (the caller's cut), and connections get a few
// seconds more (kPastDrain) before the rest is dropped.
//
// Any thread. serving() and the drain's counts need no lock, as the
// connections ask and count on every answer.
#ifndef TARVOK_SERVICE_LIFE_H_
#define TARVOK_SERVICE_LIFE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace tarvok {

// What a stop did.
struct StopReport {
  int64_t drained = 0;   // requests answered after the stop began
  int64_t cutShort = 0;  // of them, those given the time-out answer at the drain time
  std::chrono::milliseconds took{0};  // from the stop to the last connection's end
};

class ServiceLife {
 public:
  enum class State {
    serving,    // accepting and answering
    stopping,   // a stop has begun: the listener closes; requests in flight are answered
    draining,   // the listener has handed over its last connection
    failed,     // accepting failed for good
    endingNow,  // to end at once, without the answers in flight
    releasing,  // the waiter releases what the run holds
    ended,      // the waiter has released everything
  };

  // connections counts the open connections; it outlives this.
  explicit ServiceLife(const std::atomic<int64_t>& connections) : connections_(connections) {}
  ServiceLife(const ServiceLife&) = delete;
  ServiceLife& operator=(const ServiceLife&) = delete;

  // Neither a stop, a failure nor an end at once has come. Connections
  // are kept alive after their answers only while serving.
  bool serving() const { return state_.load() == State::serving; }
  State state() const { return state_.load(); }

  // Begins a stop when serving: tell runs, with the lock held, so that the
  // waiter releases nothing it posts to meanwhile. False when the service
  // was not serving (a second stop changes nothing).
  bool beginStop(const std::function<void()>& tell) EXCLUDES(mu_);
  // During a stop: the listener has taken its last connection.
  void acceptingDone() EXCLUDES(mu_);
  // Accepting failed for good, while serving.
  void fail(Status failure) EXCLUDES(mu_);
  // Ends at once, with or without a stop begun; a failure stays one.
  void endNow() EXCLUDES(mu_);
  // The last open connection has gone.
  void lastConnectionGone() EXCLUDES(mu_);

  // Counts an answer given; it counts as drained once serving has ended.
  void answerGiven() {
    if (!serving()) drained_.fetch_add(1, std::memory_order_relaxed);
  }
  // Counts a time-out answer given at the drain time.
  void cutShortGiven() { cutShort_.fetch_add(1, std::memory_order_relaxed); }

  // The waiter: waits until serving ends, drains a stop (cut runs when
  // drainTime has passed with requests still in flight, with the lock
  // held), and moves to releasing. Returns ok, or the failure.
  Status awaitEnd(std::chrono::steady_clock::duration drainTime,
                  const std::function<void()>& cut) EXCLUDES(mu_);
  // The waiter has released everything.
  void released() EXCLUDES(mu_);

  // What the stop did; complete once released.
  StopReport report() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;

  void moveTo(State next) REQUIRES(mu_);
  bool drained() const REQUIRES(mu_);
  // Waits until drained or until; false when until came first.
  bool waitDrained(Clock::time_point until) REQUIRES(mu_);

  // Constant after construction.
  const std::atomic<int64_t>& connections_;

  mutable Mutex mu_;
  CondVar changed_;
  // Changed only with mu_ held, so that a waiter's check and its wait see
  // every change; read without it.
  std::atomic<State> state_{State::serving};
  // Guarded by mu_.
  Clock::time_point stopAt_ GUARDED_BY(mu_);  // in stopping and after it
  Status failure_ GUARDED_BY(mu_);           // in failed
  std::chrono::milliseconds took_ GUARDED_BY(mu_){0};

  // Any thread, without the lock.
  std::atomic<int64_t> drained_{0};
  std::atomic<int64_t> cutShort_{0};
};

}  // namespace tarvok

#endif  // TARVOK_SERVICE_LIFE_H_
