// SPDX-License-Identifier: Apache-2.0
// The deadline and its guard on their own: a deadline that has come runs
// its handler once, one moved or cleared or left behind by a new epoch does
// not, and guarded completions of an earlier epoch are dropped. Deadlines
// are set in the past, or far ahead, so that no test waits for time.
#include <chrono>
#include <memory>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "net/deadline.h"

namespace tarvok {
namespace {

using Clock = Deadline::Clock;
using std::chrono::hours;
using std::chrono::milliseconds;

class DeadlineTest : public testing::Test {
 protected:
  // Runs until the wait armed for past_ has been handled, whatever it did:
  // a timer due just after it ends the run by cancelling what the deadline
  // waits for next.
  void runPast() {
    boost::asio::steady_timer after(ioc_, past_ + std::chrono::microseconds(1));
    after.async_wait([this](const boost::system::error_code&) { deadline_.cancel(); });
    runOut();
  }
  // Runs until no wait is left.
  void runOut() {
    ioc_.restart();
    ioc_.run();
  }

  boost::asio::io_context ioc_;
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  int expired_ = 0;
  Deadline deadline_{ioc_.get_executor(), [this] { ++expired_; }};
  const Clock::time_point past_ = Clock::now() - milliseconds(1);
  const Clock::time_point farAhead_ = Clock::now() + hours(1);
};

TEST_F(DeadlineTest, ADeadlineThatHasComeRunsItsHandlerOnce) {
  deadline_.set(past_, owner_);
  runOut();
  EXPECT_EQ(expired_, 1);
  EXPECT_EQ(deadline_.at(), Clock::time_point::max());
  runOut();
  EXPECT_EQ(expired_, 1);
}

// What is in force when the timer fires decides, whatever it was armed for.
TEST_F(DeadlineTest, OnlyTheDeadlineInForceCounts) {
  struct Case {
    const char* what;
    void (*change)(Deadline&, Clock::time_point past, Clock::time_point farAhead);
    int expired;
  };
  const std::vector<Case> cases = {
      {"moved later", [](Deadline& d, auto, auto far) { d.set(far, nullptr); }, 0},
      {"cleared", [](Deadline& d, auto, auto) { d.clear(); }, 0},
      {"a new epoch", [](Deadline& d, auto, auto) { d.newEpoch(); }, 0},
      {"cancelled", [](Deadline& d, auto, auto) { d.cancel(); }, 0},
      {"set again, still past", [](Deadline& d, auto past, auto) { d.set(past, nullptr); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expired_ = 0;
    deadline_.set(past_, owner_);
    c.change(deadline_, past_, farAhead_);
    runPast();
    EXPECT_EQ(expired_, c.expired);
  }
}

// A deadline moved earlier re-arms the timer: the wait for the later one
// would not end within the run.
TEST_F(DeadlineTest, ADeadlineMovedEarlierIsNotLeftToTheLaterWait) {
  deadline_.set(farAhead_, owner_);
  deadline_.set(past_, owner_);
  runOut();
  EXPECT_EQ(expired_, 1);
}

// The handler may set the next deadline, as an owner does that stays in
// its state for another while.
TEST_F(DeadlineTest, TheHandlerMaySetTheNextDeadline) {
  int runs = 0;
  Deadline* self = nullptr;
  Deadline chained(ioc_.get_executor(), [&] {
    if (++runs < 3) self->set(Clock::now() - milliseconds(1), owner_);
  });
  self = &chained;
  chained.set(past_, owner_);
  runOut();
  EXPECT_EQ(runs, 3);
}

// The pending wait holds the owner until it ends, and no longer.
TEST_F(DeadlineTest, APendingWaitKeepsTheOwnerAliveUntilItEnds) {
  std::weak_ptr<int> held = owner_;
  deadline_.set(farAhead_, std::move(owner_));
  EXPECT_FALSE(held.expired());
  deadline_.cancel();
  runOut();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(expired_, 0);
}

TEST_F(DeadlineTest, AGuardedCompletionRunsOnlyWithinItsEpoch) {
  std::vector<int> ran;
  boost::asio::post(ioc_, deadline_.guard([&] { ran.push_back(1); }));
  boost::asio::post(ioc_, deadline_.guard([&] { ran.push_back(2); }));
  deadline_.newEpoch();
  boost::asio::post(ioc_, deadline_.guard([&] { ran.push_back(3); }));
  runOut();
  EXPECT_EQ(ran, std::vector<int>{3});

  // The handler gets the completion's arguments.
  int got = 0;
  auto guarded = deadline_.guard([&](int a, int b) { got = a + b; });
  guarded(2, 3);
  EXPECT_EQ(got, 5);
  auto stale = deadline_.guard([&](int a, int b) { got = a * b; });
  deadline_.newEpoch();
  stale(2, 3);
  EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace tarvok
