// SPDX-License-Identifier: Apache-2.0
// The road of kept HTTP/1.1 connections, through the client that chooses it
// (a base of plain http to 127.0.0.1): what it does beside what the client's
// own tests check of every road. Kept connections the service has closed,
// a request the service drops unanswered, redirects handed to libcurl, and
// which bases take this road at all.
#include "console/plain_http.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>

#include "console/client_async.h"
#include "fake_service.h"
#include "raw_http.h"

namespace tarvok {
namespace {

using testing::FakeService;
using testing::Reply;

StatusOr<std::string> ask(AsyncClient& client, boost::asio::io_context& ioc, ConsoleRequest p) {
  std::optional<StatusOr<std::string>> got;
  client.send(p, "tok", [&got](StatusOr<std::string> w) { got = std::move(w); });
  ioc.restart();
  while (!got && ioc.run_one() > 0) {
  }
  return got ? std::move(*got) : Status::internal("the client never answered");
}

// A service on a raw socket that answers each connection's first request
// as one that stays open (HTTP/1.1, no Connection: close) and then closes
// it, as a service does with connections it lets go while they stand idle;
// or, with answer false, closes each connection without a word once the
// request is in.
class OneRequestEach {
 public:
  explicit OneRequestEach(bool answer)
      : raw_([this, answer](int c) {
          ++connections_;
          (void)testing::readRequestHead(c);
          if (!answer) return;
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}
  std::string url() const { return raw_.url(); }
  int connections() const { return connections_; }

 private:
  std::atomic<int> connections_{0};
  testing::RawService raw_;  // last: its thread goes before the count
};

TEST(PlainHttp, SendsAgainOnANewConnectionWhenAKeptOneWasClosed) {
  OneRequestEach service(true);
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url());
  for (int i = 0; i < 3; ++i) {
    const StatusOr<std::string> w = ask(client, ioc, ConsoleRequest{"GET", "/x", {}, std::nullopt});
    ASSERT_TRUE(w.ok()) << i << ": " << w.message();
    EXPECT_EQ(*w, "ok");
  }
  // Each request after the first found its kept connection closed, and went
  // again once, on a connection of its own.
  EXPECT_EQ(service.connections(), 3);
}

TEST(PlainHttp, NeverSendsARequestTwiceThatTheServiceDroppedOnANewConnection) {
  OneRequestEach service(false);
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url());
  const StatusOr<std::string> w =
      ask(client, ioc, ConsoleRequest{"POST", "/profile", {}, std::string("{}")});
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.status().code(), StatusCode::kUnreachable);
  EXPECT_EQ(w.message().rfind("cannot reach " + service.url() + ": ", 0), 0u) << w.message();
  EXPECT_EQ(service.connections(), 1);
}

// A redirect goes on where libcurl would take it: a POST turns into a GET
// without its body on 301, 302 and 303; 307 and 308 keep both.
TEST(PlainHttp, HandsARedirectOnWithTheMethodLibcurlWouldUse) {
  FakeService service;
  service.on("/to", Reply{200, "there"});
  const struct {
    int status;
    std::string method;
    std::string wantMethod;
    bool bodyKept;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
      {302, "GET", "GET", false},
  };
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url());
  for (const auto& c : cases) {
    service.on("/from", Reply{c.status, "", {}, {{"Location", "/to"}}});
    const StatusOr<std::string> w =
        ask(client, ioc,
            ConsoleRequest{c.method, "/from", {},
                           c.method == "GET" ? std::nullopt : std::optional<std::string>("{}")});
    ASSERT_TRUE(w.ok()) << c.status << " " << c.method << ": " << w.message();
    EXPECT_EQ(*w, "there");
    EXPECT_EQ(service.last().path, "/to");
    EXPECT_EQ(service.last().method, c.wantMethod) << c.status << " " << c.method;
    EXPECT_EQ(service.last().body, c.bodyKept ? "{}" : "") << c.status << " " << c.method;
    EXPECT_EQ(service.last().header("authorization"), "Bearer tok");
  }
}

// The one timer of the limits stops when the last request ends; a request
// sent from that request's answer, while the stop is still on its way,
// must be watched all the same.
TEST(PlainHttp, WatchesTheLimitOfARequestSentAsTheLastOneEnds) {
  FakeService service;
  service.on("/fast", Reply{200, "ok"});
  service.on("/slow", Reply{200, "late", std::chrono::seconds(60)});
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url(), std::chrono::milliseconds(300));
  std::optional<StatusOr<std::string>> slow;
  client.send(ConsoleRequest{"GET", "/fast", {}, std::nullopt}, "tok",
              [&](StatusOr<std::string> w) {
                EXPECT_TRUE(w.ok()) << w.message();
                client.send(ConsoleRequest{"GET", "/slow", {}, std::nullopt}, "tok",
                            [&](StatusOr<std::string> v) { slow = std::move(v); });
              });
  while (!slow && ioc.run_one() > 0) {
  }
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->status().code(), StatusCode::kTimedOut) << slow->message();
}

TEST(PlainHttp, TakesOnlyPlainHttpToAnAddressWithNoProxyInTheWay) {
  boost::asio::io_context ioc(1);
  const auto limit = std::chrono::seconds(30);
  const struct {
    const char* base;
    bool taken;
  } cases[] = {
      {"http://127.0.0.1:9", true},     {"http://[::1]:9/prefix", true},
      {"http://10.0.0.9", true},        {"https://127.0.0.1:9", false},
      {"http://localhost:9", false},    {"http://user:pw@127.0.0.1:9", false},
      {"http://127.0.0.1:9?x=1", false}, {"ftp://127.0.0.1:9", false},
      {"127.0.0.1:9", false},           {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlainHttp::forBase(ioc, c.base, limit) != nullptr, c.taken) << c.base;

  // A proxy from the environment may carry requests to another host, never
  // to loopback.
  ASSERT_EQ(setenv("http_proxy", "http://10.9.9.9:3128", 1), 0);
  EXPECT_EQ(PlainHttp::forBase(ioc, "http://10.0.0.9", limit), nullptr);
  EXPECT_NE(PlainHttp::forBase(ioc, "http://127.0.0.1:9", limit), nullptr);
  unsetenv("http_proxy");

  const auto road = PlainHttp::forBase(ioc, "http://127.0.0.1:9", limit);
  ASSERT_NE(road, nullptr);
  EXPECT_TRUE(road->takes(ConsoleRequest{"GET", "/a/b%20c", {}, std::nullopt}, "tok"));
  EXPECT_TRUE(road->takes(ConsoleRequest{"", "/a", {}, std::nullopt}, ""));
  EXPECT_FALSE(road->takes(ConsoleRequest{"HEAD", "/a", {}, std::nullopt}, "tok"));
  EXPECT_FALSE(road->takes(ConsoleRequest{"GET", "/a b", {}, std::nullopt}, "tok"));
  EXPECT_FALSE(road->takes(ConsoleRequest{"GET", "/a", {}, std::nullopt}, "t\r\nX: y"));
}

}  // namespace
}  // namespace tarvok
