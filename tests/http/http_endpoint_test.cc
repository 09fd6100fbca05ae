// SPDX-License-Identifier: Apache-2.0
// The endpoint's dispatch in process: one I/O context run on the test's
// thread, an in-memory console, and the two ways a request can be cut short
// (its time is up, its client is gone), which end to end would take a
// minute to reach. Once the context has run dry, nothing more can happen, so
// "nothing more was sent" is a plain check. Then the pieces of the endpoint
// that need no context: its refusals' codes, its bounds, the bearer-token
// rule and the JSON writer of answers.
#include "http/http_endpoint.h"

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_console.h"
#include "tools/tools.h"

namespace tarvok {
namespace {

using testing::FakeConsole;

const std::string kSites = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarvok_sites"}})";
const std::string kPing1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPing3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
const std::string kNote = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kLate = R"("error":{"code":-32005,"message":"the request ran out of time before this message was answered"}})";

class Endpoint : public ::testing::Test {
 protected:
  Endpoint() {
    u_.tools = {cloudTools(), demoTools()};
    u_.limit = nowyLicznik(30);
  }

  // Starts a request as the caller with token "tok"; its answer arrives in
  // answer_ once the context runs.
  void start(const std::string& body, boost::asio::thread_pool* pool = nullptr) {
    handling_ = u_.dispatchBody(HttpRequest{}, Access{"tok", false}, body, {ioc_, console_, pool},
                                [this](HttpAnswer o) { answer_ = std::move(o); });
  }

  // Runs every handler that is ready, and the ones they make ready.
  void settle() { ioc_.poll(); }

  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  FakeConsole console_{ioc_};
  uslugaHTTP u_;
  std::shared_ptr<PendingRequest> handling_;
  std::optional<HttpAnswer> answer_;
};

TEST_F(Endpoint, TimeUpAnswersWhatIsDoneAndMarksTheRest) {
  start("[" + kPing1 + "," + kSites + "," + kPing3 + "," + kNote + "]");
  settle();
  ASSERT_EQ(console_.sent().size(), 1u);
  EXPECT_EQ(console_.pending(), 1u);
  handling_->deadlinePassed();
  EXPECT_FALSE(answer_) << "the answer comes later, never inside the call";
  settle();
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->status, 200);
  // The ping behind the call needed no console: it was answered at once.
  EXPECT_EQ(answer_->body, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,)" +
                                kLate + R"(,{"jsonrpc":"2.0","id":3,"result":{}}])" + "\n");
  EXPECT_EQ(console_.pending(), 0u) << "the console request is cancelled";
  EXPECT_TRUE(console_.sent()[0].cancelled);
  EXPECT_EQ(console_.sent().size(), 1u) << "nothing more is dispatched";
}

TEST_F(Endpoint, TimeUpWithNothingDoneIs503) {
  start(kSites);
  settle();
  ASSERT_EQ(console_.sent().size(), 1u);
  handling_->deadlinePassed();
  settle();
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->status, 503);
  EXPECT_EQ(answer_->body, R"({"jsonrpc":"2.0","id":2,)" + kLate + "\n");
}

TEST_F(Endpoint, ClientGoneCancelsAndAnswersNothing) {
  // One call more than a batch sends at once.
  std::string batch = "[" + kSites;
  for (size_t i = 0; i < kBatchConsoleRequests; ++i) batch += "," + kSites;
  start(batch + "]");
  settle();
  ASSERT_EQ(console_.sent().size(), kBatchConsoleRequests);
  handling_->interrupt();
  console_.answer(0, StatusOr<std::string>(R"({"sites":[]})"));  // too late: it was cancelled
  settle();
  EXPECT_EQ(console_.pending(), 0u);
  for (const auto& sent : console_.sent()) EXPECT_TRUE(sent.cancelled);
  EXPECT_EQ(console_.sent().size(), kBatchConsoleRequests) << "the last call is never sent";
  EXPECT_FALSE(answer_);
  EXPECT_EQ(u_.traffic->inFlight(), 1) << "only the POST's own place is held, until it goes";
  handling_.reset();
  EXPECT_EQ(u_.traffic->inFlight(), 0);
}

// The console's answer is on its way when the time runs out: the request is
// answered once, by the time-out, and the late answer is dropped.
TEST_F(Endpoint, ConsoleAnswerRacingTheTimeUpIsDropped) {
  int answers = 0;
  handling_ = u_.dispatchBody(HttpRequest{}, Access{"tok", false}, "[" + kSites + "," + kPing3 + "]",
                              {ioc_, console_, nullptr}, [&](HttpAnswer o) {
                           ++answers;
                           answer_ = std::move(o);
                         });
  settle();
  console_.answer(0, StatusOr<std::string>(R"({"sites":[]})"));
  handling_->deadlinePassed();
  settle();
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->body,
            R"([{"jsonrpc":"2.0","id":2,)" + kLate + R"(,{"jsonrpc":"2.0","id":3,"result":{}}])" + "\n");
}

// Every answer, a refusal as much as a dispatched one, comes as a handler of
// its own, so that the connection is never re-entered.
TEST_F(Endpoint, EveryAnswerComesAfterTheCallReturns) {
  struct Case {
    const char* what;
    std::optional<std::string> body;
    int status;
  } cases[] = {
      {"ping", kPing1, 200},
      {"notification", kNote, 202},
      {"empty body", "  ", 400},
      {"parse error", "[{", 400},
      {"body too large", std::nullopt, 413},
      {"batch of pings", "[" + kPing1 + "," + kPing3 + "]", 200},
  };
  for (const Case& c : cases) {
    answer_.reset();
    const StatusOr<std::string> body =
        c.body ? StatusOr<std::string>(*c.body) : Status::tooLarge("request body too large");
    handling_ =
        u_.dispatchBody(HttpRequest{}, Access{"tok", false}, body, {ioc_, console_, nullptr},
                        [this](HttpAnswer o) { answer_ = std::move(o); });
    EXPECT_FALSE(answer_) << c.what;
    settle();
    ASSERT_TRUE(answer_) << c.what;
    EXPECT_EQ(answer_->status, c.status) << c.what;
  }
  EXPECT_TRUE(console_.sent().empty());
}

// The tools come from the service's catalogue, the token from the caller.
TEST_F(Endpoint, CallsTheCataloguesToolWithTheCallersToken) {
  auto schema = std::make_shared<const std::string>("{}");
  const auto probe = [](const char* path) {
    return [path](const Arguments&) {
      return Plan{ConsoleRequest{"GET", path, {}, std::nullopt},
                  [](std::string_view body) { return "seen " + std::string(body); }};
    };
  };
  u_.tools.withToken = {{"probe", "", schema, probe("/own"), false}};
  u_.tools.demo = {{"probe", "", schema, probe("/demo"), false}};
  u_.demoToken = "DEMO";
  console_.autoAnswer = [](const ConsoleRequest&) { return StatusOr<std::string>("it"); };
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"probe"}})";
  for (const Access& d : {Access{"tok", false}, Access{"DEMO", true}}) {
    answer_.reset();
    handling_ = u_.dispatchBody(HttpRequest{}, d, call, {ioc_, console_, nullptr},
                                [this](HttpAnswer o) { answer_ = std::move(o); });
    settle();
    ASSERT_TRUE(answer_);
    EXPECT_NE(answer_->body.find(R"("text":"seen it")"), std::string::npos) << answer_->body;
  }
  ASSERT_EQ(console_.sent().size(), 2u);
  EXPECT_EQ(console_.sent()[0].request.path, "/own");
  EXPECT_EQ(console_.sent()[0].token, "tok");
  EXPECT_EQ(console_.sent()[1].request.path, "/demo");
  EXPECT_EQ(console_.sent()[1].token, "DEMO");
}

TEST_F(Endpoint, BigAnswersRenderOffTheIoThreadAndComeBackInOrder) {
  // A sites list of ~600 kB: past the size that renders on the pool.
  std::string sites = R"({"sites":[)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) sites += ',';
    sites += R"({"site":{"id":"s-)" + std::to_string(i) +
             R"(","host":"shop.example","app":"woocommerce"},"server_name":"web-1","stats":{"requests":1}})";
  }
  sites += "]}";
  console_.autoAnswer = [&sites](const ConsoleRequest&) { return StatusOr<std::string>(sites); };
  boost::asio::thread_pool pool(1);
  start("[" + kSites + "," + kPing3 + "]", &pool);
  while (!answer_) ioc_.run_one();  // the render comes back from the pool
  EXPECT_EQ(answer_->status, 200);
  EXPECT_NE(answer_->body.find("s-3999"), std::string::npos);
  EXPECT_NE(answer_->body.find(R"({"jsonrpc":"2.0","id":3,"result":{}}])"), std::string::npos);
  pool.join();
}

// A batch of tool calls runs its console requests side by side, as many as
// the batch bound and the caller's room allow; the answers and the call-log
// lines keep the order of the elements whatever order the console answers
// in, and every place taken is given back.
TEST_F(Endpoint, BatchElementsRunAtOnceWithinTheBoundsAndAnswerInOrder) {
  struct Case {
    const char* what;
    int64_t perCaller;
    int calls;
    size_t firstWave;  // console requests in flight before any answer
  } cases[] = {
      {"the batch bound", kMaxPerClient, 20, kBatchConsoleRequests},
      {"the caller's room", 4, 10, 4},
      {"one place: one after another", 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u_.traffic = std::make_shared<HttpTraffic>(kMaxInFlight, c.perCaller);
    FakeConsole console(ioc_);
    std::string body = "[";
    for (int i = 0; i < c.calls; ++i) {
      body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
              R"(,"method":"tools/call","params":{"name":"tarvok_sites"}},)";
    }
    body += kPing1 + "]";
    answer_.reset();
    ::testing::internal::CaptureStderr();
    handling_ = u_.dispatchBody(HttpRequest{}, Access{"tok", false}, body, {ioc_, console, nullptr},
                                [this](HttpAnswer o) { answer_ = std::move(o); });
    settle();
    EXPECT_EQ(console.sent().size(), c.firstWave);
    EXPECT_EQ(u_.traffic->inFlight(), static_cast<int64_t>(c.firstWave));
    // The console answers the latest request it holds first, each time.
    std::vector<bool> answered;
    while (console.pending() > 0) {
      answered.resize(console.sent().size());
      size_t i = answered.size() - 1;
      while (answered[i]) --i;
      answered[i] = true;
      console.answer(i, StatusOr<std::string>(R"({"sites":[]})"));
      settle();
      EXPECT_LE(console.pending(), c.firstWave);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.sent().size(), static_cast<size_t>(c.calls));
    ASSERT_TRUE(answer_);
    size_t at = 0;
    for (int i = 0; i < c.calls; ++i) {
      at = answer_->body.find(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ",", at);
      ASSERT_NE(at, std::string::npos) << i << " out of order: " << answer_->body;
    }
    EXPECT_NE(answer_->body.find(R"({"jsonrpc":"2.0","id":1,"result":{}}])"), std::string::npos);
    size_t line = 0;
    for (int i = 0; i <= c.calls; ++i) {
      line = log.find(i < c.calls ? "metoda=tools/call" : "metoda=ping", line);
      ASSERT_NE(line, std::string::npos) << log;
      ++line;
    }
    handling_.reset();
    EXPECT_EQ(u_.traffic->inFlight(), 0);
  }
}

// The refusals decided on the headers. Revision 2026-07-28 leaves a server
// none of JSON-RPC's reserved codes, so a request whose version header is
// that revision's gets the server's own codes outside them; every other
// request gets the codes it always got.
TEST(Refusals, ModernRequestsGetCodesOutsideTheReservedRange) {
  boost::asio::io_context ioc;
  uslugaHTTP noDemo, loopback, spent;
  loopback.demoToken = spent.demoToken = "demo";
  loopback.loopbackOnly = true;
  spent.limit = nowyLicznik(0);
  const char* kChallenge = R"(Bearer realm="tarvok-mcp")";
  const char* kRefusedToken = R"(Bearer realm="tarvok-mcp", error="invalid_token")";
  const struct Case {
    const char* what;
    const uslugaHTTP& endpoint;
    std::string authorization, host;
    int status;
    int64_t legacy, modern;
    const char* challenge;  // WWW-Authenticate; nullptr: none
  } cases[] = {
      {"no token, no demo account", noDemo, "", "127.0.0.1", 401, -32001, -31001, kChallenge},
      {"another scheme", noDemo, "Basic dXNlcjpwdw==", "127.0.0.1", 401, -32001, -31001,
       kRefusedToken},
      {"the word Bearer alone", noDemo, "Bearer ", "127.0.0.1", 401, -32001, -31001,
       kRefusedToken},
      {"rebinding", loopback, "", "evil.example", 403, -32006, -31006, nullptr},
      {"demo limit", spent, "", "127.0.0.1", 429, -32002, -31002, nullptr},
  };
  for (const Case& c : cases) {
    for (const char* version : {"", "2025-11-25", "2026-07-28"}) {
      SCOPED_TRACE(std::string(c.what) + ", version header " + version);
      HttpRequest request;
      request.method = "POST";
      request.path = "/mcp";
      request.authorization = c.authorization;
      request.host = c.host;
      request.address = "203.0.113.5";
      if (*version) request.mcp.protocolVersion = version;
      Access access;
      const HeaderStep step = c.endpoint.afterHeaders(request, access, ioc, nullptr);
      ASSERT_EQ(step.next, HeaderStep::Next::answer);
      EXPECT_EQ(step.answer.status, c.status);
      const int64_t code = std::string_view(version) == "2026-07-28" ? c.modern : c.legacy;
      EXPECT_EQ(nlohmann::json::parse(step.answer.body)["error"]["code"], code);
      const std::string* challenge = step.answer.header("WWW-Authenticate");
      if (c.challenge) {
        ASSERT_TRUE(challenge);
        EXPECT_EQ(*challenge, c.challenge);
      } else {
        EXPECT_FALSE(challenge);
      }
    }
  }
}

// A modern tool call cut short by the time limit (or the drain) gets the
// time-out's code of its revision.
TEST_F(Endpoint, TimeUpOfAModernCallHasItsRevisionsCode) {
  HttpRequest request;
  request.mcp.protocolVersion = "2026-07-28";
  request.mcp.method = "tools/call";
  request.mcp.name = "tarvok_sites";
  handling_ = u_.dispatchBody(
      request, Access{"tok", false},
      std::string(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarvok_sites","_meta":{)"
          R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"),
      {ioc_, console_, nullptr}, [this](HttpAnswer o) { answer_ = std::move(o); });
  settle();
  ASSERT_EQ(console_.sent().size(), 1u);
  handling_->deadlinePassed();
  settle();
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->status, 503);
  EXPECT_EQ(answer_->body, R"({"jsonrpc":"2.0","id":2,"error":{"code":-31005,"message":"the request )"
                           R"(ran out of time before this message was answered"}})"
                           "\n");
}

TEST(Traffic, ModernRefusalsGetCodesOutsideTheReservedRange) {
  HttpTraffic r(2, 1);
  EXPECT_TRUE(r.acceptOne("a", true).admitted);
  const Admission perCaller = r.acceptOne("a", true);
  ASSERT_FALSE(perCaller.admitted);
  EXPECT_EQ(nlohmann::json::parse(perCaller.refusal.body)["error"]["code"], -31003);
  EXPECT_TRUE(r.acceptOne("b", true).admitted);
  const Admission busy = r.acceptOne("c", true);
  ASSERT_FALSE(busy.admitted);
  EXPECT_EQ(nlohmann::json::parse(busy.refusal.body)["error"]["code"], -31004);
  EXPECT_EQ(nlohmann::json::parse(busyAnswer(false).body)["error"]["code"], -32004);
}

TEST(Traffic, BoundsPerCallerAndForTheProcess) {
  HttpTraffic r(3, 2);
  EXPECT_TRUE(r.acceptOne("a").admitted);
  EXPECT_TRUE(r.acceptOne("a").admitted);
  const Admission perCaller = r.acceptOne("a");
  ASSERT_FALSE(perCaller.admitted);
  EXPECT_EQ(perCaller.refusal.status, 429);
  EXPECT_EQ(*perCaller.refusal.header("Retry-After"), "1");
  EXPECT_NE(perCaller.refusal.body.find("-32003"), std::string::npos);
  EXPECT_TRUE(r.acceptOne("b").admitted) << "another caller is not held back by a's bound";
  const Admission busy = r.acceptOne("c");
  ASSERT_FALSE(busy.admitted);
  EXPECT_EQ(busy.refusal.status, 503);
  EXPECT_EQ(*busy.refusal.header("Retry-After"), "1");
  EXPECT_NE(busy.refusal.body.find("-32004"), std::string::npos);
  r.release("a");
  EXPECT_TRUE(r.acceptOne("c").admitted);
  r.release("b");
  EXPECT_TRUE(r.acceptOne("a").admitted) << "a's bound counts what a has in flight now";
}

TEST(Token, BearerRule) {
  const uslugaHTTP u{{}, "DEMO", nullptr};
  struct C {
    const char* header;
    const char* token;
    bool demo;
  } cases[] = {
      {"", "DEMO", true},
      {"  \t ", "DEMO", true},
      {"Bearer abc", "abc", false},
      {"bearer AbC", "AbC", false},
      {"BEARER   spaced  ", "spaced", false},
      {"  Bearer x  ", "x", false},
      {"Bearer", "", false},
      {"Bearer    ", "", false},
      {"Bearer\tabc", "", false},
      {"Basic dXNlcjpwdw==", "", false},
      {"Bearerabc", "", false},
      {"Token abc", "", false},
  };
  for (const C& c : cases) {
    const Access d = u.tokenZZadania(c.header);
    EXPECT_EQ(d.token, c.token) << "[" << c.header << "]";
    EXPECT_EQ(d.demo, c.demo) << "[" << c.header << "]";
  }
  const uslugaHTTP withoutDemo{{}, "", nullptr};
  EXPECT_EQ(withoutDemo.tokenZZadania("").token, "");
}

TEST(WriteJson, EscapesAndReplacesContentType) {
  HttpAnswer w;
  w.set("content-type", "text/plain");
  w.set("Access-Control-Allow-Origin", "*");
  pisz(w, 401, bladRPC(-32001, "send <token> & go"));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"send "
            "\\u003ctoken\\u003e \\u0026 go\"}}\n");
  ASSERT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(*w.header("Content-Type"), "application/json");
  EXPECT_EQ(health().body, "{\"ok\":true,\"version\":\"0.15.7\"}\n");
}

}  // namespace
}  // namespace tarvok
