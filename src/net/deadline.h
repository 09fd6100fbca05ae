// SPDX-License-Identifier: Apache-2.0
// The deadline of a connection that is one explicit state, and the guard
// that keeps a completion from acting in a state it does not belong to.
//
// The owner changes its state in one function, and there calls newEpoch()
// and then, when the new state has a deadline, set(). A new epoch clears the
// deadline in force, so a deadline always belongs to the state that set it.
//
// The guard: an asynchronous operation started in a state passes its
// completion handler through guard(). The handler then runs only while the
// epoch it was started in lasts; one that completes after the owner has
// moved on (a read racing a close, the name lookup of an earlier attempt)
// is dropped.
//
// The deadline: one time at a time, on one timer. When it comes, expired
// runs, once: the owner's one handler of deadlines, which asks its state
// what the deadline meant. A deadline moved later leaves the timer as it
// is: it fires at the earlier time, finds the deadline not yet come and
// waits again. Only a deadline moved earlier re-arms it, and the wait of an
// earlier arming that completes after all does nothing. A wait that finds
// no deadline in force (cleared, or a new epoch began) does nothing either.
//
// Everything happens on the thread that runs the executor. A pending wait,
// and a guarded handler, keep the owner alive: the keepAlive given to set(),
// and whatever the handler holds, must own it.
#ifndef TARVOK_DEADLINE_H_
#define TARVOK_DEADLINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvok {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // expired must not own the owner (it would never go): it is kept here.
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> expired);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The owner has entered another state: completions guarded before now
  // are stale, and the deadline in force is cleared.
  void newEpoch();

  // h, run only while the current epoch lasts; it is given the completion's
  // arguments.
  template <class Handler>
  auto guard(Handler h) {
    return [this, epoch = epoch_, h = std::move(h)](auto&&... args) mutable {
      if (epoch == epoch_) h(std::forward<decltype(args)>(args)...);
    };
  }

  // The deadline in force is t from now on; expired runs when it comes,
  // unless it is set again, cleared or a new epoch begins first.
  void set(Clock::time_point t, std::shared_ptr<void> keepAlive);
  // No deadline is in force.
  void clear() { at_ = Clock::time_point::max(); }
  // No deadline, and no wait pending: the owner ends, and the wait's hold
  // on it goes once its cancellation completes.
  void cancel();

  // The deadline in force; Clock::time_point::max() when there is none.
  Clock::time_point at() const { return at_; }

 private:
  void arm(Clock::time_point t, std::shared_ptr<void> keepAlive);
  void onTimer(uint64_t arming, std::shared_ptr<void> keepAlive);

  boost::asio::steady_timer timer_;
  std::function<void()> expired_;
  uint64_t epoch_ = 0;
  uint64_t arming_ = 0;                         // of the wait pending, if any
  Clock::time_point at_ = Clock::time_point::max();     // the deadline in force
  Clock::time_point armed_ = Clock::time_point::max();  // the pending wait's; max: none
};

}  // namespace tarvok

#endif  // TARVOK_DEADLINE_H_
