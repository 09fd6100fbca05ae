// SPDX-License-Identifier: Apache-2.0
// The metrics listener of HTTP mode end to end: the real binary with
// TARVOK_METRICS_ADDR, a fake console behind it, known traffic on the MCP
// port and scrapes of the metrics port.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/status.h"
#include "base/build_info.h"
#include "fake_service.h"
#include "mcp/jsonrpc.h"
#include "http/metrics.h"
#include "process.h"
#include "raw_http.h"

namespace tarvok::testing {
namespace {

using std::chrono::milliseconds;

const Headers kToken = {{"Authorization", "Bearer tok-1"}};

std::string call(const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

bool waitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    if (HttpConn(port).ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A scrape as series → value; a series is written as the exposition writes
// it: the name, then the labels in name order.
std::map<std::string, double> series(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// What promtool says of an exposition: its exit status and output.
std::pair<int, std::string> promtool(const std::string& text) {
  char path[] = "/tmp/tarvok-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path) << text;
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  std::string said;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  const int status = ::pclose(p);
  std::remove(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { console.on("/console/v1/sites", Reply{200, R"({"sites":[]})"}); }

  void TearDown() override {
    if (srv) {
      const std::string rest = srv->drainErr(milliseconds(50));
      EXPECT_EQ(rest.find("Sanitizer"), std::string::npos) << rest;
    }
  }

  void start() {
    port = freePort();
    metricsPort = freePort();
    srv = std::make_unique<Child>(
        std::vector<std::string>{},
        Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"TARVOK_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)},
            {"TARVOK_URL", console.url()},
            {"TARVOK_DEMO_TOKEN", "demo-token"}});
    ASSERT_TRUE(srv->readErrLine());
    ASSERT_TRUE(waitForPort(port));
    ASSERT_TRUE(waitForPort(metricsPort));
  }

  int post(const std::string& body, const Headers& h = kToken) {
    const auto r = fetch(port, "POST", "/mcp", h, body);
    return r ? r->status : 0;
  }

  std::string scrape() {
    const auto r = fetch(metricsPort, "GET", "/metrics");
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r->body;
  }

  FakeService console;
  std::unique_ptr<Child> srv;
  int port = 0, metricsPort = 0;
};

TEST_F(MetricsTest, CountsAKnownMixOfTrafficExactly) {
  start();
  // Tool calls: three that succeed, one the console fails, one with a missing
  // argument (no console request), one of a tool that does not exist.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(call("tarvok_sites")), 200);
  console.on("/console/v1/alerts", Reply{500, "boom"});
  ASSERT_EQ(post(call("tarvok_alerts")), 200);
  ASSERT_EQ(post(call("tarvok_overview")), 200);
  ASSERT_EQ(post(call("no_such_tool")), 200);
  // Arguments that are not an object: a JSON-RPC error of a known tool.
  ASSERT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_trace","arguments":[1]}})"),
            200);
  // A method the dispatcher does not know, in a batch with a ping.
  ASSERT_EQ(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                 R"({"jsonrpc":"2.0","id":2,"method":"x/y"}])"),
            200);
  // A request of revision 2026-07-28: its discovery method is counted by name.
  Headers modern = kToken;
  modern.insert(modern.end(),
                {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}});
  ASSERT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{)"
                 R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
                 modern),
            200);
  // A batch past the bound, and a body that is no JSON.
  std::string big = "[";
  for (int i = 0; i < 101; ++i)
    big += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"ping"})";
  ASSERT_EQ(post(big + "]"), 400);
  ASSERT_EQ(post("{"), 400);
  // Demo pings from one forwarded address until the limit refuses one; the
  // minute may roll over on the way, so the pings let through are counted.
  const Headers demo = {{"X-Forwarded-For", "203.0.113.5"}};
  int demoOk = 0, status = 0;
  for (int i = 0; i < 61 && status != 429; ++i) {
    status = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", demo);
    if (status == 200) ++demoOk;
  }
  ASSERT_EQ(status, 429);
  ASSERT_EQ(fetch(port, "GET", "/zdrowie").value_or(HttpResponse{}).status, 200);

  const std::string text = scrape();
  const auto s = series(text);
  const std::map<std::string, double> want = {
      {R"(tarvok_mcp_http_requests_total{route="mcp",status="200"})", 9.0 + demoOk},
      {R"(tarvok_mcp_http_requests_total{route="mcp",status="400"})", 2},
      {R"(tarvok_mcp_http_requests_total{route="mcp",status="429"})", 1},
      {R"(tarvok_mcp_http_requests_total{route="mcp",status="503"})", 0},
      {R"(tarvok_mcp_http_requests_total{route="health",status="200"})", 1},
      {R"(tarvok_mcp_http_request_duration_seconds_count{route="mcp"})", 12.0 + demoOk},
      {R"(tarvok_mcp_rpc_messages_total{method="server/discover",outcome="ok"})", 1},
      {R"(tarvok_mcp_rpc_messages_total{method="tools/call",outcome="ok"})", 5},
      {R"(tarvok_mcp_rpc_messages_total{method="tools/call",outcome="-32601"})", 1},
      {R"(tarvok_mcp_rpc_messages_total{method="tools/call",outcome="-32602"})", 1},
      {R"(tarvok_mcp_rpc_messages_total{method="ping",outcome="ok"})", 1.0 + demoOk},
      {R"(tarvok_mcp_rpc_messages_total{method="unknown",outcome="-32601"})", 1},
      {R"(tarvok_mcp_tool_calls_total{outcome="ok",tool="tarvok_sites"})", 3},
      {R"(tarvok_mcp_tool_calls_total{outcome="isError",tool="tarvok_alerts"})", 1},
      {R"(tarvok_mcp_tool_calls_total{outcome="isError",tool="tarvok_overview"})", 1},
      {R"(tarvok_mcp_tool_calls_total{outcome="error",tool="unknown"})", 1},
      {R"(tarvok_mcp_tool_calls_total{outcome="error",tool="tarvok_trace"})", 1},
      {R"(tarvok_mcp_tool_call_duration_seconds_count{tool="tarvok_sites"})", 3},
      {R"(tarvok_mcp_console_requests_total{outcome="2xx"})", 3},
      {R"(tarvok_mcp_console_requests_total{outcome="5xx"})", 1},
      {R"(tarvok_mcp_console_requests_total{outcome="unreachable"})", 0},
      {"tarvok_mcp_console_request_duration_seconds_count", 4},
      {"tarvok_mcp_console_requests_in_flight", 0},
      {R"(tarvok_mcp_refusals_total{reason="demo_limit"})", 1},
      {R"(tarvok_mcp_refusals_total{reason="batch_bound"})", 1},
      {R"(tarvok_mcp_refusals_total{reason="per_caller_bound"})", 0},
      {R"(tarvok_mcp_refusals_total{reason="overload"})", 0},
      {R"(tarvok_mcp_refusals_total{reason="rebinding"})", 0},
  };
  for (const auto& [name, value] : want) {
    const auto it = s.find(name);
    ASSERT_NE(it, s.end()) << name << " missing from:\n" << text;
    EXPECT_EQ(it->second, value) << name;
  }
  // No caller's text becomes a label.
  for (const char* leak : {"no_such_tool", "x/y", "203.0.113.5", "tok-1", "demo-token"})
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  for (const char* name :
       {"tarvok_mcp_process_resident_memory_bytes", "tarvok_mcp_process_open_fds",
        "tarvok_mcp_process_threads", "tarvok_mcp_process_start_time_seconds"}) {
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_GT(s.at(name), 0) << name;
  }

  const auto [rc, said] = promtool(text);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "") << said;
}

// A client that resets its connection in the middle of a body cannot read
// an answer, and gets none: no refusal is written or counted for it.
TEST_F(MetricsTest, AClientThatResetsInTheBodyIsNotAnswered) {
  start();
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-1\r\n"
      "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The interim answer says the body is being read.
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no 100 Continue";
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.rfind("HTTP/1.1 100 ", 0), 0u) << got;
  ASSERT_EQ(::send(fd, "{\"jsonrpc\"", 10, MSG_NOSIGNAL), 10);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);

  std::map<std::string, double> s;
  for (int i = 0; i < 3000; ++i) {
    s = series(scrape());
    if (s["tarvok_mcp_connections"] == 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(s["tarvok_mcp_connections"], 0) << "the connection did not close";
  EXPECT_EQ(s[R"(tarvok_mcp_http_requests_total{route="mcp",status="413"})"], 0);
  EXPECT_EQ(s.count(R"(tarvok_mcp_http_requests_total{route="mcp",status="408"})"), 0u);
}

TEST_F(MetricsTest, OnlyGetOfMetricsOnItsOwnPort) {
  start();
  struct Case {
    int port;
    const char* method;
    const char* target;
    int status;
    bool exposition;
  };
  const Case cases[] = {
      {metricsPort, "GET", "/metrics", 200, true},
      {metricsPort, "GET", "/metrics?name[]=x", 200, true},
      {metricsPort, "GET", "/", 404, false},
      {metricsPort, "GET", "/metrics/", 404, false},
      {metricsPort, "POST", "/metrics", 404, false},
      {metricsPort, "GET", "/zdrowie", 404, false},
      // The MCP port keeps its router: /metrics is the endpoint there.
      {port, "GET", "/metrics", 200, false},
  };
  for (const Case& c : cases) {
    const auto r = fetch(c.port, c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body.find("# TYPE tarvok_mcp_") != std::string::npos, c.exposition)
        << c.method << " " << c.target << ": " << r->body;
  }

  // A scraper's connection stays open between scrapes.
  HttpConn conn(metricsPort);
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 2; ++i) {
    const auto r = conn.exchange("GET", "/metrics");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

TEST(MetricsStart, ListenerThatCannotBindEndsWithStatusOne) {
  int taken = 0;
  const int fd = listenLoopback(1, &taken);
  ASSERT_GE(fd, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken);
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"9100", "listen tcp: address 9100: missing port in address"},
  };
  for (const Case& c : cases) {
    const std::string mcp = "127.0.0.1:" + std::to_string(freePort());
    const Exit e =
        runBinary({}, {{"TARVOK_HTTP_ADDR", mcp}, {"TARVOK_METRICS_ADDR", " " + c.addr + " "}}, "");
    EXPECT_EQ(e.status, 1) << c.addr;
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "tarvok-mcp 0.15.7: HTTP na " + mcp + ", konsola " + kDefaultConsole +
                         ", konto demo: false\ntarvok-mcp: " + c.error + "\n");
  }
  ::close(fd);
}

// A tool call's outcome comes from the dispatcher's record, not from the
// result's text, where a result of the stateless revision carries members
// after isError and a tool's own text may mention it.
TEST(MetricsCounts, AToolCallsOutcomeIsTheRecordsNotTheTexts) {
  struct Case {
    const char* result;
    bool toolError;
    const char* outcome;
  } const cases[] = {
      {R"({"content":[],"isError":true,"resultType":"complete"})", true, "isError"},
      {R"({"content":[],"isError":true})", true, "isError"},
      {R"({"content":[{"text":",\"isError\":true}","type":"text"}]})", false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto m = Metrics::create(1, {"tarvok_sites"});
    ASSERT_TRUE(m) << m.message();
    rpcResponse a;
    a.ID = "1";
    a.Result = c.result;
    a.toolError = c.toolError;
    const std::string tool = "tarvok_sites";
    (*m)->thread(0).countMessage("tools/call", &a, &tool, std::chrono::milliseconds(1));
    const auto s = series(*(*m)->collect());
    const std::string name = std::string(R"(tarvok_mcp_tool_calls_total{outcome=")") + c.outcome +
                             R"(",tool="tarvok_sites"})";
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s.at(name), 1) << name;
  }
}

}  // namespace
}  // namespace tarvok::testing
