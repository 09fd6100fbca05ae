// SPDX-License-Identifier: Apache-2.0
// The shared readiness set on pairs of local sockets: reports only what is
// wanted, keeps up with more ready sockets than one batch, and never
// confuses a descriptor with an earlier one of the same number.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/poll_set.h"

namespace tarvok {
namespace {

// A connected pair: near is watched, far is the peer.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int near() const { return fds[0]; }
  void send() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void drain() const {
    char buf[64];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  // Puts a new socket at this pair's near number, as the system does when a
  // number is free again: the old near socket is closed by it.
  void renew() {
    int fresh[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh), 0);
    ASSERT_EQ(::dup2(fresh[0], fds[0]), fds[0]);
    ::close(fresh[0]);
    ::close(fds[1]);
    fds[1] = fresh[1];
  }
  int fds[2] = {-1, -1};
};

class PollSetTest : public testing::Test {
 protected:
  void SetUp() override {
    set_ = PollSet::create(ioc_, [this](int fd, int directions) {
      ++reports_[fd];
      if (onReady_) onReady_(fd, directions);
    });
  }
  void TearDown() override { set_->close(); }

  // Runs until no wait is left: a set that still waited would hang here.
  void runUntilIdle() {
    ioc_.restart();
    ioc_.run();
  }

  boost::asio::io_context ioc_;
  std::shared_ptr<PollSet> set_;
  std::map<int, int> reports_;  // ready calls by descriptor
  std::function<void(int fd, int directions)> onReady_;
};

TEST_F(PollSetTest, ReportsTheWantedDirectionsOnly) {
  struct Case {
    const char* name;
    int want;
    bool data;
    int reported;
  };
  const Case cases[] = {
      {"write", PollSet::kWrite, false, PollSet::kWrite},
      {"read with data", PollSet::kRead, true, PollSet::kRead},
      {"both with data", PollSet::kRead | PollSet::kWrite, true, PollSet::kRead | PollSet::kWrite},
      {"both without data", PollSet::kRead | PollSet::kWrite, false, PollSet::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.data) p.send();
    std::vector<int> got;
    onReady_ = [&](int fd, int directions) {
      got.push_back(directions);
      set_->idle(fd);
    };
    ASSERT_TRUE(set_->want(p.near(), c.want).ok());
    runUntilIdle();
    EXPECT_EQ(got, std::vector<int>{c.reported});
    set_->forget(p.near());
  }
}

// Wanting nothing more lets the io_context run out of work, also with the
// descriptor kept in the kernel's set; wanting again works at once.
TEST_F(PollSetTest, WantingNothingEndsTheWaitAndWantingAgainResumes) {
  Pair p;
  set_->closesThroughForget(p.near());
  ASSERT_TRUE(set_->want(p.near(), PollSet::kRead).ok());
  set_->idle(p.near());
  runUntilIdle();
  EXPECT_EQ(reports_[p.near()], 0);

  ASSERT_TRUE(set_->want(p.near(), PollSet::kRead).ok());
  p.send();
  onReady_ = [&](int fd, int) { set_->idle(fd); };
  runUntilIdle();
  EXPECT_EQ(reports_[p.near()], 1);
  set_->forget(p.near());
}

// Each ready socket is reported once however many are ready together: more
// than one batch is read off over several turns.
TEST_F(PollSetTest, ManyReadyAtOnceAreEachReportedOnce) {
  constexpr int kPairs = 300;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    set_->closesThroughForget(pairs.back()->near());
    ASSERT_TRUE(set_->want(pairs.back()->near(), PollSet::kRead).ok());
    pairs.back()->send();
  }
  onReady_ = [&](int fd, int) { set_->idle(fd); };  // left unread: still readable
  runUntilIdle();  // returns once nothing is wanted: the set holds no work then
  for (const auto& p : pairs) EXPECT_EQ(reports_[p->near()], 1) << "descriptor " << p->near();
  for (const auto& p : pairs) set_->forget(p->near());
}

// An idle socket kept in the set that hangs up is not reported, and is
// reported again once wanted.
TEST_F(PollSetTest, AnIdleSocketThatHangsUpIsReportedOnlyWhenWanted) {
  Pair idle, busy;
  set_->closesThroughForget(idle.near());
  ASSERT_TRUE(set_->want(idle.near(), PollSet::kRead).ok());
  set_->idle(idle.near());
  ::close(idle.fds[1]);
  idle.fds[1] = -1;
  busy.send();
  ASSERT_TRUE(set_->want(busy.near(), PollSet::kRead).ok());
  onReady_ = [&](int fd, int) { set_->idle(fd); };
  runUntilIdle();
  EXPECT_EQ(reports_[idle.near()], 0);
  EXPECT_EQ(reports_[busy.near()], 1);

  ASSERT_TRUE(set_->want(idle.near(), PollSet::kRead).ok());
  runUntilIdle();
  EXPECT_EQ(reports_[idle.near()], 1);
  set_->forget(idle.near());
}

// A number closed and given to a new socket: after a forget, and (for a
// descriptor not promised a forget) closed unseen while it was wanted. The
// new socket must be watched, not taken for the old one.
TEST_F(PollSetTest, ANumberReusedByANewSocketIsWatchedAnew) {
  for (const bool forgotten : {true, false}) {
    SCOPED_TRACE(forgotten ? "forgotten" : "closed unseen");
    reports_.clear();
    Pair p;
    if (forgotten) set_->closesThroughForget(p.near());
    ASSERT_TRUE(set_->want(p.near(), PollSet::kRead).ok());
    if (forgotten) set_->forget(p.near());
    p.renew();
    if (forgotten) set_->closesThroughForget(p.near());
    ASSERT_TRUE(set_->want(p.near(), PollSet::kWrite).ok());
    onReady_ = [&](int fd, int directions) {
      EXPECT_EQ(directions, PollSet::kWrite);
      set_->idle(fd);
    };
    runUntilIdle();
    EXPECT_EQ(reports_[p.near()], 1);
    set_->forget(p.near());
  }
}

// Two sockets ready in one batch; the first reported replaces the other by a
// new socket of the same number, wanted for reading with nothing to read.
// The other's event, already read off, must not be reported for it.
TEST_F(PollSetTest, AnEventOfAReplacedSocketIsDropped) {
  Pair a, b;
  for (Pair* p : {&a, &b}) {
    set_->closesThroughForget(p->near());
    ASSERT_TRUE(set_->want(p->near(), PollSet::kRead).ok());
    p->send();
  }
  int first = -1;
  onReady_ = [&](int fd, int) {
    if (first != -1) return;
    first = fd;
    Pair& other = fd == a.near() ? b : a;
    set_->idle(fd);
    set_->forget(other.near());
    other.renew();
    set_->closesThroughForget(other.near());
    ASSERT_TRUE(set_->want(other.near(), PollSet::kRead).ok());
  };
  // Both events are read off in the one batch that reports the first.
  while (first == -1) ioc_.run_one();
  ioc_.poll();
  ASSERT_NE(first, -1);
  EXPECT_EQ(reports_[a.near()] + reports_[b.near()], 1);
  set_->forget(a.near());
  set_->forget(b.near());
  runUntilIdle();
}

TEST_F(PollSetTest, RefusesADescriptorThatIsNotOpen) {
  Pair p;
  const int closed = ::dup(p.near());
  ASSERT_NE(closed, -1);
  ::close(closed);
  EXPECT_FALSE(set_->want(closed, PollSet::kRead).ok());
  runUntilIdle();  // returns: nothing is wanted, nothing is left waiting
}

TEST_F(PollSetTest, NeverClosesABorrowedDescriptorAndReportsNothingAfterClose) {
  Pair p;
  p.send();
  ASSERT_TRUE(set_->want(p.near(), PollSet::kRead).ok());
  set_->close();
  set_->close();  // twice is harmless
  runUntilIdle();
  EXPECT_EQ(reports_[p.near()], 0);
  EXPECT_NE(::fcntl(p.near(), F_GETFD), -1) << "the set closed the descriptor";
}

}  // namespace
}  // namespace tarvok
