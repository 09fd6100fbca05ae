// SPDX-License-Identifier: Apache-2.0
#include "http/http_listener.h"

#include <gtest/gtest.h>

#include "console/transfer.h"
#include "http/http_endpoint.h"
#include "net/net_address.h"

namespace tarvok {
namespace {

// Descriptors a budget may use at its fullest: every connection open, every
// request in flight, and the console connections those requests hold.
int64_t descriptorsAtMost(const DescriptorBudget& b, bool multiplexed) {
  const int64_t console = multiplexed
                              ? (b.inFlight + kStreamsPerConsoleConnection - 1) /
                                    kStreamsPerConsoleConnection
                              : b.inFlight;
  return b.connections + console;
}

TEST(DescriptorBudgetTest, FitsTheLimitWithRoomForTheProcess) {
  struct Case {
    int64_t limit;
    bool multiplexed;
    int64_t inFlightAtLeast;
  } cases[] = {
      {1024, false, 480},      // the common default limit
      {20000, false, 9968},    // two descriptors for each request in flight
      {65536, false, 16384},   // the in-flight bound itself
      {1024, true, 900},
      {20000, true, 16384},    // 10,000 calls held over HTTP/2 fit
      {65536, true, 16384},
      {8, false, 1},           // a tiny limit still serves
      {8, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.multiplexed ? " multiplexed" : " HTTP/1.1"));
    const DescriptorBudget b = splitDescriptors(c.limit, c.multiplexed);
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_GE(b.inFlight, c.inFlightAtLeast);
    EXPECT_LE(b.inFlight, kMaxInFlight);
    EXPECT_LE(b.inFlight, b.connections);  // a request in flight holds a connection
    if (c.limit >= 1024) {
      EXPECT_LE(descriptorsAtMost(b, c.multiplexed), c.limit - 64);
    }
  }
}

// A listener on loopback only refuses requests that came through DNS
// rebinding; what was bound decides, however the address was written.
TEST(ListenOn, LoopbackIsWhatWasBound) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:0", true}, {"127.9.9.9:0", true}, {"localhost:0", true},
      {"LocalHost:0", true}, {":0", false},         {"0.0.0.0:0", false},
  };
  boost::asio::io_context ioc;
  for (const Case& c : cases) {
    boost::asio::ip::tcp::acceptor acceptor(ioc);
    const Status listening = listenOn(ioc, acceptor, c.address);
    ASSERT_TRUE(listening.ok()) << c.address << ": " << listening.message();
    EXPECT_EQ(isLoopback(acceptor.local_endpoint().address()), c.loopback) << c.address;
  }
}

}  // namespace
}  // namespace tarvok
