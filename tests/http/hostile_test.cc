// SPDX-License-Identifier: Apache-2.0
// Hostile input end to end: the real binary over its standard streams and
// over HTTP, fed malformed, huge, deeply nested and truncated input, and
// talking to a console that answers garbage, breaks connections or never
// answers at all. Every case must get a clear answer (or be skipped where
// the protocol says so), nothing may crash or hang the server, and after
// each one the server must still answer a normal request.
//
// Covered elsewhere and not repeated here: the exact 8 MiB line boundary
// (main_test), the 1 MiB body limit and chunked bodies past it (http_test),
// headers that stop arriving for 10 s (http_load_test), redirect loops and
// 9 MiB answers of the console (client_test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "process.h"
#include "raw_http.h"

namespace tarvok::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kNoSites =
    "No sites report to this account yet. Install the collector on a server and connect it with "
    "a server key.";
const std::string kHealth = "{\"ok\":true,\"version\":\"0.15.7\"}\n";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Large texts compared without printing megabytes: the first difference.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << got.size() << " and " << want.size() << ", first difference at " << at
         << "\n got: " << ::testing::PrintToString(got.substr(from, 120))
         << "\nwant: " << ::testing::PrintToString(want.substr(from, 120));
}

// a, a NUL byte, b.
std::string nul(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('\0');
  out.append(b);
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Standard output carries protocol messages only: whole lines, each one
// JSON-RPC object (ids past the range of a double excepted from parsing).
::testing::AssertionResult protocolOnly(const std::string& out) {
  if (!out.empty() && out.back() != '\n')
    return ::testing::AssertionFailure() << "unfinished last line";
  for (const std::string& l : lines(out)) {
    if (l.rfind("{\"jsonrpc\":\"2.0\",\"id\":", 0) != 0 || l.back() != '}')
      return ::testing::AssertionFailure() << "not a protocol line: " << l.substr(0, 120);
    // Numbers past the range of a double are JSON, but this reader refuses them.
    std::string readable = l;
    for (const char* big : {"1e400", "1E+400", "1e999"})
      for (size_t at; (at = readable.find(big)) != std::string::npos;)
        readable.replace(at, std::string_view(big).size(), "1");
    if (!json::accept(readable))
      return ::testing::AssertionFailure() << "not JSON: " << l.substr(0, 120);
  }
  return ::testing::AssertionSuccess();
}

// The wire form of a tool result whose text needs no escaping.
std::string toolResult(std::string_view id, std::string_view text, bool isError) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"result\":{\"content\":[{\"text\":\"" + std::string(text) + "\",\"type\":\"text\"}]" +
         (isError ? ",\"isError\":true" : "") + "}}\n";
}

std::string rpcError(std::string_view id, int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" +
         std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}}\n";
}

std::string methodNotFound(std::string_view id, std::string_view method) {
  return rpcError(id, -32601,
                  "method not found: " + std::string(method) +
                      "; supported: initialize, tools/list, tools/call, prompts/list, prompts/get, ping");
}

std::string call(std::string_view id, std::string_view tool, std::string_view arguments) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + std::string(tool) +
         "\",\"arguments\":" + std::string(arguments) + "}}";
}

const std::string kPingLine = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
const std::string kPong = "{\"jsonrpc\":\"2.0\",\"id\":\"after\",\"result\":{}}\n";

// A console below HTTP: it reads each request's headers, writes back exactly
// the bytes it was given and closes the connection.
class RawConsole {
 public:
  RawConsole() {
    fd_ = listenLoopback(64, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawConsole() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(bytes);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      const auto deadline = Clock::now() + seconds(5);
      while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string script;
      {
        std::lock_guard<std::mutex> l(mu_);
        script = script_;
      }
      for (size_t sent = 0; sent < script.size();) {
        const ssize_t n = ::send(c, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string script_;
  std::thread thread_;
};

// ---- standard input and output ---------------------------------------------------

class Stdio : public ::testing::Test {
 protected:
  void SetUp() override {
    console.on("/console/v1/sites", Reply{200, R"({"sites":[]})"});
  }
  Env env() const { return {{"TARVOK_TOKEN", "tok"}, {"TARVOK_URL", console.url()}}; }

  FakeService console;
};

TEST_F(Stdio, HostileLinesAreAnsweredOrSkipped) {
  const size_t million = 1000000;
  const std::string sevenMiB(7 * 1024 * 1024, 'x');
  const std::string deepArguments = repeat("{\"a\":", million) + "1" + std::string(million, '}');
  const std::string deepId = std::string(million, '[') + std::string(million, ']');
  struct Case {
    const char* what;
    std::string line;
    std::string want;      // everything written before the pong; "" when skipped
    std::string consoleAt;  // the one request the console must see; "" for none
  };
  const std::vector<Case> cases = {
      // Invalid UTF-8 inside strings reads as U+FFFD; outside them it is no JSON.
      {"invalid UTF-8 in the method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\xffng\"}",
       methodNotFound("1", "pi" + kFFFD + "ng"), ""},
      {"encoded surrogate in the id", "{\"id\":\"\xed\xa0\x80\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"" + kFFFD + kFFFD + kFFFD + "\",\"result\":{}}\n", ""},
      {"invalid UTF-8 in an argument", call("2", "tarvok_trace", "{\"trace_id\":\"t\xc3\x28\"}"),
       toolResult("2", "not found (404): check the site id, /console/v1/traces/t%EF%BF%BD%28", true),
       "/console/v1/traces/t%EF%BF%BD%28"},
      {"invalid UTF-8 between members", "{\"id\":3,\xff\"method\":\"ping\"}", "", ""},
      {"invalid UTF-8 before the message", "\xc0{\"id\":3,\"method\":\"ping\"}", "", ""},
      // Unpaired surrogate escapes are valid JSON text; they read as U+FFFD.
      {"unpaired surrogate escape in the id", R"({"id":"\ud800","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"" + kFFFD + "\",\"result\":{}}\n", ""},
      {"unpaired low surrogate in an argument", call("4", "tarvok_trace", R"({"trace_id":"a\udc00"})"),
       toolResult("4", "not found (404): check the site id, /console/v1/traces/a%EF%BF%BD", true),
       "/console/v1/traces/a%EF%BF%BD"},
      {"escaped backslash before u", R"({"id":"\\ud800","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\\\\ud800\",\"result\":{}}\n", ""},
      // Nesting.
      {"a million [", std::string(million, '['), "", ""},
      {"a million { without keys", std::string(million, '{'), "", ""},
      {"arguments nested a million deep", call("5", "tarvok_sites", deepArguments),
       toolResult("5", kNoSites, false), "/console/v1/sites"},
      {"params nested a million deep",
       "{\"id\":6,\"method\":\"ping\",\"params\":" + deepId + "}",
       "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n", ""},
      {"id nested a million deep", "{\"id\":" + deepId + ",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":" + deepId + ",\"result\":{}}\n", ""},
      // Numbers past the range of a double are still JSON; the id keeps its text.
      // (123456789012345678901234567890 as an id: main_test.)
      {"id 1e400", R"({"id":1e400,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":1e400,\"result\":{}}\n", ""},
      {"id -1E+400 in an array", R"({"id":[-1E+400,{"n":1e999}],"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":[-1E+400,{\"n\":1e999}],\"result\":{}}\n", ""},
      {"id 1.e400 is no number", R"({"id":1.e400,"method":"ping"})", "", ""},
      {"id -0 comes back as written", R"({"id":-0,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":-0,\"result\":{}}\n", ""},
      // Size.
      {"a 7 MiB argument the tool ignores", call("7", "tarvok_sites", "{\"note\":\"" + sevenMiB + "\"}"),
       toolResult("7", kNoSites, false), "/console/v1/sites"},
      // NUL bytes: raw ones are no JSON anywhere; escaped ones are text.
      {"NUL inside a string", nul(R"({"id":8,"method":"pi)", R"(ng"})"), "", ""},
      {"NUL after the message", nul(R"({"id":8,"method":"ping"})", ""), "", ""},
      {"NUL between messages", nul(R"({"id":8,"method":"ping"})", R"({"id":9,"method":"ping"})"), "", ""},
      {"only NUL bytes", std::string(100, '\0'), "", ""},
      {"escaped NUL in the method", R"({"id":8,"method":"ping\u0000"})",
       methodNotFound("8", "ping\\u0000"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.clear();
    const Exit e = runBinary({}, env(), c.line + "\n" + kPingLine + "\n");
    EXPECT_EQ(e.status, 0) << "the server must neither crash nor stop early";
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(same(e.out, c.want + kPong));
    EXPECT_TRUE(protocolOnly(e.out));
    const auto got = console.requests();
    if (c.consoleAt.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].target, c.consoleAt);
    }
  }
}

TEST_F(Stdio, HugeNumbersAsArguments) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kSaturated = -1;   // the window reaches back past 64-bit time
  constexpr int64_t kInvalid = -2;     // the arguments cannot be read at all
  console.on("/console/v1/sites/s/queries/slow", Reply{200, R"({"queries":[]})"});
  struct Case {
    const char* window;  // window_minutes as written in the message
    int64_t minutes;     // the window the console must be asked for
  } cases[] = {
      {"1e300", kSaturated},
      {"123456789012345678901234567890", kSaturated},
      {"9223372036854775807", kSaturated},
      {"-1e300", 1440},
      {"-0", 1440},
      {"0.5", 1440},
      {"1e-400", 1440},
      {"\"1e400\"", 1},  // a string: its leading integer
      {"1e400", kInvalid},
      {"-1e400", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    console.clear();
    const std::string args = std::string("{\"site_id\":\"s\",\"window_minutes\":") + c.window + "}";
    const Exit e =
        runBinary({}, env(), call("1", "tarvok_slow_queries", args) + "\n" + kPingLine + "\n");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(protocolOnly(e.out));
    const auto out = lines(e.out);
    ASSERT_EQ(out.size(), 2u) << e.out;
    EXPECT_EQ(out[1] + "\n", kPong);
    const auto got = console.requests();
    if (c.minutes == kInvalid) {
      EXPECT_EQ(out[0] + "\n", rpcError("1", -32602, "invalid params"));
      EXPECT_TRUE(got.empty());
      continue;
    }
    const json r = json::parse(out[0]);
    EXPECT_FALSE(r["result"].contains("isError")) << out[0];
    ASSERT_EQ(got.size(), 1u);
    int64_t from = 0, to = 0;
    ASSERT_EQ(std::sscanf(got[0].query.c_str(), "from=%ld&to=%ld", &from, &to), 2) << got[0].query;
    if (c.minutes == kSaturated) {
      EXPECT_EQ(from, kMin);
    } else {
      EXPECT_EQ(to - from, c.minutes * 60);
    }
  }
}

// One session, one tool call per answer; the session must go on after each.
class ConsoleSession {
 public:
  explicit ConsoleSession(const std::string& url)
      : child_({}, {{"TARVOK_TOKEN", "tok"}, {"TARVOK_URL", url}}) {}

  // The tool result of one tarvok_sites call.
  std::optional<json> sites(int id) {
    child_.write(call(std::to_string(id), "tarvok_sites", "{}") + "\n");
    const auto line = child_.readLine(seconds(40));
    if (!line) return std::nullopt;
    out_ += *line + "\n";
    const json r = json::parse(*line, nullptr, false);
    if (!r.is_object() || r.value("id", -1) != id || !r.contains("result")) return std::nullopt;
    return r["result"];
  }

  // A ping is answered, input ends, and the process ends cleanly having
  // written nothing but protocol lines and no diagnostics.
  void finish() {
    child_.write(kPingLine + "\n");
    const auto pong = child_.readLine();
    EXPECT_EQ(pong.value_or("<none>") + "\n", kPong);
    out_ += pong.value_or("") + "\n";
    child_.closeInput();
    EXPECT_FALSE(child_.readLine(seconds(5)));
    EXPECT_EQ(child_.wait(), 0);
    EXPECT_EQ(child_.drainErr(milliseconds(50)), "");
    EXPECT_TRUE(protocolOnly(out_));
  }

  Child& child() { return child_; }

 private:
  Child child_;
  std::string out_;
};

std::string text(const json& result) { return result["content"][0]["text"].get<std::string>(); }
bool isError(const json& result) { return result.value("isError", false); }

TEST(ConsoleGarbage, AnswersThatAreNoReportAreShownAsTheyCame) {
  FakeService console;
  ConsoleSession s(console.url());
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObjects = repeat("{\"a\":", 100000) + "1" + std::string(100000, '}');
  // Within the parser's depth limit the answer is indented, and the
  // indentation alone takes it past the 60,000-byte cap.
  const std::string nested1000 = std::string(1000, '[') + std::string(1000, ']');
  const std::string notice =
      "UWAGA: odpowiedź za duża i została urwana. Zawęź window_minutes albo limit.\n\n";
  enum Match { whole, startsWith, holds };
  struct Case {
    const char* what;
    Reply reply;
    std::string want;  // the text the agent sees, or part of it
    Match match = whole;
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"binary bytes", Reply{200, std::string("\x00\x01\x7f\x80\xff bin\xc3", 10)},
       std::string("\x00\x01\x7f", 3) + kFFFD + kFFFD + " bin" + kFFFD},
      {"truncated JSON", Reply{200, R"({"sites":[{"site":{"id":"a")"}, R"({"sites":[{"site":{"id":"a")"},
      {"HTML", Reply{200, "<html><body><h1>502 Bad Gateway</h1></body></html>", {}, {{"Content-Type", "text/html"}}},
       "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {"a number where an object belongs", Reply{200, "42"}, "42"},
      {"a number past the range of a double", Reply{200, "1e400"}, "1e400"},
      {"an array where an object belongs", Reply{200, R"([{"id":"a"}])"}, "[\n  {\n    \"id\": \"a\"\n  }\n]"},
      {"a member of the wrong kind", Reply{200, R"({"sites":"many"})"}, "{\n  \"sites\": \"many\"\n}"},
      {"empty body", Reply{200, ""}, ""},
      {"arrays nested 100,000 deep", Reply{200, deepArrays}, deepArrays},
      {"objects nested 100,000 deep", Reply{200, deepObjects}, deepObjects},
      {"arrays nested 1,000 deep", Reply{200, nested1000}, notice + "[\n  [\n    [", startsWith},
      {"an error status with binary bytes", Reply{500, nul("", "oops\xff")},
       nul("console returned 500: ", "oops") + kFFFD, whole, true},
      {"invalid UTF-8 inside a report",
       Reply{200, "{\"sites\":[{\"site\":{\"id\":\"s\xff\",\"host\":\"h\"}}]}"}, "\ns" + kFFFD + " ", holds},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.on("/console/v1/sites", c.reply);
    const auto r = s.sites(++id);
    ASSERT_TRUE(r) << "no tool result";
    EXPECT_EQ(isError(*r), c.error);
    const std::string got = text(*r);
    switch (c.match) {
      case whole:
        EXPECT_TRUE(same(got, c.want));
        break;
      case startsWith:
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.size(), 60095u) << "capped";
        break;
      case holds:
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
        break;
    }
  }
  s.finish();
}

TEST(ConsoleGarbage, BrokenConnectionsEndTheCallNotTheServer) {
  RawConsole console;
  ConsoleSession s(console.url());
  const std::string unreachable = "cannot reach " + console.url() + ": ";
  struct Case {
    const char* what;
    std::string bytes;  // what the console writes before it closes
    bool reached;       // the answer's headers arrived, so the failure is the read's own
  };
  const std::vector<Case> cases = {
      {"closes in the middle of the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"sites\":[", true},
      {"closes in the middle of a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"sites\":[", true},
      {"closes in the middle of the headers", "HTTP/1.1 200 OK\r\nContent-Ty", false},
      {"closes without a word", "", false},
      {"answers something that is not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.answer(c.bytes);
    const auto r = s.sites(++id);
    ASSERT_TRUE(r) << "no tool result";
    EXPECT_TRUE(isError(*r));
    const std::string got = text(*r);
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    if (c.reached) {
      EXPECT_NE(got.rfind("cannot reach ", 0), 0u) << got;
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got.rfind(unreachable, 0), 0u) << got;
      EXPECT_GT(got.size(), unreachable.size()) << got;
    }
  }
  // A body that ends with the connection, without a length, is complete.
  console.answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"sites\":[{");
  const auto closeDelimited = s.sites(++id);
  ASSERT_TRUE(closeDelimited);
  EXPECT_FALSE(isError(*closeDelimited));
  EXPECT_EQ(text(*closeDelimited), "{\"sites\":[{");
  s.finish();
}

// Takes about 30 s: the console's time limit runs out.
TEST(ConsoleGarbage, ConsoleThatNeverAnswersCostsAtMostTheTimeLimit) {
  // Connections queue on the listening socket and are never accepted, so
  // the request goes out and no answer ever comes back.
  int consolePort = 0;
  const int fd = listenLoopback(16, &consolePort);
  ASSERT_GE(fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(consolePort);

  ConsoleSession s(url);
  const auto start = Clock::now();
  const auto r = s.sites(1);
  const auto waited = Clock::now() - start;
  ::close(fd);
  ASSERT_TRUE(r) << "no tool result within 40 s";
  EXPECT_LT(waited, seconds(40));
  EXPECT_TRUE(isError(*r));
  const std::string got = text(*r);
  EXPECT_EQ(got.rfind("cannot reach " + url + ": ", 0), 0u) << got;
  EXPECT_NE(got.find("timed out"), std::string::npos) << got;
  s.finish();
}

// ---- HTTP ----------------------------------------------------------------------

const Headers kToken = {{"Authorization", "Bearer tok"}};
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPingAnswer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";

std::string refusal(int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + std::string(message) + "\"}}\n";
}

class HttpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    console.on("/console/v1/sites", Reply{200, R"({"sites":[]})"});
    port = freePort();
    srv = std::make_unique<Child>(std::vector<std::string>{},
                                  Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                      {"TARVOK_URL", console.url()}});
    ASSERT_TRUE(srv->readErrLine());  // the start line
    ASSERT_TRUE(srv->readErrLine());  // what the descriptors allow, once listening
    // The call log must never fill the pipe and stall the service.
    drain = std::thread([this] {
      while (!stopDrain) {
        std::string s = srv->drainErr(milliseconds(50));
        if (s.empty()) {
          std::this_thread::sleep_for(milliseconds(10));
          continue;
        }
        {
          std::lock_guard<std::mutex> l(errMu);
          err += s;
        }
        errGrew.notify_all();
      }
    });
    // The descriptor line comes once the socket listens: connecting works
    // from here on.
    ASSERT_TRUE(alive());
  }

  void TearDown() override {
    stopDrain = true;
    if (drain.joinable()) drain.join();
    // Standard error holds call-log lines and nothing else.
    for (const std::string& l : lines(stderrText()))
      EXPECT_EQ(l.rfind("mcp metoda=", 0), 0u) << l.substr(0, 200);
  }

  std::string stderrText() {
    std::lock_guard<std::mutex> l(errMu);
    return err;
  }

  // How many times text occurs in standard error, once it occurs at least
  // least times or 60 s have passed. Writing many call-log lines takes a
  // while in a sanitizer build on a busy machine.
  size_t occurrences(std::string_view text, size_t least) {
    const auto count = [&] {
      size_t n = 0;
      for (size_t at = 0; (at = err.find(text, at)) != std::string::npos; ++at) ++n;
      return n;
    };
    std::unique_lock<std::mutex> l(errMu);
    errGrew.wait_for(l, seconds(60), [&] { return count() >= least; });
    return count();
  }

  // The service still runs and answers the health route.
  ::testing::AssertionResult alive() {
    if (srv->wait(milliseconds(0)) != -1)
      return ::testing::AssertionFailure() << "the service ended";
    auto r = fetch(port, "GET", "/zdrowie");
    if (!r) return ::testing::AssertionFailure() << "no answer from /zdrowie";
    if (r->status != 200 || r->body != kHealth)
      return ::testing::AssertionFailure() << r->status << " " << r->body;
    return ::testing::AssertionSuccess();
  }

  FakeService console;
  std::unique_ptr<Child> srv;
  int port = 0;
  std::thread drain;
  std::atomic<bool> stopDrain{false};
  std::mutex errMu;
  std::condition_variable errGrew;  // err has grown
  std::string err;
};

TEST_F(HttpHostile, HostileBodiesGetAClearAnswer) {
  // All within the 1 MiB body limit.
  const std::string parseError = refusal(-32700, "parse error");
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a million [", std::string(1000000, '['), 400, parseError},
      {"a million {", std::string(1000000, '{'), 400, parseError},
      {"params nested 500,000 deep", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + deep + "}",
       200, kPingAnswer},
      {"id nested 500,000 deep in a batch", "[{\"id\":" + deep + ",\"method\":\"ping\"}]", 200,
       "[{\"jsonrpc\":\"2.0\",\"id\":" + deep + ",\"result\":{}}]\n"},
      {"invalid UTF-8 in the id", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xfe\",\"method\":\"ping\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a" + kFFFD + kFFFD + "\",\"result\":{}}\n"},
      {"invalid UTF-8 in the method", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xc3\"}", 200,
       methodNotFound("2", kFFFD)},
      {"invalid UTF-8 between members", "{\"jsonrpc\":\"2.0\",\"id\":1,\xff\"method\":\"ping\"}", 400, parseError},
      {"unpaired surrogate escape", R"({"jsonrpc":"2.0","id":"\udfff","method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"" + kFFFD + "\",\"result\":{}}\n"},
      {"id 1e400", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1e400,\"result\":{}}\n"},
      {"window_minutes 1e400", call("3", "tarvok_sites", R"({"window_minutes":1e400})"), 200,
       rpcError("3", -32602, "invalid params")},
      {"NUL after the message", nul(kPing, ""), 400, parseError},
      {"NUL bytes only", std::string(64, '\0'), 400, parseError},
      {"binary garbage", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16), 400, parseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(port, "POST", "/mcp", kToken, c.body);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(same(r->body, c.want));
    EXPECT_EQ(r->header("content-type"), "application/json");
    ASSERT_TRUE(alive());
  }
  EXPECT_TRUE(console.requests().empty());
}

// A batch is bounded: the largest one allowed is answered whole, one past it
// is refused before anything is dispatched.
TEST_F(HttpHostile, BatchesAreAnsweredWholeUpToTheirBound) {
  const auto batch = [](int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
      if (i > 0) body += ',';
      body += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}";
    }
    return body + "]";
  };
  constexpr int kBound = 100;
  auto r = fetch(port, "POST", "/mcp", kToken, batch(kBound));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json answers = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), static_cast<size_t>(kBound));
  for (int i = 0; i < kBound; ++i) {
    ASSERT_EQ(answers[i]["id"], i);
    ASSERT_EQ(answers[i]["result"], json::object()) << i;
  }
  const auto pingsLogged = [&](size_t least) { return occurrences("mcp metoda=ping ", least); };
  // One call-log line per message, none lost.
  EXPECT_EQ(pingsLogged(kBound), static_cast<size_t>(kBound));

  for (const int count : {kBound + 1, 10000}) {
    auto big = fetch(port, "POST", "/mcp", kToken, batch(count));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 400) << count;
    EXPECT_EQ(big->body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large: at most 100 messages in one request"}})"
              "\n");
  }
  // A marker call after the refused batches: a line of theirs would have
  // been written in the loop turn that answered them, so before the
  // marker's line.
  auto marker = fetch(port, "POST", "/mcp", kToken, batch(1));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->status, 200);
  EXPECT_EQ(pingsLogged(kBound + 1), static_cast<size_t>(kBound + 1))
      << "nothing of a refused batch is dispatched";
  EXPECT_TRUE(alive());
}

TEST_F(HttpHostile, GarbageInsteadOfARequestIsRefusedAndClosed) {
  const std::string cl = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":99,"method":"ping"})";
  const std::string smuggled = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\nContent-Length: " +
                               std::to_string(ping.size()) + "\r\n\r\n" + ping;
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // of the answer that comes before the connection closes
  };
  const std::vector<Case> cases = {
      {"a TLS client hello", std::string("\x16\x03\x01\x00\xf1\x01\x00\x00\xed\x03\x03", 11) + std::string(40, '\x07'), 400},
      {"NUL bytes", std::string("\0\0\0\0\r\n\r\n", 8), 400},
      {"every byte value", [] {
         std::string s;
         for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
         return s + "\r\n\r\n";
       }(), 400},
      {"a word and a blank line", "HELLO\r\n\r\n", 400},
      {"an unknown HTTP version", "GET /zdrowie HTTP/9.9\r\n\r\n", 400},
      {"a header without a colon", "GET /zdrowie HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n", 400},
      {"a NUL inside a header", nul("GET /zdrowie HTTP/1.1\r\nHost: x", "y\r\n\r\n"), 400},
      {"a request line of 200 kB", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431},
      {"a negative length", cl + "Content-Length: -1\r\n\r\n", 400},
      {"two different lengths", cl + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"a length past 64 bits", cl + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"a chunk size that is no number", cl + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      // Framing that cannot be trusted: the body's end is unknown, so it
      // could be read as a request of its own.
      {"a coding that is not chunked", cl + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"identity as the coding", cl + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"a coding after chunked", cl + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"a coding and a length", cl + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]", 400},
      {"chunked and a length", cl + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 400},
      {"a signed length", cl + "Content-Length: +2\r\n\r\n[]", 400},
      {"a space before the colon", cl + "Content-Length : 2\r\n\r\n[]", 400},
      {"bare line feeds", "POST /mcp HTTP/1.1\nHost: 127.0.0.1\nAuthorization: Bearer tok\nContent-Length: 2\n\n[]", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.read(seconds(10));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.closedByPeer(seconds(10)));
    ASSERT_TRUE(alive());
  }
  // A header folded over two lines is read as one line with a space, as
  // RFC 9112 allows; the request is served and the connection stays.
  HttpConn conn(port);
  ASSERT_TRUE(conn.send(cl + "X-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\n[]"));
  auto r = conn.read(seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  auto again = conn.exchange("GET", "/zdrowie");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// The header limit counts from the first byte of the request, however
// steadily the rest trickles in.
TEST_F(HttpHostile, SlowlorisIsCutOffAtTheHeaderLimit) {
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);

  const std::string headers =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\nX-Slow: " +
      std::string(64, 'z');
  const auto start = Clock::now();
  std::string received;
  bool closed = false;
  size_t sent = 0;
  int rounds = 0, served = 0;
  // The cut comes at ten seconds; the wait for it is generous.
  while (!closed && Clock::now() - start < seconds(30)) {
    ++rounds;
    if (sent < headers.size() && ::send(fd, headers.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    // Meanwhile everybody else is served.
    if (alive()) ++served;
    const auto ping = fetch(port, "POST", "/mcp", kToken, kPing);
    if (ping && ping->body == kPingAnswer) ++served;
    // Wait out the rest of the second, watching for the close.
    const auto next = start + seconds(rounds);
    while (!closed && Clock::now() < next) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
      } else {
        received.append(buf, static_cast<size_t>(n));
      }
    }
  }
  const auto cut = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed) << "still open after 30 s";
  EXPECT_EQ(received, "") << "closed without an answer";
  EXPECT_GE(cut, seconds(5)) << "a trickle is no reason to close at once";
  EXPECT_EQ(served, 2 * rounds);
  EXPECT_TRUE(alive());
}

// A body that stops half way: the read fails as soon as the client closes
// its side, and the answer is the refusal for a body cut short. (A client
// that just stops sending is answered 408 when the 30 s request limit ends;
// http_service_test waits for that with a shorter limit.)
TEST_F(HttpHostile, BodyThatStopsHalfWay) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\nContent-Length: 1000\r\n\r\n";
  const std::string half = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")") +
                           std::string(440, 'p');

  // The client stalls, then shuts its write side. It asks to be told when
  // the body is awaited: the 100 Continue shows the server reading it.
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string expecting =
      head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, expecting.data(), expecting.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(expecting.size()));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no 100 Continue";
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    interim.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  EXPECT_TRUE(alive()) << "served while a body is pending";
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const auto deadline = Clock::now() + seconds(10);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  const std::string refused = refusal(-32600, "request body cut short");
  ASSERT_GE(answer.size(), refused.size());
  EXPECT_EQ(answer.substr(answer.size() - refused.size()), refused);
  EXPECT_TRUE(alive());

  // The client goes away altogether in the middle of the body.
  for (int i = 0; i < 20; ++i) {
    HttpConn gone(port);
    ASSERT_TRUE(gone.send(head + half.substr(0, 25 * i)));
  }
  EXPECT_TRUE(alive());
  auto ping = fetch(port, "POST", "/mcp", kToken, kPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, kPingAnswer);
}

}  // namespace
}  // namespace tarvok::testing
