// SPDX-License-Identifier: Apache-2.0
// The demo counter on Redis against a real redis-server on loopback: the URL
// reader, counts shared between instances, and what happens when Redis is
// missing, stops, comes back, is slow or answers wrongly.
//
// Most tests give the in-process fallback a limit of 0, so that an answer
// tells where the count was taken: true only ever comes from Redis, and a
// false is checked against the count Redis holds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <algorithm>
#include <thread>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "http/demo_redis.h"
#include "http/http_threads.h"
#include "fake_service.h"
#include "process.h"
#include "raw_http.h"
#include "redis_server.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;
using testing::RedisServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the URL -------------------------------------------------------------

struct ProxyAddressCase {
  const char* url;
  const char* host;
  int port;
  const char* user;
  const char* password;
  int database;
  const char* description;
};

TEST(RedisAddressTest, ReadsEveryPartAndDefaultsTheRest) {
  const ProxyAddressCase cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0, "127.0.0.1:6379/0"},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0, "cache.internal:6379/0"},
      {"REDIS://cache.internal/", "cache.internal", 6379, "", "", 0, "cache.internal:6379/0"},
      {"redis://:s3cret@10.0.0.5:6380/2", "10.0.0.5", 6380, "", "s3cret", 2, "10.0.0.5:6380/2"},
      {"redis://app:p%40ss%3Aw@redis.internal/15", "redis.internal", 6379, "app", "p@ss:w", 15,
       "redis.internal:6379/15"},
      {"redis://[::1]:7000/3", "::1", 7000, "", "", 3, "[::1]:7000/3"},
  };
  for (const auto& c : cases) {
    const auto a = readRedisAddress(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    EXPECT_EQ(a->database, c.database) << c.url;
    EXPECT_EQ(a->description(), c.description) << c.url;
  }
}

TEST(RedisAddressTest, RefusesWhatItCannotUseWithoutQuotingThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not a URL"},
      {"127.0.0.1:6379", "redis://"},
      {"http://:topsecret@h/0", "redis://"},
      {"rediss://:topsecret@h/0", "TLS"},
      {"redis://:topsecret@h:0", "port"},
      {"redis://:topsecret@h:65536", "port"},
      {"redis://:topsecret@h/x", "database"},
      {"redis://:topsecret@h/1/2", "database"},
      {"redis://topsecret@h", "without a password"},
      {"redis://:topsecret@h/0?timeout=1", "query"},
      {"redis://:topsecret@h/0#x", "fragment"},
      {"redis://:topsecret@/0", "host"},
      {"redis://:top secret@h/0", "not a URL"},
  };
  for (const auto& [url, mention] : cases) {
    const auto a = readRedisAddress(url);
    const std::string& error = a.message();
    EXPECT_FALSE(a) << url;
    EXPECT_NE(error.find(mention), std::string::npos) << url << ": " << error;
    EXPECT_EQ(error.find("topsecret"), std::string::npos) << url << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << url;
  }
}

// ---- one instance of the service, as far as the counter sees it ----------

constexpr int64_t M = 1'700'000'040;  // the first second of a minute
const std::string kMinute = std::to_string(M / 60);

std::string redisKey(const std::string& address) {
  return "tarvok:demo:" + kMinute + ":" + address;
}

RedisCounter::Options testOptions() {
  RedisCounter::Options o;
  // Generous limits: the suite also runs under ThreadSanitizer on a loaded
  // machine, and no test here is about speed.
  o.timeLimit = seconds(2);
  o.connectionLimit = seconds(2);
  o.pauseMin = milliseconds(20);
  o.pauseMax = milliseconds(100);
  o.clock = [] { return std::chrono::system_clock::time_point(seconds(M + 30)); };
  return o;
}

// Two I/O threads, each running its own io_context, and a counter on them.
class RedisInstance {
 public:
  RedisInstance(const std::string& url, int64_t headroomLimit = 0,
                RedisCounter::Options options = testOptions()) {
    options.diagnostics = [this](const std::string& l) {
      {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(l);
      }
      said_.notify_all();
    };
    const auto address = readRedisAddress(url);
    EXPECT_TRUE(address) << address.message();
    std::vector<asio::io_context*> threads;
    for (auto& i : ioc_) threads.push_back(&i);
    counter_ = std::make_unique<RedisCounter>(address ? *address : RedisAddress{}, 30, threads,
                                              nowyLicznik(headroomLimit, options.clock), options);
    for (int i = 0; i < 2; ++i)
      threads_[i] = std::thread([this, i] {
        id_[i] = std::this_thread::get_id();
        ioc_[i].run();
      });
  }

  ~RedisInstance() {
    work_[0].reset();
    work_[1].reset();
    for (auto& i : ioc_) i.stop();
    for (auto& t : threads_) t.join();
    counter_.reset();  // while no io_context runs, before they go
  }

  // One count (of count requests) on I/O thread w; checks that the answer
  // comes once, on that thread.
  bool tally(int w, const std::string& key, int64_t count = 1) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto result = promise->get_future();
    asio::post(ioc_[w], [this, w, key, promise, count] {
      auto times = std::make_shared<int>(0);
      counter_->tally(
          ioc_[w], key,
          [this, w, promise, times](bool wolno) {
            EXPECT_EQ(std::this_thread::get_id(), id_[w]) << "answered on another thread";
            EXPECT_EQ(++*times, 1) << "answered twice";
            if (*times == 1) promise->set_value(wolno);
          },
          count);
    });
    if (result.wait_for(seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << key;
      return false;
    }
    return result.get();
  }

  // n counts sent at once on thread w without waiting for each; the number allowed.
  int countAtOnce(int w, const std::string& key, int n) {
    auto allowed = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(n);
    auto promise = std::make_shared<std::promise<void>>();
    auto end = promise->get_future();
    asio::post(ioc_[w], [=, this] {
      for (int i = 0; i < n; ++i)
        counter_->tally(ioc_[w], key, [=](bool wolno) {
          if (wolno) ++*allowed;
          if (--*left == 0) promise->set_value();
        });
    });
    EXPECT_EQ(end.wait_for(seconds(20)), std::future_status::ready);
    return allowed->load();
  }

  bool waitForConnection() {
    const auto end = std::chrono::steady_clock::now() + seconds(20);
    while (!counter_->connected()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  // Waits until a diagnostic line holds text.
  bool waitForLine(const std::string& text) {
    std::unique_lock<std::mutex> l(mu_);
    return said_.wait_for(l, seconds(20), [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }

  std::vector<std::string> diagnostics() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  int linesOf(const std::string& text) {
    int n = 0;
    for (const auto& l : diagnostics()) n += l.find(text) != std::string::npos;
    return n;
  }

  RedisCounter& counter() { return *counter_; }

 private:
  asio::io_context ioc_[2];
  asio::executor_work_guard<asio::io_context::executor_type> work_[2] = {
      asio::make_work_guard(ioc_[0]), asio::make_work_guard(ioc_[1])};
  std::unique_ptr<RedisCounter> counter_;
  std::thread threads_[2];
  std::thread::id id_[2];
  std::mutex mu_;
  std::condition_variable said_;  // a line was added to lines_
  std::vector<std::string> lines_;
};

// A Redis that is down yet reachable: it accepts every connection on
// 127.0.0.1 and hangs up at once, so that the counter's handshake fails.
// Each connection is one attempt of the counter, counted, so that a test
// can wait for attempts to have been made instead of for a time.
class HangingUpRedis {
 public:
  // On port, or on a free one when port is 0; ok() tells whether it listens.
  explicit HangingUpRedis(int port = 0) {
    fd_ = port == 0 ? testing::listenLoopback(64, &port_) : testing::listenLoopbackAt(port, 64);
    if (fd_ < 0) return;
    if (port != 0) port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingUpRedis() { stop(); }
  HangingUpRedis(const HangingUpRedis&) = delete;
  HangingUpRedis& operator=(const HangingUpRedis&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Waits until n connections have come in all.
  bool waitForConnections(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return came_.wait_for(l, seconds(20), [&] { return connections_ >= n; });
  }

  // Gives the port up, for a real Redis to take it again.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ::close(c);
      {
        std::lock_guard<std::mutex> g(mu_);
        ++connections_;
      }
      came_.notify_all();
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable came_;
  int connections_ = 0;
  std::thread thread_;
};

const char* kUnavailable = "unavailable";
const char* kReturned = "is back";

class DemoRedis : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.start()) << "redis-server did not start"; }

  // Waits until Redis holds n client connections besides the one asking.
  bool waitForClients(size_t n) {
    for (const auto end = std::chrono::steady_clock::now() + seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(10))) {
      const std::string list = redis.command({"CLIENT", "LIST"});
      if (static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) >= n + 1) return true;
    }
    return false;
  }

  RedisServer redis;
};

// The Redis connections of one HTTP-mode process: one per I/O thread.
size_t redisConnectionsOfAServer() { return ioThreadCount(); }

// ---- shared counting ------------------------------------------------------

TEST_F(DemoRedis, TwoInstancesShareOneLimitOfThirtyAMinute) {
  RedisInstance a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.waitForConnection());
  ASSERT_TRUE(b.waitForConnection());
  // 15 on each instance, spread over both of their I/O threads.
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(a.tally(i % 2, "203.0.113.7")) << i;
    EXPECT_TRUE(b.tally((i + 1) % 2, "203.0.113.7")) << i;
  }
  EXPECT_FALSE(a.tally(0, "203.0.113.7")) << "the 31st, on the instance that had 15";
  EXPECT_FALSE(b.tally(1, "203.0.113.7")) << "and on the other one";
  EXPECT_EQ(redis.command({"GET", redisKey("203.0.113.7")}), "32") << "refused ones count too";
  EXPECT_TRUE(b.tally(0, "198.51.100.1")) << "another address has its own count";
  EXPECT_TRUE(a.diagnostics().empty());
}

// A demo batch counts its console-bound messages in one step.
TEST_F(DemoRedis, ABatchCountsAllItsMessagesAtOnce) {
  RedisInstance a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.waitForConnection());
  ASSERT_TRUE(b.waitForConnection());
  EXPECT_TRUE(a.tally(0, "203.0.113.8", 29));
  EXPECT_FALSE(b.tally(1, "203.0.113.8", 2)) << "29 and 2 cross the limit of 30";
  EXPECT_EQ(redis.command({"GET", redisKey("203.0.113.8")}), "31");
}

TEST_F(DemoRedis, KeysArePrefixedPerMinuteAndAddressAndExpire) {
  RedisInstance a(redis.url());
  ASSERT_TRUE(a.waitForConnection());
  redis.command({"SET", "someone:else", "1"});  // a database shared with others
  const std::string addresses[] = {"203.0.113.7", "2001:db8::1", "", "a b\r\nc\x01"};
  std::string expected;
  std::vector<std::string> keys;
  for (const auto& address : addresses) {
    EXPECT_TRUE(a.tally(0, address)) << address;
    keys.push_back(redisKey(address));
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) expected += (expected.empty() ? "" : "\n") + k;
  EXPECT_EQ(redis.command({"KEYS", "tarvok:demo:*"}), expected);
  for (const auto& address : addresses) {
    const int ttl = std::stoi(redis.command({"TTL", redisKey(address)}));
    EXPECT_GT(ttl, 60) << "outlives its minute";
    EXPECT_LE(ttl, 120);
  }
  EXPECT_EQ(redis.command({"GET", "someone:else"}), "1");
}

TEST_F(DemoRedis, CountsSentTogetherFromBothInstancesAllowExactlyThirty) {
  RedisInstance a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.waitForConnection());
  ASSERT_TRUE(b.waitForConnection());
  std::atomic<int> allowed{0};
  std::vector<std::thread> t;
  for (RedisInstance* i : {&a, &b})
    for (int w = 0; w < 2; ++w)
      t.emplace_back([&, i, w] { allowed += i->countAtOnce(w, "x", 100); });
  for (auto& th : t) th.join();
  EXPECT_EQ(allowed.load(), 30);
  EXPECT_EQ(redis.command({"GET", redisKey("x")}), "400") << "every count went to Redis";
}

TEST(DemoRedisAuth, PasswordAndDatabaseComeFromTheUrlAndThePasswordIsNeverLogged) {
  RedisServer redis({"--requirepass", "pw-7Hq2"});
  ASSERT_TRUE(redis.start());
  const std::string hostPort = "127.0.0.1:" + std::to_string(redis.port());
  {
    RedisInstance a("redis://:pw-7Hq2@" + hostPort + "/5");
    ASSERT_TRUE(a.waitForConnection());
    EXPECT_TRUE(a.tally(0, "k"));
    EXPECT_EQ(redis.command({"GET", redisKey("k")}, {{"AUTH", "pw-7Hq2"}, {"SELECT", "5"}}), "1");
    EXPECT_EQ(redis.command({"DBSIZE"}, {{"AUTH", "pw-7Hq2"}}), "0") << "nothing in database 0";
  }
  RedisInstance bad("redis://:wrong-9Xk4@" + hostPort + "/5", 30);
  EXPECT_TRUE(bad.tally(0, "k")) << "counted in-process";
  ASSERT_TRUE(bad.waitForLine(kUnavailable));
  ASSERT_EQ(bad.linesOf(kUnavailable), 1);
  for (const auto& l : bad.diagnostics()) {
    EXPECT_EQ(l.rfind("tarvok-mcp: ", 0), 0u) << l;
    EXPECT_EQ(l.find("wrong-9Xk4"), std::string::npos) << l;
    EXPECT_NE(l.find(hostPort + "/5"), std::string::npos) << l;
  }
}

// ---- faults ----------------------------------------------------------------

TEST(DemoRedisFaults, UnreachableAtStartCountsInProcessAndSaysSoOnce) {
  HangingUpRedis missing;
  ASSERT_TRUE(missing.ok());
  RedisInstance a(missing.url(), 30);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(a.tally(i % 2, "k")) << i;
  EXPECT_FALSE(a.tally(0, "k")) << "the in-process counter keeps the limit";
  // Six attempts, about three on each I/O thread: each after a thread's
  // first follows a failure the counter has already seen.
  ASSERT_TRUE(missing.waitForConnections(6));
  EXPECT_EQ(a.linesOf(kUnavailable), 1);
  EXPECT_EQ(a.diagnostics().size(), 1u);
  EXPECT_FALSE(a.counter().connected());
}

TEST_F(DemoRedis, StoppedRedisCountsInProcessUntilItIsBack) {
  RedisInstance a(redis.url(), 30), b(redis.url(), 30);
  ASSERT_TRUE(a.waitForConnection());
  ASSERT_TRUE(b.waitForConnection());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(a.tally(i % 2, "k"));
  EXPECT_EQ(redis.command({"GET", redisKey("k")}), "10");

  redis.stop();
  // Its port hangs up on every reconnect attempt, until Redis is back.
  HangingUpRedis down(redis.port());
  ASSERT_TRUE(down.ok());
  // Each instance counts alone, from zero, with the same limit.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(a.tally(i % 2, "k")) << i;
  EXPECT_FALSE(a.tally(0, "k"));
  EXPECT_TRUE(b.tally(1, "k"));
  ASSERT_TRUE(a.waitForLine(kUnavailable));
  ASSERT_TRUE(b.waitForLine(kUnavailable));
  // Eight failed reconnects, about two for each of the four connections.
  ASSERT_TRUE(down.waitForConnections(8));
  for (RedisInstance* i : {&a, &b}) {
    EXPECT_EQ(i->linesOf(kUnavailable), 1) << "once, not per request or per thread";
    EXPECT_EQ(i->linesOf(kReturned), 0);
  }

  down.stop();
  ASSERT_TRUE(redis.start());  // empty again: no persistence
  ASSERT_TRUE(a.waitForConnection());
  ASSERT_TRUE(b.waitForConnection());
  for (RedisInstance* i : {&a, &b}) {
    EXPECT_EQ(i->linesOf(kReturned), 1);
    EXPECT_EQ(i->diagnostics().size(), 2u);
  }
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(a.tally(i % 2, "j")) << i;
    EXPECT_TRUE(b.tally(i % 2, "j")) << i;
  }
  EXPECT_FALSE(b.tally(0, "j"));
  EXPECT_EQ(redis.command({"GET", redisKey("j")}), "31") << "shared again";
}

TEST_F(DemoRedis, SlowRedisCountsInProcessPastTheTimeLimit) {
  auto options = testOptions();
  // Ten times slower than the limit, and the limit far above a round trip
  // on a loaded machine.
  options.timeLimit = milliseconds(1000);
  RedisInstance a(redis.url(), 0, options);
  ASSERT_TRUE(a.waitForConnection());
  EXPECT_TRUE(a.tally(0, "k"));
  ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "10000", "ALL"}), "OK");
  EXPECT_FALSE(a.tally(0, "k")) << "answered by the fallback while Redis is paused";
  EXPECT_EQ(a.linesOf("no answer within 1000 ms"), 1);
  EXPECT_FALSE(a.tally(1, "k")) << "and so is the next count, on the other thread too";
  EXPECT_EQ(a.diagnostics().size(), 1u);
  // The way back is that of a Redis that was stopped; the pause outlasts the test.
}

TEST_F(DemoRedis, AnAnswerThatIsNotACountCountsAsUnreachable) {
  const std::vector<std::vector<std::string>> broken = {
      {"SET", redisKey("tekst"), "not a number"},
      {"RPUSH", redisKey("lista"), "x"},
  };
  RedisInstance a(redis.url());
  for (const auto& command : broken) {
    const std::string address = command[1].substr(command[1].rfind(':') + 1);
    SCOPED_TRACE(address);
    ASSERT_TRUE(a.waitForConnection());
    redis.command(command);
    const size_t before = a.diagnostics().size();
    EXPECT_FALSE(a.tally(0, address)) << "answered by the fallback";
    const auto lines = a.diagnostics();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("unexpected answer"), std::string::npos) << lines.back();
    ASSERT_TRUE(a.waitForConnection());
    EXPECT_TRUE(a.tally(0, "inny")) << "Redis counts again after the reconnect";
    EXPECT_EQ(a.linesOf(kReturned), a.linesOf(kUnavailable));
  }
}

TEST_F(DemoRedis, ScriptFlushedUnderTheCounterIsLoadedAgain) {
  RedisInstance a(redis.url());
  ASSERT_TRUE(a.waitForConnection());
  EXPECT_TRUE(a.tally(0, "k"));
  ASSERT_EQ(redis.command({"SCRIPT", "FLUSH"}), "OK");
  a.tally(0, "k");  // NOSCRIPT: one count from the fallback
  ASSERT_TRUE(a.waitForConnection());
  EXPECT_TRUE(a.tally(0, "k"));
  EXPECT_TRUE(a.tally(1, "k"));
}

// ---- end to end --------------------------------------------------------------
//
// Two tarvok-mcp binaries in HTTP mode sharing this Redis through
// TARVOK_REDIS_URL.

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class RedisStub {
 public:
  RedisStub(const std::string& console, const std::string& redisUrl) : port_(testing::freePort()) {
    p_ = std::make_unique<testing::Child>(
        std::vector<std::string>{},
        testing::Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
                     {"TARVOK_URL", console},
                     {"TARVOK_DEMO_TOKEN", "demo-token"},
                     {"TARVOK_REDIS_URL", redisUrl}});
    for (int i = 0; i < 500 && !testing::HttpConn(port_).ok(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }

  // The status of one ping, with a token or on the demo account.
  int ping(bool token = false) {
    testing::Headers h;
    if (token) h.emplace_back("Authorization", "Bearer tok-1");
    const auto r = testing::fetch(port_, "POST", "/mcp", h, kPing);
    return r ? r->status : 0;
  }

  // Waits for a line of standard error holding text, skipping the call log.
  bool waitForLine(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < end)
      if (p_->readErrLine(seconds(1)).value_or("").find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int port_;
  std::unique_ptr<testing::Child> p_;
};

// The servers count on the real clock: start a counting phase early in a
// minute, so that the minute cannot change under it.
void minuteStart() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto inMinute = now - std::chrono::floor<std::chrono::minutes>(now);
  if (inMinute > seconds(45)) std::this_thread::sleep_for(std::chrono::minutes(1) - inMinute);
}

TEST_F(DemoRedis, TwoServersShareTheDemoLimit) {
  testing::FakeService console;
  RedisStub a(console.url(), redis.url()), b(console.url(), redis.url());
  ASSERT_TRUE(waitForClients(2 * redisConnectionsOfAServer())) << "both connect to Redis";

  minuteStart();
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(a.ping(), 200) << i;
    EXPECT_EQ(b.ping(), 200) << i;
  }
  EXPECT_EQ(a.ping(), 429) << "the 31st, whichever instance gets it";
  EXPECT_EQ(b.ping(), 429);
  EXPECT_EQ(a.ping(true), 200) << "a token is never counted";

  redis.stop();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(a.ping(), 200) << "served, counted alone: " << i;
  EXPECT_EQ(a.ping(), 429);
  EXPECT_TRUE(a.waitForLine("unavailable"));

  ASSERT_TRUE(redis.start());
  EXPECT_TRUE(a.waitForLine("is back"));
  EXPECT_TRUE(b.waitForLine("is back"));
  // Every I/O thread of both reconnects, within the longest backoff.
  ASSERT_TRUE(waitForClients(2 * redisConnectionsOfAServer()));
  minuteStart();
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(a.ping(), 200) << i;
    EXPECT_EQ(b.ping(), 200) << i;
  }
  EXPECT_EQ(b.ping(), 429) << "shared again";
}

}  // namespace
}  // namespace tarvok
