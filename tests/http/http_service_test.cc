// SPDX-License-Identifier: Apache-2.0
// The HTTP service as an object in this process: started on a loopback port,
// stopped and waited for, and started again, with nothing of the first run
// left behind; and a stop whose drain time runs out.
#include "http/http.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "process.h"
#include "raw_http.h"
#include "redis_server.h"
#include "tools/tools.h"

namespace tarvok {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeService;
using testing::HttpConn;
using testing::Reply;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
const std::string kSites =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarvok_sites"}})";
const testing::Headers kToken = {{"Authorization", "Bearer tok-1"}};

// Whether a connection to port is refused.
bool refused(int port) { return !HttpConn(port).ok(); }

// Waits until done() holds; false after 30 s.
bool eventually(const std::function<bool()>& done) {
  for (const auto end = std::chrono::steady_clock::now() + seconds(30);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(5)))
    if (done()) return true;
  return false;
}

// Connections the Redis server has, besides the one that asks.
long redisClients(const testing::RedisServer& redis) {
  const std::string list = redis.command({"CLIENT", "LIST"});
  return static_cast<long>(std::count(list.begin(), list.end(), '\n')) - 1;
}

HttpSettings settings(const FakeService& console) {
  HttpSettings u;
  u.tools = {cloudTools(), demoTools()};
  u.address = "127.0.0.1:0";
  u.baza = console.url();
  u.maxInFlight = 64;
  return u;
}

TEST(HttpService, StartsServesAndStopsTwiceInOneProcess) {
  FakeService console;
  testing::RedisServer redis;
  ASSERT_TRUE(redis.start());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HttpSettings u = settings(console);
    const int metricsPort = testing::freePort();
    u.metrics = "127.0.0.1:" + std::to_string(metricsPort);
    u.redis = *readRedisAddress(redis.url());
    auto started = HttpService::start(u);
    ASSERT_TRUE(started) << started.message();
    HttpService& service = **started;
    ASSERT_GT(service.port(), 0);
    ASSERT_TRUE(eventually([&] { return redisClients(redis) > 0; })) << "the demo counter connects";

    // An idle keep-alive connection, and a scrape of the metrics.
    HttpConn idle(service.port());
    auto pong = idle.exchange("POST", "/mcp", kToken, kPing);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    EXPECT_EQ(pong->body, kPong);
    auto scrape = testing::fetch(metricsPort, "GET", "/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);

    service.shutdown();
    EXPECT_TRUE(idle.closedByPeer()) << "an idle connection closes at the stop";
    EXPECT_TRUE(service.wait().ok());
    EXPECT_EQ(service.report().drained, 0);
    EXPECT_TRUE(refused(service.port()));
    EXPECT_TRUE(refused(metricsPort));
    EXPECT_TRUE(eventually([&] { return redisClients(redis) == 0; })) << redisClients(redis);
  }
}

TEST(HttpService, FailureToListenLeavesNothingRunning) {
  FakeService console;
  HttpSettings u = settings(console);
  auto first = HttpService::start(u);
  ASSERT_TRUE(first) << first.message();
  u.address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = HttpService::start(u);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.message(), "listen tcp " + u.address + ": bind: address already in use");
  // The service destroyed without a stop ends at once.
}

// A body still arriving at the request's deadline is refused as too slow,
// not as too large, and the connection ends after the answer.
TEST(HttpService, ABodyStillArrivingAtTheRequestDeadlineIsAnswered408) {
  FakeService console;
  HttpSettings u = settings(console);
  u.requestTime = milliseconds(300);
  auto started = HttpService::start(u);
  ASSERT_TRUE(started) << started.message();
  HttpConn c((*started)->port());
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-1\r\n"
                     "Content-Length: 100\r\n\r\n{\"jsonrpc\""));
  const auto r = c.read(seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(r->header("access-control-allow-origin"), "*");
  EXPECT_EQ(r->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request body too slow"}})"
            "\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpService, CallsStillRunningAtTheDrainTimeGetTheTimeOutAnswer) {
  FakeService console;
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(25)});
  HttpSettings u = settings(console);
  u.drainTime = seconds(0);
  auto started = HttpService::start(u);
  ASSERT_TRUE(started) << started.message();
  HttpService& service = **started;
  const int port = service.port();
  auto answer = std::async(std::launch::async,
                           [port] { return testing::fetch(port, "POST", "/mcp", kToken, kSites); });
  ASSERT_TRUE(console.waitForRequests(1));
  ASSERT_EQ(console.requests().size(), 1u);
  EXPECT_EQ(service.inFlight(), 1);

  service.shutdown();
  auto waited = std::async(std::launch::async, [&service] { return service.wait(); });
  const auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_NE(a->body.find("\"code\":-32005"), std::string::npos) << a->body;
  EXPECT_TRUE(waited.get().ok());
  EXPECT_EQ(service.report().drained, 1);
  EXPECT_EQ(service.report().cutShort, 1);
  console.release();
}

}  // namespace
}  // namespace tarvok
