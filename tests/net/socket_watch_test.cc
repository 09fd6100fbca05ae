// SPDX-License-Identifier: Apache-2.0
// The readiness watcher on a connected pair of local sockets: what it
// reports, when it stops, and that it never closes the descriptor it borrows.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/socket_watch.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;

class SocketWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  std::shared_ptr<SocketWatch> watch(SocketWatch::Ready ready) {
    StatusOr<std::shared_ptr<SocketWatch>> w = SocketWatch::create(ioc_, fds_[0], std::move(ready));
    EXPECT_TRUE(w) << w.message();
    return w ? std::move(*w) : nullptr;
  }

  void send(const char* s) { ASSERT_GT(::write(fds_[1], s, strlen(s)), 0); }

  std::string drain() {
    char buf[64];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
  }

  // Runs until no wait is left: a watch that still waited would hang here.
  void runUntilIdle() {
    ioc_.restart();
    ioc_.run();
  }

  asio::io_context ioc_;
  int fds_[2];
};

TEST_F(SocketWatchTest, ReportsEachReadinessWhileWantedAndArmsAgain) {
  std::vector<std::string> got;
  std::shared_ptr<SocketWatch> w;
  w = watch([&](int direction) {
    ASSERT_EQ(direction, SocketWatch::kRead);
    got.push_back(drain());
    if (got.size() == 1) send("two");  // the wait is armed again after this
    else w->want(0);
  });
  w->want(SocketWatch::kRead);
  send("one");
  runUntilIdle();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SocketWatchTest, ADirectionNoLongerWantedIsNotReported) {
  // The socket is writable at once; reading is wanted too, so the read wait
  // stays pending until data comes, and write is dropped from the wish.
  std::vector<int> got;
  std::shared_ptr<SocketWatch> w;
  w = watch([&](int direction) {
    got.push_back(direction);
    if (direction == SocketWatch::kWrite) {
      w->want(SocketWatch::kRead);
      send("x");
    } else {
      drain();
      w->want(0);
    }
  });
  w->want(SocketWatch::kRead | SocketWatch::kWrite);
  runUntilIdle();
  EXPECT_EQ(got, (std::vector<int>{SocketWatch::kWrite, SocketWatch::kRead}));
}

TEST_F(SocketWatchTest, WantingNothingCancelsAndWantingAgainResumes) {
  int reads = 0;
  auto w = watch([&](int) {
    ++reads;
    drain();
  });
  w->want(SocketWatch::kRead);
  w->want(0);  // nothing is readable: only the cancel lets run() return
  runUntilIdle();
  EXPECT_EQ(reads, 0);

  w->want(SocketWatch::kRead);
  send("x");
  ioc_.restart();
  while (reads == 0) ioc_.run_one();
  w->want(0);
  runUntilIdle();
  EXPECT_EQ(reads, 1);
}

TEST_F(SocketWatchTest, ReleaseEndsReportsAndLeavesTheDescriptorOpen) {
  // Released from outside with a wait pending, and from inside a report.
  for (const bool fromInside : {false, true}) {
    SCOPED_TRACE(fromInside ? "inside" : "outside");
    int reports = 0;
    std::shared_ptr<SocketWatch> w;
    w = watch([&](int) {
      ++reports;
      w->release();
      w->release();  // twice is harmless
    });
    w->want(SocketWatch::kRead);
    if (fromInside) send("x");
    else w->release();
    runUntilIdle();
    EXPECT_EQ(reports, fromInside ? 1 : 0);
    EXPECT_TRUE(w->released());
    w.reset();
    EXPECT_NE(::fcntl(fds_[0], F_GETFD), -1) << "the watch closed the descriptor";
    drain();
  }
}

TEST_F(SocketWatchTest, ADescriptorThatCannotBeWatchedGivesNoWatch) {
  const int closed = ::dup(fds_[0]);
  ASSERT_NE(closed, -1);
  ::close(closed);
  const StatusOr<std::shared_ptr<SocketWatch>> w = SocketWatch::create(ioc_, closed, [](int) {});
  EXPECT_FALSE(w);
  EXPECT_EQ(w.message().rfind("cannot watch descriptor " + std::to_string(closed) + ": ", 0), 0u)
      << w.message();
}

}  // namespace
}  // namespace tarvok
