// SPDX-License-Identifier: Apache-2.0
// The demo tracing service (demo/) behind the real server: every cloud tool,
// for every sample site, and the local tools must answer with their rendered
// report, never with the indented JSON that a report falls back to. This keeps
// the sample data in the shapes the reports read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace tarvok {
namespace {

using nlohmann::json;

const std::string kShop = "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63";
const std::string kApi = "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048";
const std::string kBlog = "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82";
const std::string kSilent = "5e91a7c3-d4f2-4b80-9a6c-e3b2f1078d54";
const std::string kToken = "demo-token-7Qx2";

// The demo service binary, built next to tarvok-mcp, on a free port. Its
// request log goes to a file so that the test can read it afterwards.
class DemoService {
 public:
  DemoService() {
    const auto binary =
        std::filesystem::path(TARVOK_BINARY).parent_path() / "demo" / "tarvok-demo-service";
    std::string logName =
        (std::filesystem::temp_directory_path() / "tarvok-demo-log-XXXXXX").string();
    const int log = ::mkstemp(logName.data());
    if (log < 0) return;
    logPath_ = logName;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(log, 2);
      ::execl(binary.c_str(), binary.c_str(), "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    ::close(log);
    // The first line names the address; wait for it, but not forever.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0)
      url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  }
  ~DemoService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!logPath_.empty()) std::filesystem::remove(logPath_);
  }
  const std::string& url() const { return url_; }
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string logPath_;
};

struct Call {
  std::string tool;
  json arguments;
  std::vector<std::string> expect;  // phrases the rendered report must hold
};

// Runs one session of tool calls and returns each call's result by position.
std::vector<json> session(const testing::Env& env, const std::vector<Call>& calls) {
  std::string input;
  for (size_t i = 0; i < calls.size(); ++i)
    input += json{{"jsonrpc", "2.0"},
                  {"id", i},
                  {"method", "tools/call"},
                  {"params", {{"name", calls[i].tool}, {"arguments", calls[i].arguments}}}}
                 .dump() +
             "\n";
  const auto r = testing::runBinary({}, env, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> results(calls.size());
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const json msg = json::parse(line);
    results.at(msg["id"].get<size_t>()) = msg.value("result", json());
  }
  return results;
}

// A report, not the service's JSON shown indented, and not a failure.
void expectReport(const Call& c, const json& result, bool rendered = true) {
  SCOPED_TRACE(c.tool + " " + c.arguments.dump());
  ASSERT_TRUE(result.is_object()) << "no result";
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  const std::string text = result["content"][0]["text"];
  ASSERT_FALSE(text.empty());
  if (rendered) {
    EXPECT_NE(text.front(), '{') << text;
  }
  for (const auto& phrase : c.expect) {
    EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
  }
}

class DemoServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new DemoService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(service_->url().empty()) << "the demo service did not start";
  }
  static DemoService* service_;
};
DemoService* DemoServiceTest::service_ = nullptr;

TEST_F(DemoServiceTest, EveryCloudToolRendersItsReport) {
  const json shop = {{"site_id", kShop}};
  std::vector<Call> calls = {
      {"tarvok_sites", json::object(), {"4 sites. Pass site_id", "shop.brightkettle.example"}},
      {"tarvok_overview", shop, {"Slowest URLs (12 of 14", "Where the time goes (10 of 11", "PHP: [8.2.18]"}},
      {"tarvok_slow_pages", shop, {"Slowest URLs (14 of 14"}},
      {"tarvok_slow_queries", shop, {"10 slow query fingerprints", " · from "}},
      {"tarvok_components", shop, {"11 components, showing 11"}},
      {"tarvok_errors", shop, {"6 failed requests, showing 6; 4 of them raised a PHP error", ":418"}},
      {"tarvok_traces", shop, {"16 requests, showing 16, slowest first", " N+1 "}},
      {"tarvok_traces", {{"site_id", kShop}, {"status", 500}}, {"2 requests, showing 2"}},
      {"tarvok_trace", {{"trace_id", "918274"}},
       {"POST /checkout/ → 200", "errors (1):", "outbound HTTP (6, slowest first):",
        "components (10, most expensive first):", "slowest queries (10 recorded, showing 8):"}},
      {"tarvok_trace", {{"trace_id", "918301"}}, {"→ 500", "errors (1):"}},
      {"tarvok_trace", {{"trace_id", "4471902"}}, {"N+1 pattern detected"}},
      {"tarvok_trace", {{"trace_id", "918240"}}, {"not profiled"}},
      {"tarvok_compare", shop, {"A (before):", "worse"}},
      {"tarvok_alerts", json::object(), {"4 alerts firing"}},
  };
  // The sites other than the shop: rendered too, empty answers included.
  for (const auto& site : {kApi, kBlog, kSilent})
    for (const char* tool :
         {"tarvok_overview", "tarvok_slow_pages", "tarvok_slow_queries", "tarvok_components",
          "tarvok_errors", "tarvok_traces", "tarvok_compare"})
      calls.push_back({tool, {{"site_id", site}}, {}});

  const auto results = session(
      {{"TARVOK_MODE", "cloud"}, {"TARVOK_TOKEN", kToken}, {"TARVOK_URL", service_->url()}}, calls);
  for (size_t i = 0; i < calls.size(); ++i) expectReport(calls[i], results[i]);

  // The service records that a token came, and never what it was.
  const std::string log = service_->log();
  EXPECT_NE(log.find("bearer token sent"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST_F(DemoServiceTest, ProfilingIsSwitchedOn) {
  const Call c{"tarvok_profile_url",
               {{"site_id", kShop}, {"url_prefix", "/checkout"}},
               {"\"url_prefix\": \"/checkout\""}};
  const auto results = session(
      {{"TARVOK_MODE", "cloud"}, {"TARVOK_TOKEN", kToken}, {"TARVOK_URL", service_->url()}}, {c});
  expectReport(c, results[0], /*rendered=*/false);  // shown indented by design
}

TEST_F(DemoServiceTest, LocalToolsAnswerFromTheCollectorPaths) {
  const json shop = {{"site_id", "shop.brightkettle.example"}};
  const std::vector<Call> rendered = {
      {"tarvok_sites", json::object(), {"3 domains reporting, showing the 3 slowest"}},
      {"tarvok_slow_queries", json::object(), {"13 slow query fingerprints"}},
      {"tarvok_slow_queries", {{"site_id", "blog.fernhill.example"}}, {"3 slow query fingerprints"}},
      {"tarvok_components", shop, {"11 components, showing 11"}},
  };
  // These the server shows as indented JSON; they only have to succeed.
  const std::vector<Call> indented = {
      {"tarvok_overview", shop, {"\"p95_ms\""}},
      {"tarvok_diagnose", shop, {"\"health_score\""}},
      {"tarvok_traces", shop, {"\"traces\""}},
      {"tarvok_trace", {{"trace_id", "918274"}}, {"\"record\""}},
      {"tarvok_alerts", json::object(), {"\"alerts\""}},
      {"tarvok_php_versions", json::object(), {"\"versions\""}},
  };
  std::vector<Call> calls = rendered;
  calls.insert(calls.end(), indented.begin(), indented.end());
  const auto results = session({{"TARVOK_MODE", "local"}, {"TARVOK_URL", service_->url()}}, calls);
  for (size_t i = 0; i < calls.size(); ++i) expectReport(calls[i], results[i], i < rendered.size());
}

}  // namespace
}  // namespace tarvok
