// SPDX-License-Identifier: Apache-2.0
// The console client against a fake tracing service on loopback (real
// sockets, real HTTP), one request at a time as most tests need, and many at
// once.
#include "console/client_async.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>

#include "tools/arguments.h"
#include "fake_service.h"
#include "raw_http.h"
#include "tools/toolset.h"

namespace tarvok {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::Recorded;
using testing::Reply;

// The answer's text, or the failure's message for the agent.
std::string text(const StatusOr<std::string>& w) { return w ? *w : w.message(); }

// The asynchronous client on a loop of its own, run until each request has
// ended, with a token asked from the source for every request as the
// transports do.
class OneByOne {
 public:
  // A null token source means requests without credentials. The limit goes to the client, so tests
  // of timeouts pass a shorter one than the default of 30 seconds.
  explicit OneByOne(std::string base, TokenSource token = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(30))
      : client_(ioc_, std::move(base), limit), token_(std::move(token)) {}

  // body: nullptr for none.
  StatusOr<std::string> ask(std::string_view method, std::string_view path, const Query& query = {},
                            const std::string* body = nullptr) {
    ConsoleRequest p{std::string(method), std::string(path), query, std::nullopt};
    if (body != nullptr) p.body = *body;
    // The callback fills this local through a reference, so the loop below keeps running handlers
    // until it is set.
    std::optional<StatusOr<std::string>> got;
    StatusOr<std::string> token = token_ ? token_() : std::string();
    // A source that fails ends the call here, before anything is sent, and its status becomes the
    // result.
    if (!token) return token.status();
    client_.send(p, *token, [&got](StatusOr<std::string> w) { got = std::move(w); });
    // An io_context that ran out of work stays stopped, and run_one would then return 0 at once.
    // Restarting it lets the same object serve a second request.
    ioc_.restart();
    // run_one blocks until it has run one handler and returns 0 when no work is left. A client
    // that drops its callback therefore ends in the internal failure below instead of a hang.
    while (!got && ioc_.run_one() > 0) {
    }
    return got ? std::move(*got) : Status::internal("the client never answered");
  }

 private:
  // Declared before client_, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_{1};
  AsyncClient client_;
  TokenSource token_;
};

// The lambda keeps its own copy of the token, so every request of this client carries the same
// one.
std::shared_ptr<OneByOne> clientFor(std::string base, std::string token) {
  return std::make_shared<OneByOne>(std::move(base), [token] { return token; });
}

std::shared_ptr<OneByOne> clientWithSource(std::string base, TokenSource token) {
  return std::make_shared<OneByOne>(std::move(base), std::move(token));
}

// Google Test builds a new fixture for each test, so replies set up and requests recorded in one
// test are not seen by the next.
class ClientTest : public ::testing::Test {
 protected:
  StatusOr<std::string> get(OneByOne& k, const std::string& path, const Query& q = {}) {
    return k.ask("GET", path, q);
  }
  FakeService service;
};

TEST_F(ClientTest, StripsEveryTrailingSlashOfTheBase) {
  service.on("/console/v1/sites", Reply{200, "{}"});
  const auto k = clientFor(service.url() + "///", "tok");
  const StatusOr<std::string> w = get(*k, "/console/v1/sites");
  EXPECT_TRUE(w.ok()) << text(w);
  EXPECT_EQ(service.last().target, "/console/v1/sites");
}

TEST_F(ClientTest, SendsTheHeadersOfEachKindOfRequest) {
  service.otherwise(Reply{200, "{}"});
  const auto k = clientFor(service.url(), "tok");

  ASSERT_TRUE(get(*k, "/g").ok());
  const Recorded g = service.last();
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.header("accept"), "application/json");
  EXPECT_EQ(g.header("authorization"), "Bearer tok");
  EXPECT_FALSE(g.has("content-type"));
  EXPECT_FALSE(g.has("expect"));
  EXPECT_EQ(g.body, "");

  const std::string body = R"({"minutes":5,"url_prefix":"/shop"})";
  ASSERT_TRUE(k->ask("POST", "/p", {}, &body).ok());
  const Recorded p = service.last();
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.header("content-type"), "application/json");
  EXPECT_EQ(p.header("accept"), "application/json");
  EXPECT_EQ(p.header("authorization"), "Bearer tok");
  EXPECT_FALSE(p.has("expect"));
  EXPECT_EQ(p.body, body);

  // Without a body a POST must still state a length of 0, but it has no content type to declare.
  ASSERT_TRUE(k->ask("POST", "/empty").ok());
  const Recorded e = service.last();
  EXPECT_EQ(e.method, "POST");
  EXPECT_FALSE(e.has("content-type"));
  EXPECT_EQ(e.header("content-length"), "0");
}

TEST_F(ClientTest, SendsNoCredentialsWithoutAToken) {
  service.otherwise(Reply{401, "who are you"});
  const auto anonymous = clientFor(service.url(), "");
  const auto withoutSource = clientWithSource(service.url(), nullptr);
  // An empty token and a missing source both reach the client as an empty string. Neither may
  // produce an Authorization header, not even a bare "Bearer".
  for (const auto& k : {anonymous, withoutSource}) {
    const StatusOr<std::string> w = get(*k, "/console/v1/sites");
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(text(w),
              "authentication was rejected (401). In cloud mode set TARVOK_TOKEN to a console "
              "token from Settings; locally set TARVOK_COLLECTOR_SECRET to the [auth] secret "
              "from /etc/tarvok/collector.toml");
    EXPECT_FALSE(service.last().has("authorization"));
  }
}

TEST_F(ClientTest, AsksTheTokenSourceOncePerRequest) {
  service.otherwise(Reply{200, "{}"});
  std::atomic<int> calls{0};
  // Each call yields a new token, t1 and then t2, so a client that kept the first one would show
  // up in the second request's header.
  const auto k = clientWithSource(service.url(), [&] { return "t" + std::to_string(++calls); });
  ASSERT_TRUE(get(*k, "/a").ok());
  ASSERT_TRUE(get(*k, "/b").ok());
  EXPECT_EQ(calls.load(), 2);
  const auto got = service.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer t1");
  EXPECT_EQ(got[1].header("authorization"), "Bearer t2");
}

TEST_F(ClientTest, ReusesTheConnectionAcrossRequestsAndTokens) {
  service.otherwise(Reply{200, "{}"});
  int calls = 0;
  // Four requests are made and the source gives a, a, b, b, so the token changes between the two
  // passes of the loop.
  const auto k =
      clientWithSource(service.url(), [&] { return std::string(++calls <= 2 ? "a" : "b"); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(get(*k, "/one").ok());
    ASSERT_TRUE(get(*k, "/two").ok());
  }
  const auto got = service.requests();
  ASSERT_EQ(got.size(), 4u);
  // peerPort is the client's end of the connection. One port for all four requests means one
  // connection, kept even when the token changed.
  for (const Recorded& r : got) EXPECT_EQ(r.peerPort, got[0].peerPort) << r.target;
}

TEST_F(ClientTest, EncodesTheQueryInNameOrder) {
  service.otherwise(Reply{200, "{}"});
  const auto k = clientFor(service.url(), "tok");
  // Names are sorted by byte, so Z precedes a, while the values of one name keep their given
  // order, as 500 and 502 do. A space in the query becomes a plus sign, and é becomes its two
  // UTF-8 bytes, %C3%A9.
  const struct {
    Query query;
    std::string target;
  } cases[] = {
      {{}, "/q"},
      {{{"to", {"200"}}, {"from", {"100"}}}, "/q?from=100&to=200"},
      {{{"status", {"500", "502"}}, {"limit", {"5"}}}, "/q?limit=5&status=500&status=502"},
      {{{"url prefix", {"/a b?c=d&e+f~é"}}}, "/q?url+prefix=%2Fa+b%3Fc%3Dd%26e%2Bf~%C3%A9"},
      {{{"Z", {"1"}}, {"a", {"2"}}}, "/q?Z=1&a=2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(get(*k, "/q", c.query).ok());
    EXPECT_EQ(service.last().target, c.target);
  }
}

TEST_F(ClientTest, SendsThePathAsGiven) {
  service.otherwise(Reply{200, "{}"});
  const auto k = clientFor(service.url(), "");
  // segment leaves ".." as it is, and it must arrive that way. A client that resolved dot segments
  // would ask for /console/v1/ instead.
  ASSERT_TRUE(get(*k, "/console/v1/traces/" + segment("..")).ok());
  EXPECT_EQ(service.last().target, "/console/v1/traces/..");
  // The slash has to be escaped, or an id containing one would turn into two path segments. Here a
  // space is %20, not the plus sign used in queries.
  ASSERT_TRUE(get(*k, "/console/v1/traces/" + segment("a/b c")).ok());
  EXPECT_EQ(service.last().target, "/console/v1/traces/a%2Fb%20c");
}

TEST_F(ClientTest, TurnsTheStatusIntoTheResult) {
  std::string page = "\n  <html><body>";
  for (int i = 0; i < 400; ++i) page += "é";
  page += "</body></html>\n";
  // Drops the newline and two spaces in front (3 bytes) and the newline at the end (1 byte), hence
  // size - 4. The message keeps the first 300 bytes: 12 of tags and 144 two-byte é, so the cut
  // falls between characters.
  const std::string trimmed = page.substr(3, page.size() - 4);

  // Only 200, 201 and 202 count as success. 203 and 204 are failures although they are 2xx, and a
  // 302 without a Location is reported like any other unexpected status.
  const struct {
    int status;
    std::string body;
    std::string path;
    bool failed;
    std::string want;
  } cases[] = {
      {200, R"({"ok":1})", "/a", false, R"({"ok":1})"},
      {201, "created", "/a", false, "created"},
      {202, "", "/a", false, ""},
      {204, "", "/a", true, "console returned 204: "},
      {203, "x", "/a", true, "console returned 203: x"},
      {302, "moved", "/a", true, "console returned 302: moved"},  // no Location to follow
      {400, "bad", "/a", true, "console returned 400: bad"},
      {403, "no", "/a", true,
       "this token is not allowed to do that (403); a read-only token cannot start profiling"},
      {404, "", "/console/v1/traces/42", true,
       "not found (404): check the site id, /console/v1/traces/42"},
      {500, "  boom\n", "/a", true, "console returned 500: boom"},
      {502, page, "/a", true, "console returned 502: " + trimmed.substr(0, 300)},
  };
  const auto k = clientFor(service.url(), "tok");
  for (const auto& c : cases) {
    service.on(c.path, Reply{c.status, c.body});
    // The query is sent along so that the 404 case can show that its message names the path
    // without it.
    const StatusOr<std::string> w = k->ask("GET", c.path, {{"from", {"1"}}});
    EXPECT_EQ(!w.ok(), c.failed) << c.status;
    EXPECT_EQ(text(w), c.want) << c.status;
    // The service answered: whatever it said, it was reached.
    if (!w.ok()) {
      EXPECT_EQ(w.status().code(), StatusCode::kRefused) << c.status;
    }
  }
}

TEST_F(ClientTest, FollowsRedirectsButKeepsTheTokenOnTheFirstHost) {
  FakeService other;
  other.on("/elsewhere", Reply{200, "there"});
  // "localhost" names the same machine under another host name.
  const std::string otherUrl = "http://localhost:" + std::to_string(other.port());
  service.on("/old", Reply{302, "", {}, {{"Location", "/new"}}});
  service.on("/new", Reply{200, "here"});
  // Unlike /old, this redirect leaves for another host and port, which is where the token must
  // stop.
  service.on("/away", Reply{307, "", {}, {{"Location", otherUrl + "/elsewhere"}}});
  const auto k = clientFor(service.url(), "tok");

  StatusOr<std::string> w = get(*k, "/old");
  EXPECT_TRUE(w.ok()) << text(w);
  EXPECT_EQ(text(w), "here");
  EXPECT_EQ(service.last().target, "/new");
  EXPECT_EQ(service.last().header("authorization"), "Bearer tok");

  w = get(*k, "/away");
  EXPECT_TRUE(w.ok()) << text(w);
  EXPECT_EQ(text(w), "there");
  // Exactly one request must have arrived before last() is read. The redirected request loses the
  // token but keeps its other headers, such as Accept.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.last().has("authorization"));
  EXPECT_EQ(other.last().header("accept"), "application/json");
}

TEST_F(ClientTest, GivesUpOnARedirectLoop) {
  service.on("/loop", Reply{302, "", {}, {{"Location", "/loop"}}});
  const auto k = clientFor(service.url(), "tok");
  const StatusOr<std::string> w = get(*k, "/loop");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.status().code(), StatusCode::kUnreachable);
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(text(w).rfind("cannot reach " + service.url() + ": ", 0), 0u) << text(w);
  EXPECT_EQ(service.requests().size(), 11u);  // the first request and ten redirects
}

// The transport's own words follow the prefix; they must be there and on one line.
void expectCannotReach(const StatusOr<std::string>& w, const std::string& base,
                       StatusCode code = StatusCode::kUnreachable) {
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.status().code(), code) << text(w);
  const std::string prefix = "cannot reach " + base + ": ";
  EXPECT_EQ(text(w).rfind(prefix, 0), 0u) << text(w);
  EXPECT_GT(text(w).size(), prefix.size()) << text(w);
  EXPECT_EQ(text(w).find('\n'), std::string::npos) << text(w);
}

TEST(ClientFailures, ReportsAServiceThatDoesNotListen) {
  std::string base;
  {
    // The service lives only in this block. Once it is gone, base names a loopback port that was
    // just given up, so connecting should fail.
    FakeService gone;
    base = gone.url();
  }
  // The base is passed with a trailing slash, but the message must show it without one.
  expectCannotReach(clientFor(base + "/", "tok")->ask("GET", "/console/v1/sites"), base);
  // An ftp URL is well formed, so it fails as unreachable and not as an invalid argument like the
  // URLs in the next test.
  expectCannotReach(clientFor("ftp://127.0.0.1:1", "")->ask("GET", "/x"), "ftp://127.0.0.1:1");
}

TEST(ClientFailures, RefusesAnUnusableUrlWithoutSending) {
  for (const std::string base :
       {"", "127.0.0.1:1", "http://[::1", "http://host\n.example", "http://a b"}) {
    const StatusOr<std::string> w = clientFor(base, "tok")->ask("GET", "/x");
    EXPECT_FALSE(w.ok()) << base;
    EXPECT_EQ(w.status().code(), StatusCode::kInvalidArgument) << base;
    EXPECT_FALSE(text(w).empty()) << base;
    // One of the bases contains a newline, which must not find its way into the message.
    EXPECT_EQ(text(w).find('\n'), std::string::npos) << text(w);
  }
}

// A time limit for the tests of time limits: far beyond what a quick
// exchange on loopback takes, even in a sanitizer build on a busy machine.
constexpr auto kShortLimit = std::chrono::seconds(2);

TEST_F(ClientTest, StopsWaitingAtTheTimeLimit) {
  using std::chrono::steady_clock;
  // Far beyond the limit, and cut short when the service goes.
  service.on("/slow", Reply{200, "late", std::chrono::seconds(60)});
  service.on("/fast", Reply{200, "ok"});
  OneByOne k(service.url(), nullptr, kShortLimit);
  const auto start = steady_clock::now();
  expectCannotReach(k.ask("GET", "/slow"), service.url(), StatusCode::kTimedOut);
  const auto waited = steady_clock::now() - start;
  // The service had the request, so the wait was for its answer, and the
  // client gave up at the limit, long before that answer.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.last().path, "/slow");
  // The 50 ms of slack allows for a timer that fires slightly early.
  EXPECT_GE(waited, kShortLimit - std::chrono::milliseconds(50));
  // The bound of 30 s lies between the 2 s limit and the 60 s reply, so it tells giving up from
  // waiting for the answer even on a slow machine.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The client stays usable, on a connection other than the abandoned one.
  EXPECT_EQ(text(k.ask("GET", "/fast")), "ok");
  ASSERT_EQ(service.requests().size(), 2u);
  // The old connection still has an answer due. Sending /fast on it would leave the new request
  // waiting behind that late reply.
  EXPECT_NE(service.last().peerPort, service.requests()[0].peerPort);
}

// A service that sends the headers and part of the body, then goes quiet
// until the client hangs up.
void stall(int c) {
  (void)testing::readRequestHead(c);
  // The header promises 100 bytes and only 11 follow, so the client has a status and part of a
  // body and goes on waiting for the other 89.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":";
  (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  // recv returns 0 once the client closes and a negative value on an error, and both end the loop.
  // Holding the socket open until then makes the time limit end the transfer, not a closed
  // connection.
  while (recv(c, buf, sizeof buf, 0) > 0) {
  }
}

TEST(ClientFailures, ReportsATimeoutWhileReadingTheBodyWithoutPrefix) {
  testing::RawService stalling(stall);
  OneByOne k(stalling.url(), nullptr, kShortLimit);
  const StatusOr<std::string> w = k.ask("GET", "/x");
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.status().code(), StatusCode::kTimedOut);
  EXPECT_FALSE(text(w).empty());
  // The headers had already arrived, so the service was reached and the usual prefix would be
  // untrue.
  EXPECT_EQ(text(w).find("cannot reach"), std::string::npos) << text(w);
  EXPECT_EQ(text(w).find('\n'), std::string::npos) << text(w);
}

TEST_F(ClientTest, KeepsTheFirstEightMebibytesOfALongAnswer) {
  std::string big(9 << 20, 'x');
  // Puts a letter at the start of every 4096-byte block, running from a to z and round again, so a
  // lost or swapped block changes the text where plain x would not.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  service.on("/big", Reply{200, big});
  const StatusOr<std::string> w = get(*clientFor(service.url(), ""), "/big");
  EXPECT_TRUE(w.ok());
  // 8388608 is 8 << 20. The ninth mebibyte is dropped and the call still succeeds.
  ASSERT_EQ(text(w).size(), 8388608u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a mismatch.
  EXPECT_TRUE(text(w) == big.substr(0, 8388608));
}

// Many requests at once on one client: each gets its own answer and its
// own token, whatever order they end in.
TEST_F(ClientTest, ServesManyRequestsAtOnceOnOneClient) {
  // The i % 7 delays below make answers finish out of order: call 6 waits 6 ms while call 7 is
  // answered without delay.
  constexpr int kCalls = 128;
  for (int i = 0; i < kCalls; ++i)
    service.on("/t/" + std::to_string(i),
               Reply{200, std::to_string(i), std::chrono::milliseconds(i % 7)});
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url());
  int wrong = 0, ended = 0;
  for (int i = 0; i < kCalls; ++i) {
    // The callback takes i by value, since the loop variable is gone when it runs, and the
    // counters by reference. Both counters outlive the loop that runs the handlers.
    client.send(ConsoleRequest{"GET", "/t/" + std::to_string(i), {}, std::nullopt},
                "tok" + std::to_string(i), [&, i](StatusOr<std::string> w) {
                  ++ended;
                  if (!w.ok() || *w != std::to_string(i)) ++wrong;
                });
  }
  // Also stops when no work is left, so a lost answer shows up as a low count below instead of
  // blocking the test.
  while (ended < kCalls && ioc.run_one() > 0) {
  }
  EXPECT_EQ(ended, kCalls);
  EXPECT_EQ(wrong, 0);
  const std::vector<Recorded> got = service.requests();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCalls));
  // Requests may arrive in another order than they were sent, so each is matched by its own path:
  // substr(3) removes "/t/", and /t/42 must carry tok42.
  for (const Recorded& r : got)
    EXPECT_EQ(r.header("authorization"), "Bearer tok" + r.path.substr(3)) << r.path;
}

}  // namespace
}  // namespace tarvok
