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
    srv = std::make_unique<Child>(
        std::vector<std::string>{},
        Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)}, {"TARVOK_URL", console.url()}});
    ASSERT_TRUE(srv->readErrLine());
    for (int i = 0; i < 500 && !HttpConn(port).ok(); ++i) std::this_thread::sleep_for(milliseconds(10));
  }

  void TearDown() override {
    const std::string err = srv->drainErr(milliseconds(50));
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
  }

  FakeService console;
  std::unique_ptr<Child> srv;
  int port = 0;
};

TEST_F(HttpLoad, SlowConsoleStallsNeitherOtherCallsNorHealth) {
  constexpr int kCalls = 200;
  const auto delay = seconds(2);
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", delay});

  std::atomic<int> ok{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  // Four callers, each well within the bound of requests one caller may have
  // in flight.
  for (int i = 0; i < kCalls; ++i)
    clients.emplace_back([&, i] {
      const Headers token = {{"Authorization", "Bearer load-" + std::to_string(i % 4)}};
      auto r = fetch(port, "POST", "/mcp", token, kCall);
      if (r && r->status == 200 && r->body.find("\"isError\"") == std::string::npos) ++ok;
    });
  // Give the calls time to reach the console, then the health route and a
  // cheap message must still answer at once.
  std::this_thread::sleep_for(milliseconds(300));
  const auto asked = Clock::now();
  auto health = fetch(port, "GET", "/zdrowie");
  auto ping = fetch(port, "POST", "/mcp", kToken, kPing);
  const auto answered = Clock::now() - asked;
  for (auto& t : clients) t.join();
  const auto total = Clock::now() - start;

  ASSERT_TRUE(health && ping);
  EXPECT_EQ(health->body, kHealth);
  EXPECT_EQ(ping->status, 200);
  EXPECT_LT(answered, milliseconds(1500)) << "answered while the console was busy";
  EXPECT_EQ(ok.load(), kCalls);
  // All in flight together: about one console delay, far from 200 of them.
  EXPECT_LT(total, seconds(10));
  EXPECT_GE(console.requests().size(), static_cast<size_t>(kCalls));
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
  HttpConn slow(port);
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bear"));
  const auto start = Clock::now();
  EXPECT_FALSE(slow.read(seconds(25))) << "closed without an answer";
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, seconds(8));
  EXPECT_LT(waited, seconds(20));
  // The service itself is fine.
  auto r = fetch(port, "GET", "/zdrowie");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHealth);
}

}  // namespace
}  // namespace tarvok::testing
