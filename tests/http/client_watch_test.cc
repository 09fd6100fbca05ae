// SPDX-License-Identifier: Apache-2.0
// The client watch on its own, on a loopback connection: what the client
// sends is kept up to the limit, its leaving is reported once, and a watch
// stopped reports nothing. Each test runs the io_context until the watch has
// nothing left to wait for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include "http/client_watch.h"
#include "raw_http.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ClientWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
  }

  // A new connection: the client's end in client_, the server's in server_.
  void connect() {
    if (client_ >= 0) ::close(client_);
    boost::system::error_code ig;
    server_.close(ig);
    buf_.clear();
    gone_ = 0;
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_ = testing::connectLoopback(acceptor.local_endpoint().port());
    ASSERT_GE(client_, 0);
    acceptor.accept(server_);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Closes the client's end: with a reset when reset, else with the end of
  // the stream.
  void leave(bool reset) {
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(client_);
    client_ = -1;
  }
  void runOut() {
    ioc_.restart();
    ioc_.run();
  }
  std::string kept() const { return boost::beast::buffers_to_string(buf_.data()); }

  asio::io_context ioc_;
  tcp::socket server_{ioc_};
  int client_ = -1;
  boost::beast::flat_buffer buf_;
  int gone_ = 0;
};

// However the client leaves, and whether it sent anything first.
TEST_F(ClientWatchTest, AClientThatLeavesIsReportedOnce) {
  struct Case {
    const char* what;
    std::string sent;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"end of stream", "", false},
      {"end of stream behind a pipelined request", "GET /zdrowie HTTP/1.1\r\n\r\n", false},
      {"reset", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    ClientWatch watch(server_, buf_, 1024);
    watch.start([this] { ++gone_; });
    if (!c.sent.empty()) send(c.sent);
    leave(c.reset);
    runOut();
    EXPECT_EQ(gone_, 1);
    EXPECT_FALSE(watch.watching());
    if (!c.reset) {
      EXPECT_EQ(kept(), c.sent);
    }
    EXPECT_FALSE(watch.overflowed());
  }
}

// Bytes past the limit are read and dropped, so that the client's leaving
// behind them is still seen.
TEST_F(ClientWatchTest, WhatTheClientSendsPastTheLimitIsDropped) {
  ClientWatch watch(server_, buf_, 16);
  watch.start([this] { ++gone_; });
  send(std::string(20000, 'x'));
  leave(false);
  runOut();
  EXPECT_EQ(gone_, 1);
  EXPECT_TRUE(watch.overflowed());
  EXPECT_GE(buf_.size(), 16u);
  EXPECT_LE(buf_.size(), 16u + 4096);
}

// A watch stopped before the client leaves reports nothing, and may start
// again.
TEST_F(ClientWatchTest, AStoppedWatchReportsNothing) {
  ClientWatch watch(server_, buf_, 1024);
  watch.start([this] { ++gone_; });
  watch.stop();
  EXPECT_FALSE(watch.watching());
  runOut();  // the cancelled wait ends
  send("more");
  runOut();
  EXPECT_EQ(gone_, 0);
  EXPECT_EQ(kept(), "");

  watch.start([this] { gone_ += 10; });
  leave(false);
  runOut();
  EXPECT_EQ(gone_, 10);
  EXPECT_EQ(kept(), "more");
}

}  // namespace
}  // namespace tarvok
