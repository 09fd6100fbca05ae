// SPDX-License-Identifier: Apache-2.0
// A state's deadline on one timer, and the guard of a state's completions.
#include "net/deadline.h"

namespace tarvok {

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::function<void()> expired)
    : timer_(ex), expired_(std::move(expired)) {}

void Deadline::newEpoch() {
  ++epoch_;
  clear();
}

void Deadline::set(Clock::time_point t, std::shared_ptr<void> keepAlive) {
  at_ = t;
  if (armed_ <= t) return;  // the pending wait comes first and looks again
  arm(t, std::move(keepAlive));
}

void Deadline::cancel() {
  clear();
  ++arming_;
  armed_ = Clock::time_point::max();
  timer_.cancel();
}

void Deadline::arm(Clock::time_point t, std::shared_ptr<void> keepAlive) {
  armed_ = t;
  timer_.expires_at(t);  // a wait still pending ends as cancelled
  timer_.async_wait([this, arming = ++arming_, keep = std::move(keepAlive)](
                        const boost::system::error_code&) mutable {
    onTimer(arming, std::move(keep));
  });
}

void Deadline::onTimer(uint64_t arming, std::shared_ptr<void> keepAlive) {
  if (arming != arming_) return;  // re-armed or cancelled since
  armed_ = Clock::time_point::max();
  if (at_ == Clock::time_point::max()) return;
  if (Clock::now() < at_) return arm(at_, std::move(keepAlive));
  clear();
  expired_();
}

}  // namespace tarvok
