// SPDX-License-Identifier: Apache-2.0
// HTTP mode under load and against slow clients: many slow tool calls at
// once, hundreds of idle connections, and a client that never finishes its
// headers. The real binary on loopback, a fake console behind it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "process.h"
#include "raw_http.h"


namespace tarvok::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const Headers kToken = {{"Authorization", "Bearer load"}};
const std::string kHealth = "{\"ok\":true,\"version\":\"0.15.7\"}\n";

class HttpLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    srv = std::make_unique<Child>(std::vector<std::string>{},
                                  Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                      {"TARVOK_URL", console.url()}});
    ASSERT_TRUE(srv->readErrLine());
    // The start line comes before the listener opens.
    const auto deadline = Clock::now() + seconds(30);
    while (!HttpConn(port).ok() && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(HttpConn(port).ok()) << "not listening";
  }

  void TearDown() override {
    const std::string err = srv->drainErr(milliseconds(50));
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
  }

  FakeService console;
  std::unique_ptr<Child> srv;
  int port = 0;
};

// The console holds every call until the test releases them, so that what
// is claimed is seen directly rather than inferred from timings: all calls
// wait at the console together, and health and ping answer meanwhile.
TEST_F(HttpLoad, SlowConsoleStallsNeitherOtherCallsNorHealth) {
  constexpr int kCalls = 200;
  // Held until released; the delay only bounds a run where the release never
  // comes, below the service's 30 s limit for a console call.
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(25)});

  std::atomic<int> ok{0}, finished{0};
  std::vector<std::thread> clients;
  // Four callers, each well within the bound of requests one caller may have
  // in flight.
  for (int i = 0; i < kCalls; ++i)
    clients.emplace_back([&, i] {
      const Headers token = {{"Authorization", "Bearer load-" + std::to_string(i % 4)}};
      HttpConn c(port);
      if (c.send(requestBytes("POST", "/mcp", token, kCall))) {
        auto r = c.read(seconds(60));
        if (r && r->status == 200 && r->body.find("\"isError\"") == std::string::npos) ++ok;
      }
      ++finished;
    });
  const auto deadline = Clock::now() + seconds(20);
  while (console.requests().size() < kCalls && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  // Every call reached the console before any came back: all in flight at once.
  EXPECT_EQ(console.requests().size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(finished.load(), 0);

  auto health = fetch(port, "GET", "/zdrowie");
  auto ping = fetch(port, "POST", "/mcp", kToken, kPing);
  EXPECT_EQ(finished.load(), 0) << "answered only once the console was done";
  console.release();
  for (auto& t : clients) t.join();

  ASSERT_TRUE(health && ping);
  EXPECT_EQ(health->body, kHealth);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(console.requests().size(), static_cast<size_t>(kCalls));
}

TEST_F(HttpLoad, IdleConnectionsDoNotBlockNewOnes) {
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpConn>(port));
    ASSERT_TRUE(idle.back()->ok()) << i;
    // Half have had an answer and wait in keep-alive; half have sent nothing.
    if (i % 2 == 0) {
      auto r = idle.back()->exchange("POST", "/mcp", kToken, kPing);
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->status, 200);
    }
  }
  auto fresh = fetch(port, "GET", "/zdrowie");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, kHealth);
  // The kept-alive ones are still served on their connections.
  for (int i = 0; i < kIdle; i += 50) {
    auto r = idle[i]->exchange("GET", "/zdrowie");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, kHealth);
  }
}

TEST_F(HttpLoad, HeadersNotFinishedInTenSecondsCloseTheConnection) {
  // The clock starts before the connection, so the service's, which starts
  // when it accepts, cannot be ahead of it.
  const auto start = Clock::now();
  HttpConn slow(port);
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bear"));
  EXPECT_FALSE(slow.read(seconds(25))) << "closed without an answer";
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, seconds(10));
  EXPECT_LT(waited, seconds(20));
  // The service itself is fine.
  auto r = fetch(port, "GET", "/zdrowie");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHealth);
}

}  // namespace
}  // namespace tarvok::testing
