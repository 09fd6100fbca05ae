// SPDX-License-Identifier: Apache-2.0
// HTTP mode end to end: the real binary on a loopback port, a fake console
// behind it, and a raw HTTP client in front.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/build_info.h"
#include "fake_service.h"
#include "http/http_endpoint.h"
#include "process.h"
#include "raw_http.h"

namespace tarvok::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Names are in lower case, as the header lookups in these tests write them. expectCors compares
// each value in full, so a header added to the allowed list must be added here in the same place.
// The health route and the 403 of a loopback listener are checked to carry no
// access-control-allow-origin.
constexpr const char* kCors[][2] = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-headers",
     "Content-Type, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
     "traceparent, tracestate"},
    {"access-control-allow-methods", "POST, GET, OPTIONS"},
};

// The refusal as pisz writes it: members in record order, <>& escaped.
std::string wire(int code, std::string message) {
  std::string escaped;
  for (char c : message) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped += c;
  }
  // The id is fixed to null, so this fits refusals of a whole request, not the error of a single
  // message that has its own id. The newline at the end is part of the body, because tests compare
  // bodies as whole strings.
  return "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + escaped + "\"}}\n";
}

// Forty bytes long, and answered without a call to the console, so it serves wherever a test needs
// a cheap request that succeeds.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// The newline ends the whole answer, not each message. A test that expects this result inside a
// batch has to take the last character off first.
const std::string kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
const Headers kToken = {{"Authorization", "Bearer tok-1"}};

// Polls by opening a connection every 10 ms, because the binary prints its start line before it
// listens. Each probe is a real connection to the service and goes out of scope at the end of its
// turn. False after 30 s, which callers turn into a fatal failure.
bool waitForPort(int port) {
  // The steady clock keeps the limit at 30 s even if the wall clock is set while the test runs.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    HttpConn c(port);
    if (c.ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Waits until a new connection to port is refused.
bool waitForRefusal(int port) {
  // The mirror of waitForPort, used after a signal: success here means the listener has closed,
  // while connections accepted earlier may still be open.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    HttpConn c(port);
    if (!c.ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Runs the real binary as a child process and talks to it over loopback. A test first sets up the
// fake console, then calls start(), or builds srv itself when it needs another console or a
// descriptor limit, then sends requests and reads the log from the child's standard error. Lines
// there come in order, so a test that reads the log must account for each line before the one it
// wants.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default is an empty list, answered at once. A test that needs the call to hang registers
    // a delayed reply for the same path.
    console.on("/console/v1/sites", Reply{200, R"({"sites":[]})"});
  }

  void TearDown() override {
    // srv is empty when a test stopped before it could start the binary, and then there is no
    // output to look at.
    if (srv) {
      // A sanitizer report goes to standard error and need not fail any request, so what is left
      // there is searched after every test that started the binary.
      const std::string rest = srv->drainErr(milliseconds(50));
      EXPECT_EQ(rest.find("Sanitizer"), std::string::npos) << rest;
    }
  }

  // Starts the binary in HTTP mode; demo is the demo token ("" for none).
  void start(const std::string& demo = "demo-token", const Env& extra = {}) {
    // The port is chosen here rather than by the binary, because the test must know it for the
    // connections and for the start line it compares.
    port = freePort();
    Env env = {{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
               {"TARVOK_URL", console.url()}};
    // insert leaves a key that is already present alone, so extra can add settings but cannot
    // replace the listen address or the console URL.
    env.insert(extra.begin(), extra.end());
    // The blanks around the token are deliberate: the binary has to trim them, which shows when a
    // demo call reaches the console as "Bearer demo-token".
    if (!demo.empty()) env["TARVOK_DEMO_TOKEN"] = "  " + demo + " ";
    srv = std::make_unique<Child>(std::vector<std::string>{}, env);
    const auto line = srv->readErrLine();
    ASSERT_TRUE(line);
    // Compared in full. The line says whether there is a demo account but does not contain its
    // token.
    EXPECT_EQ(*line, std::string("tarvok-mcp 0.15.7: HTTP na 127.0.0.1:") + std::to_string(port) +
                         ", konsola " + console.url() +
                         ", konto demo: " + (demo.empty() ? "false" : "true"));
    // Only the beginning is compared, since the number depends on the limits of the machine. rfind
    // with position 0 tests for a prefix: it yields 0 when the text starts with it and npos
    // otherwise.
    const auto descriptors = srv->readErrLine();
    ASSERT_TRUE(descriptors);
    EXPECT_EQ(descriptors->rfind("tarvok-mcp: descriptor limit ", 0), 0u) << *descriptors;
    // Both start-up lines have been read by now, so the next logLine() returns the first line the
    // service writes about a request.
    ASSERT_TRUE(waitForPort(port));
  }

  // The default headers carry a console token. To act as the demo account, a test has to pass
  // headers of its own without Authorization, or {}. An empty optional means no answer came, so
  // callers check it before they read the status.
  std::optional<HttpResponse> post(const std::string& body, const Headers& h = kToken,
                                   const std::string& path = "/mcp") {
    return fetch(port, "POST", path, h, body);
  }

  // Generous: a pass never waits for the limit.
  std::string logLine() { return srv->readErrLine(seconds(30)).value_or("<none>"); }

  // Uses EXPECT, so one call reports each header that differs and the calling test goes on.
  static void expectCors(const HttpResponse& r) {
    for (const auto& [n, v] : kCors) EXPECT_EQ(r.header(n), v) << n;
  }

  // Declared before srv, so it is destroyed after it: the child process goes away while the
  // console it talks to still exists.
  FakeService console;
  std::unique_ptr<Child> srv;
  int port = 0;
};

// The route goes by the path alone: every method gets the same document, without a token and
// without the CORS headers that the endpoint adds.
TEST_F(Http, HealthRouteIsExactlyHealth) {
  start();
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    auto r = fetch(port, method, "/zdrowie");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, "{\"ok\":true,\"version\":\"0.15.7\"}\n") << method;
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_FALSE(r->has("access-control-allow-origin"));
  }
  // The path is compared after the query is cut off, %7A is decoded to z and the scheme and host
  // of an absolute target are dropped, so all three reduce to /zdrowie.
  for (const char* target : {"/zdrowie?full=1", "/%7Adrowie", "http://127.0.0.1/zdrowie"}) {
    auto q = fetch(port, "GET", target);
    ASSERT_TRUE(q) << target;
    EXPECT_EQ(q->body, "{\"ok\":true,\"version\":\"0.15.7\"}\n") << target;
  }

  // With a trailing slash it is the endpoint: the description document.
  auto slash = fetch(port, "GET", "/zdrowie/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 200);
  EXPECT_EQ(json::parse(slash->body)["name"], "tarvok");
  expectCors(*slash);
}

// "/zdrowiex" and "/zdrowie/" guard against matching the health route by prefix: both must reach
// the endpoint and answer the ping.
TEST_F(Http, EveryOtherPathIsTheEndpoint) {
  start();
  for (const char* path : {"/mcp", "/", "/any/where?x=1", "/zdrowie/", "/zdrowiex"}) {
    auto r = post(kPing, kToken, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, kPong) << path;
    EXPECT_EQ(r->header("content-type"), "application/json");
    expectCors(*r);
  }
}

TEST_F(Http, OptionsGetAndOtherMethods) {
  start();
  // One connection carries the exchanges up to the SSE refusal, so an answer with wrong framing
  // would show as a failure of the exchange after it.
  HttpConn c(port);
  auto o = c.exchange("OPTIONS", "/mcp");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 204);
  EXPECT_EQ(o->body, "");
  // The empty answer still states a length of 0 and names no content type.
  EXPECT_EQ(o->header("content-length"), "0");
  EXPECT_FALSE(o->has("content-type"));
  expectCors(*o);

  // The same connection carries on after a 204.
  auto doc = c.exchange("GET", "/mcp", {{"Accept", "text/html"}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  const std::string endpoint = kPublicEndpoint;
  // Members stand in alphabetical order and < and > are escaped, so the text is compared byte by
  // byte. A new member has to go in at its sorted place.
  EXPECT_EQ(doc->body,
            "{\"authorization\":\"Bearer \\u003cconsole token\\u003e; without it you get the "
            "read-only demo account\",\"docs\":\"" +
                std::string(kDocsUrl) + "\",\"endpoint\":\"" + endpoint +
                "\",\"name\":\"tarvok\",\"protocolVersion\":\"2025-06-18\",\"transport\":"
                "\"streamable-http (POST only, no SSE stream)\",\"usage\":\"claude mcp add "
                "--transport http tarvok " +
                endpoint + "\",\"version\":\"0.15.7\"}\n");
  EXPECT_EQ(doc->header("content-type"), "application/json");
  EXPECT_FALSE(doc->has("allow"));
  expectCors(*doc);

  // Neither a missing Accept header nor another path changes the document.
  auto plain = c.exchange("GET", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, doc->body);

  // text/event-stream anywhere in the Accept list asks for a stream, even next to
  // application/json. The 405 says so, and names the methods that work in Allow.
  auto sse = c.exchange("GET", "/mcp", {{"Accept", "application/json, text/event-stream"}});
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->status, 405);
  EXPECT_EQ(sse->header("allow"), "POST, OPTIONS");
  EXPECT_EQ(sse->body, "{\"endpoint\":\"" + endpoint +
                           "\",\"error\":\"this server does not open an SSE stream; send "
                           "JSON-RPC over POST\",\"transport\":\"streamable-http (POST only)\"}\n");
  expectCors(*sse);

  // Method names are case-sensitive in HTTP, so "post" is just another unknown method. Unlike the
  // SSE refusal, this 405 carries no Allow header.
  for (const char* method : {"PUT", "DELETE", "PATCH", "post"}) {
    auto r = fetch(port, method, "/mcp", kToken, kPing);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_FALSE(r->has("allow")) << method;
    EXPECT_EQ(r->body, wire(-32600, "use POST with a JSON-RPC body")) << method;
    expectCors(*r);
  }
}

// Some cases break two rules at once, so that the order of the checks shows: a body that is too
// large with bad credentials must give 401, not 413. Moving a check in the service changes which
// answer these get.
TEST_F(Http, RefusalsInTheOrderOfTheTable) {
  start();
  const std::string tokenNeeded =
      "console token required: send Authorization: Bearer <token>, or omit it to use the demo "
      "account";
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    int status;
    std::string want;
  };
  // 1048577 is one byte over the limit of 1048576. The "trailing data" case is two valid messages
  // back to back, which must fail as a whole instead of answering the first.
  const std::vector<Case> cases = {
      {"basic scheme", {{"Authorization", "Basic dXNlcjpwdw=="}}, kPing, 401, wire(-32001, tokenNeeded)},
      {"bearer alone", {{"Authorization", "Bearer"}}, kPing, 401, wire(-32001, tokenNeeded)},
      {"bearer and spaces", {{"Authorization", "Bearer    "}}, kPing, 401, wire(-32001, tokenNeeded)},
      {"401 before 413", {{"Authorization", "Basic x"}}, std::string(1048577, ' '), 401, wire(-32001, tokenNeeded)},
      {"too large", kToken, std::string(1048577, ' '), 413, wire(-32600, "request body too large")},
      {"empty", kToken, "", 400, wire(-32700, "empty body")},
      {"white space", kToken, " \r\n\t \n", 400, wire(-32700, "empty body")},
      {"cut off", kToken, R"({"jsonrpc":"2.0","id":1,"meth)", 400, wire(-32700, "parse error")},
      {"trailing data", kToken, kPing + kPing, 400, wire(-32700, "parse error")},
      {"bad array", kToken, "[1, 2", 400, wire(-32700, "parse error")},
      {"array of non-messages", kToken, "[1,2]", 400, wire(-32700, "parse error")},
      {"numeric method", kToken, R"({"id":1,"method":5})", 400, wire(-32700, "parse error")},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.want) << c.what;
    EXPECT_EQ(r->header("content-type"), "application/json") << c.what;
    expectCors(*r);
    // The error="invalid_token" part belongs to credentials that were sent and refused. A request
    // with no credentials gets the realm alone, as WithoutADemoAccountATokenIsRequired checks.
    if (c.status == 401) {  // credentials were sent, and refused
      EXPECT_EQ(r->header("www-authenticate"), R"(Bearer realm="tarvok-mcp", error="invalid_token")")
          << c.what;
    }
  }
  // Nothing refused reaches the dispatcher, so nothing was logged.
  auto ok = post(kPing);
  ASSERT_TRUE(ok);
  // If any refusal above had been logged, its line would come out here in place of the ping's.
  EXPECT_EQ(logLine().rfind("mcp metoda=ping ", 0), 0u);
}

TEST_F(Http, WithoutADemoAccountATokenIsRequired) {
  // An empty demo token leaves TARVOK_DEMO_TOKEN unset, so a request without Authorization has no
  // account to fall back to.
  start("");
  const std::string tokenNeeded =
      "console token required: send Authorization: Bearer <token>, or omit it to use the demo "
      "account";
  auto r = post(kPing, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, wire(-32001, tokenNeeded));
  // No error attribute, because the client sent no credentials that could be invalid.
  EXPECT_EQ(r->header("www-authenticate"), R"(Bearer realm="tarvok-mcp")");
  // A script in a browser can read WWW-Authenticate across origins only when the answer exposes it
  // by name.
  EXPECT_EQ(r->header("access-control-expose-headers"), "WWW-Authenticate");
  // A client of revision 2026-07-28 is told the same with a code of its own.
  auto modern = post(kPing, {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}});
  ASSERT_TRUE(modern);
  EXPECT_EQ(modern->status, 401);
  // The codes of the newer revision lie 1000 above the older ones: -32001 becomes -31001, and
  // likewise for -32002, -32003 and -32006 in the tests below. The request body is the same; the
  // headers alone select the code.
  EXPECT_EQ(modern->body, wire(-31001, tokenNeeded));
  EXPECT_EQ(modern->header("www-authenticate"), R"(Bearer realm="tarvok-mcp")");
  auto t = post(kPing);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 200);
}

// A client refused with 401 looks for OAuth metadata; there is none, and the
// description document must not pass for it.
TEST_F(Http, WellKnownPathsAreNotFound) {
  // With no demo account and no token sent, a 404 rather than a 401 shows that these paths are
  // decided before credentials are looked at.
  start("");
  const std::string notFound =
      "{\"docs\":\"" + std::string(kDocsUrl) +
      "\",\"error\":\"not found: this server publishes no OAuth metadata; it takes a console "
      "token as a bearer token\"}\n";
  for (const char* path :
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp",
        "/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    SCOPED_TRACE(path);
    for (const char* method : {"GET", "POST"}) {
      auto r = fetch(port, method, path, {{"Accept", "application/json"}});
      ASSERT_TRUE(r) << method;
      EXPECT_EQ(r->status, 404) << method;
      EXPECT_EQ(r->body, notFound) << method;
      EXPECT_EQ(r->header("content-type"), "application/json");
      expectCors(*r);
    }
    // A preflight is still answered on these paths, so a browser can go on to read the 404.
    auto preflight = fetch(port, "OPTIONS", path);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    expectCors(*preflight);
  }
}

TEST_F(Http, BodyLimitIsOneMebibyte) {
  start();
  std::string exact = kPing;
  // Padding with blanks keeps the body valid JSON, so at exactly 1048576 bytes the ping is still
  // answered. One blank more, below, has to be refused.
  exact.resize(1048576, ' ');
  auto ok = post(exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, kPong);

  HttpConn big(port);
  ASSERT_TRUE(big.send(requestBytes("POST", "/mcp", kToken, exact + " ")));
  auto r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("connection"), "close");
  // The refused body is not taken in to its end, so the connection cannot be used for another
  // request and has to close.
  EXPECT_TRUE(big.closedByPeer());

  // A chunked body is held to the same limit as it arrives.
  HttpConn chunked(port);
  Headers h = kToken;
  h.emplace_back("Transfer-Encoding", "chunked");
  std::string body;
  // Chunk sizes are hexadecimal: 10000 is 65536 bytes, and 16 such chunks make 1048576, exactly
  // the limit. The chunk of one blank added after the loop goes over it. With no Content-Length,
  // the service can find out only by counting.
  for (int i = 0; i < 16; ++i) body += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  body += "1\r\n \r\n0\r\n\r\n";
  ASSERT_TRUE(chunked.send(requestBytes("POST", "/mcp", h, body)));
  auto c = chunked.read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 413);
}

// A body the client stops sending before its end (it shuts its side of the
// connection, and can still read) is answered as cut short, not as too
// large, whichever framing it came in.
TEST_F(Http, ABodyCutShortIsAnswered400) {
  start();
  Headers chunked = kToken;
  chunked.emplace_back("Transfer-Encoding", "chunked");
  Headers longer = kToken;
  // The ping has 40 bytes and the header announces 50, so the service waits for 10 that do not
  // come.
  longer.emplace_back("Content-Length", std::to_string(kPing.size() + 10));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The bodies are appended after requestBytes was given an empty one, so the framing headers stay
  // as the test wrote them. The chunk of the last case is itself complete, 5 bytes; what is
  // missing is the zero-length chunk that ends the body.
  const std::vector<Case> cases = {
      {"fewer bytes than Content-Length",
       requestBytes("POST", "/mcp", longer, "").append(kPing)},
      {"no body at all", requestBytes("POST", "/mcp", longer, "")},
      {"a chunked body without its last chunk",
       requestBytes("POST", "/mcp", chunked, "").append("5\r\n{\"jso\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConn conn(port);
    ASSERT_TRUE(conn.send(c.bytes));
    // Only the sending side is shut. A full close would leave nobody to read the 400.
    ASSERT_TRUE(conn.endSending());
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, wire(-32600, "request body cut short"));
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(Http, BatchesAndNotifications) {
  start();
  HttpConn c(port);
  // Three messages go in and two answers come out: a notification gets none. The unknown method
  // fails only its own element, so the batch as a whole still has status 200.
  auto mixed = c.exchange("POST", "/mcp", kToken,
                          R"([{"jsonrpc":"2.0","id":"a","method":"ping"},)"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                          R"({"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->status, 200);
  const json answers = json::parse(mixed->body);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], "a");
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
  // One log line per element, in order, the notification included.
  EXPECT_NE(logLine().find("metoda=ping "), std::string::npos);
  EXPECT_NE(logLine().find("metoda=notifications/initialized "), std::string::npos);
  EXPECT_NE(logLine().find("metoda=nope "), std::string::npos);

  // When no message wants an answer, the status is 202 with an empty body. An empty array counts
  // as such a batch, with or without white space, and is not a parse error.
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"([{"method":"notifications/initialized"},{"method":"notifications/cancelled"}])",
                           "[]", " [ ] \n"}) {
    auto r = c.exchange("POST", "/mcp", kToken, body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 202) << body;
    EXPECT_EQ(r->body, "") << body;
    EXPECT_EQ(r->header("content-length"), "0") << body;
    EXPECT_FALSE(r->has("content-type")) << body;
    // A 202 must leave the connection open, because the loop and the ping after it use the same
    // one.
    EXPECT_NE(r->header("connection"), "close") << body;
    expectCors(*r);
  }
  // The connection survived every 202.
  auto last = c.exchange("POST", "/mcp", kToken, kPing);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, kPong);
}

// Shows what the console receives for each form of the header: the scheme is matched in any case
// and sent on as "Bearer", blanks around the token are dropped, and the token keeps its own case.
TEST_F(Http, BearerTokenGoesToTheConsole) {
  start();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}})";
  struct C {
    const char* header;
    const char* sent;
  } cases[] = {
      {"Bearer MiXeD-1", "Bearer MiXeD-1"},
      {"bearer lower", "Bearer lower"},
      {"  BEARER   padded  ", "Bearer padded"},
      {"", "Bearer demo-token"},
  };
  for (const C& c : cases) {
    // Requests recorded for the previous case are dropped, so that the count of 1 below speaks of
    // this call alone.
    console.clear();
    Headers h;
    // An empty entry means no Authorization header at all, which selects the demo account and
    // therefore its token.
    if (*c.header) h.emplace_back("Authorization", c.header);
    h.emplace_back("X-Forwarded-For", "198.51.100.1");
    auto r = post(call, h);
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->status, 200);
    const json j = json::parse(r->body);
    EXPECT_FALSE(j["result"].contains("isError")) << r->body;
    ASSERT_EQ(console.requests().size(), 1u) << c.header;
    EXPECT_EQ(console.last().header("authorization"), c.sent);
  }
}

// Takes the body of a successful tools/list answer. The lookups are on a const json value, where a
// missing member is not created as it would be on a mutable one, so an error answer must not be
// passed in.
std::vector<std::string> toolNames(const std::string& body) {
  std::vector<std::string> names;
  const json j = json::parse(body);
  for (const auto& t : j["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

// The demo account must not see the tool in the list and must not be able to call it by name
// either; the test checks both, and then the instructions that each kind of account gets. The log
// is read after each of the first three requests, which keeps the lines in step.
TEST_F(Http, DemoAccountHidesTheProfilingSwitch) {
  start();
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto demo = post(list, {});
  ASSERT_TRUE(demo);
  const auto demoNames = toolNames(demo->body);
  // The demo account sees one tool fewer than the 11 of a console token. Adding a tool to the
  // service changes both numbers.
  EXPECT_EQ(demoNames.size(), 10u);
  EXPECT_EQ(std::count(demoNames.begin(), demoNames.end(), "tarvok_profile_url"), 0);
  EXPECT_NE(logLine().find(" demo=true "), std::string::npos);

  auto own = post(list);
  ASSERT_TRUE(own);
  const auto ownNames = toolNames(own->body);
  EXPECT_EQ(ownNames.size(), 11u);
  EXPECT_EQ(std::count(ownNames.begin(), ownNames.end(), "tarvok_profile_url"), 1);
  EXPECT_NE(logLine().find(" demo=false "), std::string::npos);

  console.clear();
  auto call = post(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tarvok_profile_url","arguments":{"site_id":"s","url":"/x"}}})",
      {});
  ASSERT_TRUE(call);
  const json j = json::parse(call->body);
  // The code is that of an unknown method, and the message calls the tool unknown, so the answer
  // does not tell a demo client that the tool exists for others.
  EXPECT_EQ(j["error"]["code"], -32601);
  EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("unknown tool \"tarvok_profile_url\"; available: ", 0), 0u);
  // The refusal comes before any request to the console, though the attempt is still logged with
  // the tool's name.
  EXPECT_TRUE(console.requests().empty());
  EXPECT_NE(logLine().find("narzedzie=tarvok_profile_url "), std::string::npos);

  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", {});
  ASSERT_TRUE(init);
  const std::string demoText = json::parse(init->body)["result"]["instructions"];
  EXPECT_NE(demoText.find("This connection has NO token"), std::string::npos);
  auto initOwn = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(initOwn);
  const std::string ownText = json::parse(initOwn->body)["result"]["instructions"];
  EXPECT_NE(ownText.find("This connection carries a console token"), std::string::npos);
}

// Whole minutes since the epoch by the wall clock: 119 s gives 1 and 120 s gives 2. Tests read it
// before and after a series of requests; two equal readings mean that the series lay within one
// minute of the limit's window.
int64_t minuteNow() {
  return std::chrono::duration_cast<std::chrono::minutes>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Thirty requests go through and the next is refused. The same address with a console token is not
// limited, and another address has its own count.
TEST_F(Http, DemoLimitIsThirtyPerAddressPerMinute) {
  start();
  // Behind a proxy on this host the forwarded address is the key, so each
  // attempt gets a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Headers from = {{"X-Forwarded-For", "203.0.113." + std::to_string(10 + attempt)}};
    const int64_t minute = minuteNow();
    std::vector<int> statuses;
    for (int i = 0; i < 30; ++i)
      statuses.push_back(post(kPing, from).value_or(HttpResponse{}).status);
    auto over = post("", from);  // counted before the body is looked at
    // The same refusal for a client of the newer revision; the version header alone changes the
    // code to -31002.
    Headers modern = from;
    modern.emplace_back("MCP-Protocol-Version", "2026-07-28");
    auto overModern = post("", modern);
    Headers withToken = from;
    withToken.emplace_back("Authorization", "Bearer tok-1");
    // Comes from the address that is already over the limit, so a 200 shows that the limit applies
    // to the demo account and not to the address as such.
    auto own = post(kPing, withToken);
    auto other = post(kPing, {{"X-Forwarded-For", "203.0.113.99"}});
    // Checked before any result is judged: if the minute changed part of the way through, the
    // count may have started again and the statuses prove nothing.
    if (minuteNow() != minute) continue;  // the window rolled over mid-way: try again
    EXPECT_EQ(statuses, std::vector<int>(30, 200));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 429);
    EXPECT_EQ(over->body, wire(-32002,
                               "too many requests to the demo account from this address; use "
                               "your own console token"));
    expectCors(*over);
    ASSERT_TRUE(overModern);
    EXPECT_EQ(overModern->status, 429);
    EXPECT_EQ(overModern->body, wire(-31002,
                                     "too many requests to the demo account from this address; "
                                     "use your own console token"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    return;
  }
  // Reached only if both attempts crossed a minute boundary. A wrong status fails inside the loop
  // instead.
  FAIL() << "the minute rolled over twice";
}

// Each request below is followed by the reading of its line, so the order of requests and reads
// must be kept together when cases are added.
TEST_F(Http, CallLog) {
  start();
  auto r = post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})",
      {{"User-Agent", "agent-x/1.0.3 (linux)"}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  ASSERT_TRUE(r);
  const std::string line = logLine();
  const std::string head =
      "mcp metoda=tools/call narzedzie=tarvok_sites klient=agent-x/1.0.3 demo=true "
      "adres=203.0.113.7 ms=";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_EQ(line.substr(line.size() - 3), " ok") << line;

  post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"agent-y","version":"0.4"}}})",
       {{"User-Agent", "curl/8"}, {"Authorization", "Bearer t"}});
  // The name and version in clientInfo win over the User-Agent header. Without X-Forwarded-For the
  // address is that of the peer itself.
  EXPECT_EQ(logLine().rfind("mcp metoda=initialize narzedzie= klient=agent-y/0.4 demo=false adres=127.0.0.1 ms=", 0), 0u);

  // In the JSON the method holds an escaped line feed, which parsing turns into a real one. The
  // log writes it as a backslash and an n again, so a client cannot split one entry into two
  // lines.
  post(R"({"jsonrpc":"2.0","id":1,"method":"bad\nmethod"})", kToken);
  const std::string bad = logLine();
  EXPECT_EQ(bad.rfind("mcp metoda=bad\\nmethod narzedzie= klient=? demo=false adres=127.0.0.1 ms=", 0), 0u) << bad;
  // The text " blad=-32601" has 12 characters: a blank, five for "blad=" and six for the code.
  EXPECT_EQ(bad.substr(bad.size() - 12), " blad=-32601") << bad;

  // Arguments that are not an object are refused, and the line still names
  // the tool.
  for (const char* arguments : {"5", "[1]", R"("x")"}) {
    post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":)") +
             arguments + "}}",
         kToken);
    const std::string refused = logLine();
    EXPECT_EQ(refused.rfind("mcp metoda=tools/call narzedzie=tarvok_sites ", 0), 0u) << refused;
    EXPECT_EQ(refused.substr(refused.size() - 12), " blad=-32602") << refused;
  }

  // GET, OPTIONS and refusals are not logged: the next line is the next message.
  fetch(port, "GET", "/mcp");
  fetch(port, "OPTIONS", "/mcp");
  post(kPing, {{"Authorization", "Basic x"}});
  post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Stands for the notification alone. Had the GET, the OPTIONS or the refused ping been logged,
  // that line would come first.
  EXPECT_EQ(logLine().rfind("mcp metoda=notifications/initialized ", 0), 0u);
  // Nor later: a line is written in the loop turn that answered its
  // request, so one more request's line follows those of all before it.
  post(kPing);
  const std::string last = logLine();
  EXPECT_EQ(last.rfind("mcp metoda=ping ", 0), 0u) << last;
}

// Revision 2026-07-28 over HTTP: one message a POST, headers that agree with
// the body, and its own statuses; a handshake client is answered as before.
TEST_F(Http, ModernRequests) {
  start();
  // Closes the client information and _meta itself, but not the params around them; the body
  // helper adds the two braces that end the params and the message.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{},)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"agent-m","version":"3"}})";
  // members goes in front of _meta, so a non-empty value must end with a comma, as in
  // "name":"tarvok_sites", for the tool call below.
  const auto body = [&](const std::string& method, const std::string& members = "") {
    return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{)" + members + meta +
           "}}";
  };
  // Appends to the token header without replacing anything. The cases that send a header twice
  // rely on the request keeping both.
  const auto with = [](Headers extra) {
    Headers h = kToken;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const Headers v = {{"MCP-Protocol-Version", "2026-07-28"}};
  // Without a name the Mcp-Name header is left out altogether, which differs from sending it
  // empty.
  const auto mh = [&](const char* method, std::optional<const char*> name = std::nullopt) {
    Headers h = with(v);
    h.emplace_back("Mcp-Method", method);
    if (name) h.emplace_back("Mcp-Name", *name);
    return h;
  };
  const std::string call = body("tools/call", R"("name":"tarvok_sites",)");
  // Two kinds of refusal are told apart: one made for a single message, which keeps its id 7 and
  // has a log line, and one of the whole request, which has a null id and no line.
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    int status;
    int64_t code;  // 0: a result
    bool wholeRefused = false;  // refused before dispatch: id null, no call-log line
  } cases[] = {
      {"discover", body("server/discover"), mh("server/discover"), 200, 0},
      {"tool call", call, mh("tools/call", "tarvok_sites"), 200, 0},
      {"tool name in base64", call, mh("tools/call", "=?base64?dGFydm9rX3NpdGVz?="), 200, 0},
      {"no version header", call, with({{"Mcp-Method", "tools/call"}, {"Mcp-Name", "tarvok_sites"}}), 400, -32020},
      {"version header differs", call,
       with({{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "tarvok_sites"}}), 400, -32020},
      {"no Mcp-Method", call, with(v), 400, -32020},
      {"Mcp-Method differs", call, mh("tools/list", "tarvok_sites"), 400, -32020},
      {"no Mcp-Name", call, mh("tools/call"), 400, -32020},
      {"Mcp-Name differs", call, mh("tools/call", "tarvok_alerts"), 400, -32020},
      {"version not spoken", R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       with({{"MCP-Protocol-Version", "1900-01-01"}, {"Mcp-Method", "tools/list"}}), 400, -32022},
      {"modern header, no _meta", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", mh("tools/list"), 400, -32602},
      {"ping was removed", body("ping"), mh("ping"), 404, -32601},
      {"initialize was removed", body("initialize"), mh("initialize"), 404, -32601},
      {"a batch", "[" + body("tools/list") + "]", mh("tools/list"), 400, -32600, true},
      // Sent twice, in either order: which one counts would be a guess.
      {"Mcp-Method twice", call, [&] { auto h = mh("tools/call", "tarvok_sites"); h.emplace_back("Mcp-Method", "tools/list"); return h; }(), 400, -32020, true},
      {"Mcp-Method twice, reversed", call, [&] { Headers h = with(v); h.emplace_back("Mcp-Method", "tools/list"); h.emplace_back("Mcp-Method", "tools/call"); h.emplace_back("Mcp-Name", "tarvok_sites"); return h; }(), 400, -32020, true},
      {"Mcp-Name twice", call, [&] { auto h = mh("tools/call", "tarvok_sites"); h.emplace_back("Mcp-Name", "tarvok_alerts"); return h; }(), 400, -32020, true},
      {"version header twice", call, [&] { auto h = mh("tools/call", "tarvok_sites"); h.emplace_back("MCP-Protocol-Version", "2025-06-18"); return h; }(), 400, -32020, true},
  };
  for (const Case& c : cases) {
    // Successful tool calls above add to the recorded requests, so a refused case is compared with
    // the count just before it and not with zero.
    const size_t consoleBefore = console.requests().size();
    auto r = post(c.body, c.headers);
    ASSERT_TRUE(r) << c.what;
    if (c.wholeRefused) {
      EXPECT_EQ(console.requests().size(), consoleBefore) << c.what;
    }
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    expectCors(*r);
    const json j = json::parse(r->body);
    if (c.code == 0) {
      EXPECT_EQ(j["result"]["resultType"], "complete") << c.what;
      EXPECT_EQ(j["id"], 7) << c.what;
    } else {
      EXPECT_EQ(j["error"]["code"], c.code) << c.what << ": " << r->body;
      // A default json value is null, which is the id expected when the request was refused before
      // any message was taken up.
      EXPECT_EQ(j["id"], c.wholeRefused ? json() : json(7)) << c.what;
    }
    // Reading the log after a whole refusal would wait for a line that does not come, so those
    // cases skip it. Were one written all the same, the next case would read it and fail on its
    // outcome.
    if (!c.wholeRefused) {
      const std::string line = logLine();
      const std::string outcome = c.code == 0 ? " ok" : " blad=" + std::to_string(c.code);
      EXPECT_TRUE(line.ends_with(outcome)) << c.what << ": " << line;
      // Two bodies carry no clientInfo, the one with an unknown version and the one without _meta,
      // so the client name is checked only where the body gives it.
      if (c.body.find("agent-m") != std::string::npos) {
        EXPECT_NE(line.find(" klient=agent-m/3 demo=false "), std::string::npos)
            << c.what << ": " << line;
      }
    }
  }
  // A notification is accepted; a handshake client's request is answered as
  // before, whatever version header it sends.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,)" + meta + "}}",
                   mh("notifications/cancelled"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  // The body has no _meta, so these versions leave the request on the old path, where ping still
  // exists.
  for (const char* version : {"2025-11-25", "2025-06-18"}) {
    auto ping = post(kPing, with({{"MCP-Protocol-Version", version}}));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, kPong) << version;
  }
}

// The caller's trace context reaches the console; a malformed one does not.
TEST_F(Http, TraceContextGoesToTheConsole) {
  start();
  // Two different identifiers, so that a value seen at the console shows whether it came from the
  // headers or from _meta.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const std::string metaParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string legacy =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  const std::string modern =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)"
      R"("traceparent":")" + metaParent + R"(","tracestate":"m=1"}}})";
  const Headers modernHeaders = {{"MCP-Protocol-Version", "2026-07-28"},
                                 {"Mcp-Method", "tools/call"},
                                 {"Mcp-Name", "tarvok_sites"}};
  // body is a reference to one of the two strings above, which outlive the table. A temporary
  // string must not be put here.
  struct Case {
    const char* what;
    const std::string& body;
    Headers headers;
    std::string parent, state;
  } cases[] = {
      {"headers of a handshake request", legacy, {{"traceparent", parent}, {"tracestate", "a=1,b=2"}}, parent, "a=1,b=2"},
      {"_meta of a modern request", modern, modernHeaders, metaParent, "m=1"},
      {"malformed traceparent", legacy, {{"traceparent", "00-xyz-01"}, {"tracestate", "a=1"}}, "", ""},
      {"malformed tracestate", legacy, {{"traceparent", parent}, {"tracestate", "A=1"}}, parent, ""},
      {"no trace context", legacy, {}, "", ""},
  };
  // tracestate has no meaning without traceparent, so a malformed parent takes a good state down
  // with it, while a malformed state ("A=1", an upper-case key) leaves the parent in place.
  for (const Case& c : cases) {
    console.clear();
    Headers h = kToken;
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    auto r = post(c.body, h);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
    ASSERT_EQ(console.requests().size(), 1u) << c.what;
    EXPECT_EQ(console.last().header("traceparent"), c.parent) << c.what;
    EXPECT_EQ(console.last().header("tracestate"), c.state) << c.what;
    // Tells a header that is absent from one that is sent empty; comparing the values alone would
    // not.
    EXPECT_EQ(console.last().has("traceparent"), !c.parent.empty()) << c.what;
  }
}

TEST_F(Http, ExpectContinueAndPipelining) {
  start();
  HttpConn c(port);
  Headers h = kToken;
  h.emplace_back("Expect", "100-continue");
  h.emplace_back("Content-Length", std::to_string(kPing.size()));
  // Sends the header alone: the length of 40 is announced, but the client holds the body back
  // until it is told to go on.
  ASSERT_TRUE(c.send(requestBytes("POST", "/mcp", h, "")));
  // The second argument makes read return the interim 100 answer. The reads after it leave that
  // out and want the final one.
  auto interim = c.read(seconds(30), true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(kPing));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kPong);

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.send(requestBytes("POST", "/mcp", kToken, kPing) +
                     requestBytes("GET", "/zdrowie", {}, "")));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, kPong);
  EXPECT_EQ(second->body, "{\"ok\":true,\"version\":\"0.15.7\"}\n");
}

// The credentials are refused from the header alone, before the body is read. The bytes of the
// body may still arrive, and on an open connection they would be taken for the start of the next
// request, hence the close.
TEST_F(Http, AnswerBeforeTheBodyClosesTheConnection) {
  start();
  HttpConn c(port);
  ASSERT_TRUE(c.send(requestBytes("POST", "/mcp", {{"Authorization", "Basic x"}}, kPing)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Http, ForwardedForCountsOneClientPerAddress) {
  start();
  // Entries that are no address end the walk, so they cannot make one client
  // many; the same address written otherwise is the same client.
  const int64_t minute = minuteNow();
  std::vector<int> statuses;
  for (int i = 0; i < 30; ++i) {
    // The three forms take turns, ten of each, and the junk differs every time. If any form
    // counted as a client of its own, the thirty would not fill one count and the request after
    // them would not be refused.
    const std::string forms[] = {"junk" + std::to_string(i) + ", 203.0.113.5",
                                 "203.0.113.5:443", "::ffff:203.0.113.5"};
    statuses.push_back(
        post(kPing, {{"X-Forwarded-For", forms[i % 3]}}).value_or(HttpResponse{}).status);
  }
  auto over = post(kPing, {{"X-Forwarded-For", "junk, 203.0.113.5"}});
  // Unlike the demo limit test, this one does not try again; it skips when the series crossed a
  // minute boundary.
  if (minuteNow() != minute) GTEST_SKIP() << "the minute rolled over mid-way";
  EXPECT_EQ(statuses, std::vector<int>(30, 200));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 429);
  // atoi gives 0 for a missing or unreadable value, which the lower bound then rejects. The upper
  // bound follows from the window of one minute.
  const int retry = std::atoi(over->header("retry-after").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Header text reaches the log only as a canonical address. The lines of
  // the calls above come first; none of them may carry the header's text.
  post(kPing, {{"X-Forwarded-For", "1.2.3.4 ms=0 ok fake=1, 2001:DB8::5"}});
  std::string line;
  for (int i = 0; i < 40; ++i) {
    line = logLine();
    EXPECT_EQ(line.find("fake=1"), std::string::npos) << line;
    if (line == "<none>" || line.find("adres=2001:db8::/64") != std::string::npos) break;
  }
  // An IPv6 client is logged by its /64 network in lower case: 2001:DB8::5 becomes 2001:db8::/64.
  EXPECT_EQ(line.rfind("mcp metoda=ping narzedzie= klient=? demo=true adres=2001:db8::/64 ms=", 0), 0u);
}

// Guards against web pages that reach a local service through the user's browser. Host must name
// loopback, with any port, and an Origin, if sent, must be a loopback one too; "null" is not.
TEST_F(Http, LoopbackListenerRefusesOtherHostsAndOrigins) {
  start();
  struct Case {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"loopback host", {{"Host", "127.0.0.1:" + std::to_string(port)}}, 200},
      {"localhost", {{"Host", "LOCALHOST:1"}}, 200},
      {"IPv6 loopback", {{"Host", "[::1]:80"}}, 200},
      {"a local page", {{"Host", "localhost"}, {"Origin", "http://localhost:3000"}}, 200},
      {"another host", {{"Host", "evil.example"}}, 403},
      {"rebound page", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 403},
      {"loopback host, foreign page", {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Host", "127.0.0.1"}, {"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h = c.headers;
    h.emplace_back("Authorization", "Bearer tok-1");
    auto r = post(kPing, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, wire(-32006, "this server listens on loopback only; a request for another "
                                      "Host or from another Origin is refused"));
      // Without this header the browser also keeps the refusal from the page that caused it.
      EXPECT_FALSE(r->has("access-control-allow-origin"));
      h.emplace_back("MCP-Protocol-Version", "2026-07-28");
      auto modern = post(kPing, h);
      ASSERT_TRUE(modern);
      EXPECT_EQ(modern->status, 403);
      EXPECT_EQ(modern->body, wire(-31006, "this server listens on loopback only; a request for "
                                           "another Host or from another Origin is refused"));
      // Sent without a token, so the 403 can only come from the Host or Origin.
      auto health = fetch(port, "GET", "/zdrowie", c.headers);
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 403) << "the health route too";
    }
  }
}

// An address without a host part listens on every interface. Clients then reach the service under
// names it cannot know, so the checks of Host and Origin that a loopback listener makes do not
// apply.
TEST(HttpStart, EveryInterfaceServesAnyHost) {
  const int port = freePort();
  Child srv({}, {{"TARVOK_HTTP_ADDR", ":" + std::to_string(port)}, {"TARVOK_URL", ""}});
  ASSERT_TRUE(srv.readErrLine());
  ASSERT_TRUE(waitForPort(port));
  auto r = fetch(port, "POST", "/mcp",
                 {{"Host", "mcp.example"}, {"Origin", "https://app.example"}, {"Authorization", "Bearer t"}},
                 kPing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("access-control-allow-origin"), "*");
}

// One unreadable entry rejects the whole list, though the network before it is fine. The error is
// the first thing printed, ahead of any start line, so the binary ends before it listens.
TEST(HttpStart, UnreadableTrustedProxiesEndWithStatusTwo) {
  const Exit e = runBinary({}, {{"TARVOK_HTTP_ADDR", "127.0.0.1:0"},
                                {"TARVOK_TRUSTED_PROXIES", "10.0.0.0/8, nonsense"}}, "");
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err.rfind("tarvok-mcp: TARVOK_TRUSTED_PROXIES: ", 0), 0u) << e.err;
}

TEST(HttpStart, UnreadableIdleTimeOrAnswerBufferEndWithStatusTwo) {
  // 86401 is one second over a day and 3601 one second over an hour, so both lie just past the
  // largest value accepted. The others are a zero or a negative where it makes no sense, a
  // fraction, or a number with a unit, which is not read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TARVOK_IDLE_SECONDS", "0"},       {"TARVOK_IDLE_SECONDS", "2m"},
      {"TARVOK_IDLE_SECONDS", "86401"},   {"TARVOK_ANSWER_BUFFER_MB", "-1"},
      {"TARVOK_ANSWER_BUFFER_MB", "0"},   {"TARVOK_ANSWER_BUFFER_MB", "1.5"},
      {"TARVOK_DRAIN_SECONDS", "-1"},     {"TARVOK_DRAIN_SECONDS", "3601"},
      {"TARVOK_DRAIN_SECONDS", "25s"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    const Exit e = runBinary({}, {{"TARVOK_HTTP_ADDR", "127.0.0.1:0"}, {name, value}}, "");
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.rfind("tarvok-mcp: " + name + ": ", 0), 0u) << e.err;
  }
}

// Fills one caller's allowance with calls that the console holds, then sends one more as that
// caller and one as another.
TEST_F(Http, OneCallerCannotTakeTheServiceFromOthers) {
  // Held until released (25 s at most, below the console limit of 30 s).
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(25)});
  console.on("/console/v1/alerts", Reply{200, R"({"alerts":[]})"});
  start();
  const std::string slow = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  const std::string fast = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_alerts"}})";
  const Headers a = {{"Authorization", "Bearer caller-a"}};
  // Atomic because 64 threads add to it while the test reads it.
  std::atomic<int> answeredA{0};
  std::vector<std::thread> callsA;
  for (int i = 0; i < 64; ++i)
    callsA.emplace_back([&] {
      post(slow, a);
      ++answeredA;
    });
  // Only when all 64 are at the console is the allowance used up; a request sent earlier might
  // still be let through.
  ASSERT_TRUE(console.waitForRequests(64, seconds(60)));
  ASSERT_EQ(console.requests().size(), 64u);

  // The caller's next request is refused at once; another caller is served
  // while all of the first one's calls still wait on the console.
  auto more = post(slow, a);
  Headers modern = a;
  modern.emplace_back("MCP-Protocol-Version", "2026-07-28");
  auto moreModern = post(slow, modern);
  auto other = post(fast, {{"Authorization", "Bearer caller-b"}});
  // Read before the release. Afterwards the calls finish and the number would say nothing about
  // who was served first.
  const int doneA = answeredA.load();
  console.release();
  // Joined before the checks below, which can leave the test: destroying a thread that has not
  // been joined ends the whole process.
  for (auto& t : callsA) t.join();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 429);
  EXPECT_EQ(more->header("retry-after"), "1");
  EXPECT_EQ(more->body, wire(-32003, "too many requests in flight for this caller (at most 64); "
                                     "wait for their answers before sending more"));
  ASSERT_TRUE(moreModern);
  EXPECT_EQ(moreModern->status, 429);
  EXPECT_EQ(json::parse(moreModern->body)["error"]["code"], -31003);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_NE(other->body.find("No alerts"), std::string::npos) << other->body;
  EXPECT_EQ(doneA, 0) << "the other caller was answered before any of the first one's calls";
  // 64 held calls and the one of caller-b make 65. A higher number would mean that a refused
  // request had still reached the console.
  EXPECT_EQ(console.requests().size(), 65u) << "nothing of the refused request was dispatched";
}

TEST_F(Http, ClientThatHangsUpStopsItsConsoleRequests) {
  // A console that takes the request and never answers, and tells when the
  // other side closes the connection.
  int consolePort = 0;
  // A bare listener in place of the fake console, because the test has to see each connection open
  // and close.
  const int lfd = listenLoopback(32, &consolePort);
  ASSERT_GE(lfd, 0);
  port = freePort();
  srv = std::make_unique<Child>(
      std::vector<std::string>{},
      Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"TARVOK_URL", "http://127.0.0.1:" + std::to_string(consolePort)}});
  ASSERT_TRUE(srv->readErrLine());
  ASSERT_TRUE(waitForPort(port));

  // One call more than a batch sends at once.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  std::string batch = "[" + call;
  // Together with the call already in the string this makes kBatchConsoleRequests + 1 messages, so
  // exactly one must wait its turn inside the service.
  for (size_t i = 0; i < kBatchConsoleRequests; ++i) batch += "," + call;
  auto client = std::make_unique<HttpConn>(port);
  ASSERT_TRUE(client->send(requestBytes("POST", "/mcp", kToken, batch + "]")));
  std::vector<int> consoles;
  char buf[4096];
  for (size_t i = 0; i < kBatchConsoleRequests; ++i) {
    const int cfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    consoles.push_back(cfd);
    // Receiving bytes shows that the request was sent and not only that a connection was opened.
    // The first read is enough; its content does not matter.
    ASSERT_GT(::recv(cfd, buf, sizeof buf, 0), 0);  // a message's request
  }

  const auto gaveUp = std::chrono::steady_clock::now();
  client.reset();  // the agent gives up
  for (const int cfd : consoles) {
    // Bounds each read to 10 s. When the time runs out recv returns -1, so the 0 expected below
    // can only mean that the service closed the connection.
    timeval wait{10, 0};
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n;
    // Reads away whatever is left of the request; the end of the connection shows only after the
    // last byte.
    while ((n = ::recv(cfd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the console connection is closed, not left to its 30 s limit";
    ::close(cfd);
  }
  RecordProperty("console_closed_after_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - gaveUp)
                                    .count()));
  // The batch's last message is never sent.
  pollfd p{lfd, POLLIN, 0};
  // A new connection would make the listening socket readable. Half a second of silence after the
  // others closed shows that the waiting message was dropped rather than started in a freed place.
  EXPECT_EQ(::poll(&p, 1, 500), 0);
  ::close(lfd);
}

TEST(HttpStart, AddressInUseEndsWithStatusOne) {
  int taken = 0;
  // This socket keeps listening while the binary runs, so its own attempt to listen on the port
  // must fail.
  const int fd = listenLoopback(1, &taken);
  ASSERT_GE(fd, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(taken);

  const Exit e = runBinary({}, {{"TARVOK_HTTP_ADDR", addr}, {"TARVOK_MODE", "nonsense"}}, "");
  ::close(fd);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "");
  // The start line is printed before the attempt to listen, so it appears although the start
  // fails. The unknown TARVOK_MODE draws no complaint when an HTTP address is set.
  EXPECT_EQ(e.err, "tarvok-mcp 0.15.7: HTTP na " + addr + ", konsola " + kDefaultConsole +
                       ", konto demo: false\ntarvok-mcp: listen tcp " + addr +
                       ": bind: address already in use\n");
}

TEST(HttpStart, MalformedAddressEndsWithStatusOne) {
  // The blanks are trimmed, so the messages name 8080. Without a colon it is not taken as a port
  // but refused.
  const Exit e = runBinary({}, {{"TARVOK_HTTP_ADDR", " 8080 "}}, "");
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, std::string("tarvok-mcp 0.15.7: HTTP na 8080, konsola ") + kDefaultConsole +
                       ", konto demo: false\ntarvok-mcp: listen tcp: address 8080: missing port "
                       "in address\n");
}

TEST(HttpStart, PortOnlyAddressListensOnEveryInterface) {
  const int port = freePort();
  const std::string addr = ":" + std::to_string(port);
  Child srv({}, {{"TARVOK_HTTP_ADDR", addr}, {"TARVOK_URL", ""}});
  // An empty TARVOK_URL counts as not set, and the default console is named.
  EXPECT_EQ(srv.readErrLine().value_or(""), std::string("tarvok-mcp 0.15.7: HTTP na ") + addr +
                                                ", konsola " + kDefaultConsole +
                                                ", konto demo: false");
  ASSERT_TRUE(waitForPort(port));
  auto r = fetch(port, "GET", "/zdrowie");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}


// A console that takes requests and never answers, on a listener the test
// accepts from, so that it sees each console connection open and close.
class SilentConsole {
 public:
  // listenLoopback opens the socket and stores the port it got in port_ while lfd_ is being
  // initialised, so one call sets both members.
  SilentConsole() : lfd_(listenLoopback(32, &port_)) {}
  ~SilentConsole() {
    // A failed listen leaves a negative descriptor, which must not be closed.
    if (lfd_ >= 0) ::close(lfd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Accepts the next console connection and reads its request; -1 on failure.
  int acceptRequest() {
    pollfd p{lfd_, POLLIN, 0};
    // Waits at most 10 s for a connection, so that a request that does not come fails the test
    // instead of blocking in accept.
    if (::poll(&p, 1, 10000) != 1) return -1;
    const int cfd = ::accept(lfd_, nullptr, nullptr);
    char buf[4096];
    if (cfd < 0 || ::recv(cfd, buf, sizeof buf, 0) <= 0) return -1;
    // On success the descriptor belongs to the caller, who hands it to closedFromTheOtherEnd or
    // closes it.
    return cfd;
  }

  // True when the console connection is closed from the other end.
  static bool closedFromTheOtherEnd(int cfd) {
    // Without a time limit, a service that kept the connection open would hold the test in recv.
    timeval wait{10, 0};
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(cfd, buf, sizeof buf, 0)) > 0) {
    }
    ::close(cfd);
    // 0 is an orderly close; a time-out or an error gives -1 and counts as a failure. The
    // descriptor is closed in either case, so the caller must not use it again.
    return n == 0;
  }

  // True when no new console connection comes within a short while.
  bool quiet() {
    // Only looks at the listening socket and accepts nothing, so a connection that did arrive
    // stays queued.
    pollfd p{lfd_, POLLIN, 0};
    return ::poll(&p, 1, 500) == 0;
  }

 private:
  // Must stay declared before lfd_. Members are initialised in the order of declaration, and the
  // other way round this 0 would overwrite the port that listenLoopback has just stored.
  int port_ = 0;
  int lfd_ = -1;
};

// Whatever a client sends after its request, its going away cancels the
// console request at once, and nothing queued behind is started.
TEST_F(Http, HangUpIsSeenWhateverTheClientSentAfterItsRequest) {
  SilentConsole silent;
  port = freePort();
  srv = std::make_unique<Child>(std::vector<std::string>{},
                                Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"TARVOK_URL", silent.url()}});
  ASSERT_TRUE(srv->readErrLine());
  ASSERT_TRUE(waitForPort(port));

  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  // One call more than a batch sends at once.
  std::string calls = "[" + call;
  for (size_t i = 0; i < kBatchConsoleRequests; ++i) calls += "," + call;
  // Built once and sent in each case. One service runs through all of them, so a connection or a
  // waiting message left over from one case would disturb the next.
  const std::string batch = requestBytes("POST", "/mcp", kToken, calls + "]");
  struct Case {
    const char* name;
    std::string after;  // sent once the console has the request
    bool reset;         // the client resets instead of closing
  };
  const std::vector<Case> cases = {
      {"one pipelined byte, then a close", "P", false},
      {"a reset", "", true},
      {"a pipelined request, then a close", requestBytes("POST", "/mcp", kToken, call), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain descriptor instead of an HttpConn, since one case has to set a socket option before
    // the close.
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(batch.size()));
    std::vector<int> consoles;
    for (size_t i = 0; i < kBatchConsoleRequests; ++i) {
      // Taking in every request the batch may send at once makes sure that the client goes away
      // while all of them are waiting, and not before.
      consoles.push_back(silent.acceptRequest());
      ASSERT_GE(consoles.back(), 0);
    }
    if (!c.after.empty()) {
      // Bytes left unread after the request can hide the end of the connection from a service that
      // only looks for the next byte. These cases have one such byte, or a whole request, ahead of
      // the close.
      ASSERT_EQ(::send(fd, c.after.data(), c.after.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.after.size()));
    }
    if (c.reset) {
      // Lingering switched on with a time of zero makes close send a reset instead of an orderly
      // end.
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    for (const int cfd : consoles)
      EXPECT_TRUE(SilentConsole::closedFromTheOtherEnd(cfd))
          << "the console request is cancelled, not left to its 30 s limit";
    // Covers both the last message of the batch and, in the third case, the tool call sent behind
    // it.
    EXPECT_TRUE(silent.quiet()) << "nothing of the batch or behind it is sent";
  }
}

// What a client sends while its call waits on the console is read by the
// watch on the client, its first byte alone: the next request is served
// after the answer, whole and in order.
TEST_F(Http, RequestSentWhileACallWaitsIsServedAfterIt) {
  SilentConsole held;
  port = freePort();
  srv = std::make_unique<Child>(std::vector<std::string>{},
                                Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"TARVOK_URL", held.url()}});
  ASSERT_TRUE(srv->readErrLine());
  ASSERT_TRUE(waitForPort(port));

  HttpConn c(port);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  ASSERT_TRUE(c.send(requestBytes("POST", "/mcp", kToken, call)));
  // Once the console has the request, the call is known to be waiting, and what the client sends
  // next falls into that time.
  const int cfd = held.acceptRequest();
  ASSERT_GE(cfd, 0);
  const std::string next = requestBytes("GET", "/zdrowie", {}, "");
  // The first byte goes out by itself, a "G", and the rest after it. If the watch dropped that
  // byte, the next request would begin with "ET /zdrowie" and fail.
  ASSERT_TRUE(c.send(next.substr(0, 1)));
  ASSERT_TRUE(c.send(next.substr(1)));
  // Written by hand because the silent console has no answers of its own. The length of 2 covers
  // the "[]" and lets the service see the end without a close.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  ASSERT_EQ(::send(cfd, answer.data(), answer.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(answer.size()));
  auto first = c.read();
  auto second = c.read();
  ::close(cfd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  // Only the id is checked. The empty array is a stub, and what the tool makes of it is not the
  // matter here.
  EXPECT_NE(first->body.find("\"id\":1"), std::string::npos) << first->body;
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "{\"ok\":true,\"version\":\"0.15.7\"}\n");
}

// Answers that clients leave unread count against the process's limit: past
// it a large answer gives way to a 503, while small ones still go out.
TEST_F(Http, UnreadAnswersAreBoundedInTheProcess) {
  port = freePort();
  srv = std::make_unique<Child>(std::vector<std::string>{},
                                Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"TARVOK_URL", console.url()},
                                    {"TARVOK_ANSWER_BUFFER_MB", "1"}});
  ASSERT_TRUE(srv->readErrLine());
  ASSERT_TRUE(waitForPort(port));

  // A hundred tool lists from one small request: the answer is large, yet no call to the console
  // is needed for it.
  std::string batch = "[";
  for (int i = 0; i < 100; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/list"})";
  batch += "]";
  // A client that never reads, with a small receive buffer so that most of
  // its answer stays with the server.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, since the window offered when the connection opens depends on the size of
  // the receive buffer.
  const int small = 4096;
  ::setsockopt(idle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string bytes = requestBytes("POST", "/mcp", kToken, batch);
  ASSERT_EQ(::send(idle, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  pollfd p{idle, POLLIN, 0};
  // Readable means that the first part of the answer has arrived, so the rest already counts as
  // unread. Nothing is read from this socket, which keeps it that way.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "its answer is being written";

  auto big = post(batch);
  ASSERT_TRUE(big);
  // The same batch that was answered for the first client is now refused, so the cause is the
  // limit on the process and not the size of one answer.
  ASSERT_EQ(big->status, 503);
  EXPECT_EQ(big->header("retry-after"), "1");
  EXPECT_EQ(big->body, wire(-32004, "the server is busy; try again in a moment"));
  // Shows that the limit turns away answers by size: a ping still fits.
  auto ping = post(kPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, kPong);
  // The refused batch was refused before any of it was done: the call log
  // has the hundred lines of the unread answer, then the ping's.
  EXPECT_EQ(logLine().rfind("tarvok-mcp: descriptor limit ", 0), 0u);
  // Exactly a hundred lines, then the ping. If the refused batch had been worked on before the
  // 503, its lines would stand between them.
  for (int i = 0; i < 100; ++i) ASSERT_NE(logLine().find("metoda=tools/list"), std::string::npos) << i;
  const std::string next = logLine();
  EXPECT_NE(next.find("metoda=ping"), std::string::npos) << next;
  ::close(idle);
}

// Connections that send their request slower than anyone could mean to
// cannot lock new clients out either: when descriptors run short, the
// slowest of them are closed, as idle ones are.
TEST_F(Http, SlowSendersGiveWayToNewClients) {
  port = freePort();
  srv = std::make_unique<Child>(std::vector<std::string>{},
                                Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"TARVOK_URL", console.url()}},
                                Child::FileLimit{128, 128});
  ASSERT_TRUE(srv->readErrLine());
  // The second line is the one about descriptors. Only the first says that the binary has started,
  // so this read just takes the other out of the way.
  ASSERT_TRUE(srv->readErrLine());
  ASSERT_TRUE(waitForPort(port));

  // More than the descriptors can hold: a header cut short, or a header and
  // the first byte of a body that never comes.
  std::vector<std::unique_ptr<HttpConn>> slow;
  // 140 connections exceed the 128 descriptors the process may have, so the service cannot hold
  // them all and must close some. Odd ones stop inside the header, even ones after the first byte
  // of the body.
  for (int i = 0; i < 140; ++i) {
    auto c = std::make_unique<HttpConn>(port);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->send(i % 2 ? "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bea"
                              : "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                                "Content-Length: 100000\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  // Twenty in a row, because a single success could come from one descriptor that happened to be
  // free.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    HttpConn c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(requestBytes("POST", "/mcp", kToken, kPing)));
    // Well within the 10 s the slowest header may take, and the 30 s of a body.
    auto r = c.read(seconds(5));
    ASSERT_TRUE(r) << "a new client is served";
    EXPECT_EQ(r->body, kPong);
  }
}

// Idle keep-alive connections cannot lock new clients out: when descriptors
// run short the oldest idle ones are closed. The start-up line tells what
// the descriptors allow, after the soft limit was raised to the hard one.
TEST_F(Http, IdleConnectionsGiveWayToNewClients) {
  port = freePort();
  // The soft limit is 100 and the hard one 128. The line below names 128, so the service raised
  // its own limit before it worked out the number of requests: (128 - 32) / 2 = 48.
  srv = std::make_unique<Child>(std::vector<std::string>{},
                                Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                    {"TARVOK_URL", console.url()}},
                                Child::FileLimit{100, 128});
  ASSERT_TRUE(srv->readErrLine());
  // 128 less 32 kept for the process: 48 requests in flight, two descriptors each.
  EXPECT_EQ(srv->readErrLine().value_or(""), "tarvok-mcp: descriptor limit 128 allows 48 requests in flight");
  ASSERT_TRUE(waitForPort(port));

  std::vector<std::unique_ptr<HttpConn>> idle;
  // 160 clients stay connected one after another, more than the 128 descriptors. Each must be
  // served at once, which from some point on is possible only if older ones are closed.
  for (int i = 0; i < 160; ++i) {
    SCOPED_TRACE(i);
    auto c = std::make_unique<HttpConn>(port);
    ASSERT_TRUE(c->ok());
    auto r = c->exchange("POST", "/mcp", kToken, kPing);
    ASSERT_TRUE(r) << "a new client is served";
    EXPECT_EQ(r->status, 200);
    idle.push_back(std::move(c));
  }
  // The order matters as well as the number: the first connection has been idle longest and must
  // be among those closed.
  EXPECT_TRUE(idle.front()->closedByPeer()) << "the oldest idle connection made room";
}

// HTTP/1.0 with Transfer-Encoding is served and the connection closed, so a
// request behind it is never read (RFC 9112 section 6.1); two Host headers
// are refused (section 3.2).
TEST_F(Http, AmbiguousFramingAndHosts) {
  start();
  HttpConn old(port);
  ASSERT_TRUE(old.ok());
  char size[16];
  // The chunk size is hexadecimal: the 40 bytes of the ping give "28".
  std::snprintf(size, sizeof size, "%zx", kPing.size());
  // One write holds a complete chunked request and a second request behind it. The client even
  // asks for keep-alive, which the service must not follow here.
  ASSERT_TRUE(old.send("POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                       "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" +
                       std::string(size) + "\r\n" + kPing + "\r\n0\r\n\r\n" +
                       requestBytes("POST", "/mcp", kToken, kPing)));
  auto first = old.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, kPong);
  EXPECT_TRUE(old.closedByPeer()) << "the request behind it is not served";

  // The two values are equal and both allowed, so the 400 is for the repetition and not for the
  // name.
  auto twoHosts = fetch(port, "POST", "/mcp",
                        {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}, {"Authorization", "Bearer t"}},
                        kPing);
  ASSERT_TRUE(twoHosts);
  EXPECT_EQ(twoHosts->status, 400);
}

// For the demo account each console-bound message of a batch counts, so a
// batch is no way around the per-minute limit.
TEST_F(Http, DemoBatchesCountEveryConsoleCall) {
  start();
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})";
  // Returns a batch of n tool calls behind one ping, n + 1 messages in all.
  const auto batchOf = [&](int n) {
    std::string b = "[" + kPing;  // a ping reaches no console: it does not count
    for (int i = 0; i < n; ++i) b += "," + call;
    return b + "]";
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int64_t minute = minuteNow();
    // Two addresses, because the refused batch may itself use up part of a count. The steps on the
    // second address start from zero either way.
    const Headers a = {{"X-Forwarded-For", "203.0.113." + std::to_string(30 + attempt)}};
    const Headers b = {{"X-Forwarded-For", "203.0.113." + std::to_string(40 + attempt)}};
    auto over = post(batchOf(31), a);      // 31 console calls: refused whole
    auto within = post(batchOf(29), b);    // 29
    // The batch of 29 has to cost exactly 29. If its ping counted too, this single call would be
    // the 31st and be refused.
    auto last = post(call, b);             // the 30th
    // A ping outside a batch does count as a request, so it meets the limit that the 29 and the 1
    // have filled.
    auto beyond = post(kPing, b);          // the 31st request of the minute
    if (minuteNow() != minute) continue;  // the window rolled over mid-way: try again
    ASSERT_TRUE(over && within && last && beyond);
    ASSERT_EQ(over->status, 429);
    EXPECT_FALSE(over->header("retry-after").empty());
    EXPECT_EQ(over->body, wire(-32002,
                               "too many requests to the demo account from this address; use "
                               "your own console token"));
    EXPECT_EQ(within->status, 200);
    EXPECT_EQ(last->status, 200);
    EXPECT_EQ(beyond->status, 429);
    return;
  }
  FAIL() << "the minute rolled over twice";
}

}  // namespace
}  // namespace tarvok::testing

namespace tarvok::testing {
namespace {

// A stop: a tool call held at the console when SIGTERM comes.
class Stop : public Http {
 protected:
  // Replaces the set-up of the base, which would give the same path an immediate answer.
  void SetUp() override {
    // Held until released (25 s at most, below the console limit of 30 s).
    console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(25)});
  }

  // Sends the call that the console holds; its answer comes into answer.
  void holdCall() {
    // Needs a running service, so start() comes first. The thread writes answer without a lock;
    // the test may read it only after joining the thread.
    call = std::thread([this] {
      answer = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites"}})");
    });
    // Returning only when the console has the call makes sure that a signal sent next finds it in
    // flight.
    ASSERT_TRUE(console.waitForRequests(1));
    ASSERT_EQ(console.requests().size(), 1u);
  }

  void TearDown() override {
    // The release comes first, otherwise the join could wait for the whole delay of the console.
    // The base then reads what is left on standard error.
    console.release();
    if (call.joinable()) call.join();
    Http::TearDown();
  }

  std::thread call;
  std::optional<HttpResponse> answer;
};

TEST_F(Stop, SigtermDrainsTheCallInFlightThenExitsZero) {
  // An idle keep-alive connection, open when the signal comes.
  start();
  HttpConn idle(port);
  ASSERT_TRUE(idle.exchange("POST", "/mcp", kToken, kPing));
  // Takes the ping's line out of the log, so that the lines read after the stop are those of the
  // held call and of the stop.
  EXPECT_NE(logLine().find("metoda=ping"), std::string::npos);
  holdCall();
  // A failed ASSERT inside holdCall leaves only that function, so the test has to ask whether it
  // should go on.
  if (HasFatalFailure()) return;

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  // Checked while the call is still held: closing the listener must not wait for the requests in
  // flight.
  EXPECT_TRUE(waitForRefusal(port)) << "the listener closes at once";
  EXPECT_TRUE(idle.closedByPeer()) << "an idle connection closes at once";
  console.release();
  call.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The answer in flight is delivered whole and tells the client not to send another request on
  // this connection.
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_NE(answer->body.find("\"result\""), std::string::npos) << answer->body;
  EXPECT_EQ(srv->wait(seconds(30)), 0);
  EXPECT_NE(logLine().find("narzedzie=tarvok_sites"), std::string::npos);
  const std::string stopped = logLine();
  // The number drained counts requests that were in flight at the signal. The idle connection
  // closed above is not among them.
  EXPECT_EQ(stopped.rfind("tarvok-mcp: stopped; requests drained: 1, of them timed out: 0; drain took ", 0), 0u)
      << stopped;
  EXPECT_EQ(stopped.substr(stopped.size() - 2), " s");
}

// A stop owes nothing to a client that has not finished sending its
// request: it is closed at once, and the stop does not wait the drain time
// for it.
TEST_F(Stop, ConnectionsStillSendingARequestCloseAtOnce) {
  // Ten minutes of drain time against the 30 s that the test waits for the exit: if the stop
  // waited for either connection, the wait below would run out.
  start("demo-token", {{"TARVOK_DRAIN_SECONDS", "600"}});
  HttpConn header(port), body(port);
  ASSERT_TRUE(header.ok() && body.ok());
  ASSERT_TRUE(header.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor"));
  // The service answers 100 when it turns to the body, so that answer proves the connection is
  // past its header when the signal comes. The other connection stops inside the header.
  ASSERT_TRUE(body.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                        "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  auto go = body.read(seconds(10), /*keepInterim=*/true);
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100) << "the body is being read";
  ASSERT_TRUE(body.send("{\"jsonrpc\""));

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_TRUE(header.closedByPeer());
  EXPECT_TRUE(body.closedByPeer());
  EXPECT_EQ(srv->wait(seconds(30)), 0);
  EXPECT_EQ(logLine().rfind("tarvok-mcp: stopped; requests drained: 0, of them timed out: 0", 0), 0u);
}

// The drain time runs out with a tool call at the console: it gets the
// time-out error, and its call-log line says so, as the ping before it has
// its own.
TEST_F(Stop, CallsCutShortByTheDrainAreLogged) {
  // One second of drain time against a console that holds its answer for up to 25 s, so it is the
  // drain that ends the call.
  start("demo-token", {{"TARVOK_DRAIN_SECONDS", "1"}});
  call = std::thread([this] {
    answer = post("[" + kPing +
                  R"(,{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarvok_sites"}}])");
  });
  ASSERT_TRUE(console.waitForRequests(1));
  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  call.join();
  ASSERT_TRUE(answer);
  // The status is 200 because the batch does have an answer: the ping's result is kept, and only
  // the message that ran out of time gets an error in its place.
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            "[" + kPong.substr(0, kPong.size() - 1) +
                R"(,{"jsonrpc":"2.0","id":2,"error":{"code":-32005,"message":"the request ran out of time before this message was answered"}}])"
                "\n");
  EXPECT_EQ(srv->wait(seconds(30)), 0);
  // The two are initialised from left to right, so ping holds the earlier line and cut the later
  // one.
  const std::string ping = logLine(), cut = logLine();
  EXPECT_NE(ping.find("metoda=ping"), std::string::npos) << ping;
  EXPECT_NE(cut.find("metoda=tools/call narzedzie=tarvok_sites "), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with(" blad=-32005")) << cut;
  // A request that timed out is counted in both numbers, as drained and as timed out.
  EXPECT_EQ(logLine().rfind("tarvok-mcp: stopped; requests drained: 1, of them timed out: 1", 0), 0u);
}

TEST_F(Stop, SecondSignalEndsAtOnce) {
  start();
  holdCall();
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(srv->pid(), SIGINT), 0);
  // Waiting for the listener to close makes sure that the first signal has been handled before the
  // second is sent. The two differ, so either signal can begin a stop and the other end it.
  ASSERT_TRUE(waitForRefusal(port));
  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  // The usual shell form for an end by signal, 128 plus its number: 143 for SIGTERM, the second
  // signal, and not 130 for the SIGINT that began the stop.
  EXPECT_EQ(srv->wait(seconds(30)), 128 + SIGTERM);
  EXPECT_EQ(logLine(), "tarvok-mcp: second signal: ending at once; requests in flight: 1");
  // The console was not released. The join returns because the end of the process breaks the
  // connection on which the client waits.
  call.join();
  EXPECT_FALSE(answer) << "the call in flight is cut";
}

}  // namespace
}  // namespace tarvok::testing
