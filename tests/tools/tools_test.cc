// SPDX-License-Identifier: Apache-2.0
// Cloud mode end to end: the real binary over standard input and output
// against a fake console on loopback. Each test is one run of the binary
// with a batch of calls; the fake records what every call sent.
#include "tools/tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "process.h"
#include "session.h"

namespace tarvok {
namespace {

using nlohmann::json;
using testing::Env;
using testing::FakeService;
using testing::Reply;

// Runs the binary in cloud mode against a FakeService and checks both ends of a call: the HTTP
// request the console recorded and the tool text that came back. Replies are set on the console
// first. For request checks, expectCalls sends rows of Call through talkInTurn, so request i and
// the answer with id i belong to row i. Refusals and failures go through talk and are matched by
// id alone. The last two tests call startCloud and schemat directly, without a process.
constexpr const char* kToken = "tok-123";

using testing::callLine;
using testing::isError;
using testing::resultText;
using testing::Session;
using testing::split;
using testing::talk;
using testing::talkInTurn;

// A raw query string as ordered name and value pairs.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  // split gives one empty part for an empty string, which would turn a missing query into a pair
  // with no name.
  if (query.empty()) return out;
  for (const std::string& p : split(query, '&')) {
    const size_t eq = p.find('=');
    // A part without '=' becomes a name with an empty value: "a=1&b" gives (a, 1) and (b, "").
    // Nothing is unescaped, so the tests see the values as they travelled.
    out.emplace_back(p.substr(0, eq), eq == std::string::npos ? "" : p.substr(eq + 1));
  }
  return out;
}

// One tool call and what the console must see of it.
struct Call {
  const char* tool;
  // Sent unchanged, so rows can carry wrong types and arguments that the tool does not read.
  json args;
  const char* method;
  std::string path;   // escaped, as it travels
  // Minutes between from and to; 0: no window sent; kSaturated: from is INT64_MIN.
  int64_t window;
  std::map<std::string, std::string> query;  // everything but from and to
  // An empty text is found in any answer, so rows that only care about the request leave it empty.
  std::string text;   // a line or piece of the answer the agent must see
};

// A negative mark cannot clash with a real window, because a window of zero or below is replaced
// by the tool's default before it is sent.
constexpr int64_t kSaturated = -1;

// Each test gets a new fixture and so its own console, whose request record starts empty.
class CloudTools : public ::testing::Test {
 protected:
  // No TARVOK_MODE is set: the token and the URL are enough for the cloud tools to start.
  Env env() const { return {{"TARVOK_TOKEN", kToken}, {"TARVOK_URL", console.url()}}; }

  // Runs all calls in one session and checks each request and answer.
  void expectCalls(const std::vector<Call>& calls) {
    std::string input;
    // The row number is the id of the call, which is how the answer is found again below.
    for (size_t i = 0; i < calls.size(); ++i)
      input += callLine(static_cast<int>(i), calls[i].tool, calls[i].args);
    // The two clock readings around the session bound the end of the window, which the binary
    // takes from its own clock.
    const int64_t before = std::time(nullptr);
    // One call at a time keeps the console's record in row order; overlapping calls could swap
    // neighbours.
    const Session s = talkInTurn(env(), input);
    const int64_t after = std::time(nullptr);
    // A failed ASSERT leaves this method only, so statements after the call in the test still run.
    ASSERT_EQ(s.status, 0) << s.err;
    const auto got = console.requests();
    // The loop indexes got by row, so a missing or extra request has to stop the check here.
    ASSERT_EQ(got.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
      const auto& r = got[i];
      EXPECT_EQ(r.method, c.method);
      // Without a '?' find gives npos and substr returns the whole target, so requests with no
      // query need no case of their own.
      EXPECT_EQ(r.target.substr(0, r.target.find('?')), c.path);
      EXPECT_EQ(r.header("accept"), "application/json");
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
      // A GET has no body to describe. The content type of the POST is checked in the test that
      // sends it.
      if (std::string(c.method) == "GET") {
        EXPECT_FALSE(r.has("content-type"));
      }

      std::map<std::string, std::string> rest;
      std::string previous;
      for (const auto& [name, value] : pairs(r.query)) {
        // Strictly rising names prove both that the query is sorted and that no name comes twice,
        // which the map below would hide.
        EXPECT_LT(previous, name) << "query names out of order: " << r.query;
        previous = name;
        rest[name] = value;
      }
      // When the row says 0, from and to are not removed, so a window sent by mistake fails the
      // comparison with c.query.
      if (c.window != 0) {
        ASSERT_TRUE(rest.count("from") && rest.count("to")) << r.query;
        const int64_t from = std::stoll(rest["from"]), to = std::stoll(rest["to"]);
        EXPECT_GE(to, before);
        EXPECT_LE(to, after);
        if (c.window == kSaturated) {
          // The start has to stop at the lowest value and not wrap round. The difference is not
          // computed in this case, since to - from would itself overflow.
          EXPECT_EQ(from, std::numeric_limits<int64_t>::min());
        } else {
          // The window is in minutes and the times are in seconds: a window of 60 has to give a
          // difference of 3600.
          EXPECT_EQ(to - from, 60 * c.window);
        }
        // With the moving times gone, the rest can be compared with the row exactly, and an
        // unexpected parameter shows up.
        rest.erase("from");
        rest.erase("to");
      }
      EXPECT_EQ(rest, c.query) << r.query;

      const json& answer = s.byId.at(static_cast<int>(i));
      EXPECT_FALSE(isError(answer)) << resultText(answer);
      EXPECT_NE(resultText(answer).find(c.text), std::string::npos) << resultText(answer);
    }
  }

  FakeService console;
};

// ---- tools/list ----

TEST_F(CloudTools, ListsElevenToolsWithTheirSchemas) {
  // A raw string takes no escapes, so the newline that ends the request is a separate literal.
  const Session s = talk(env(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  ASSERT_EQ(s.status, 0) << s.err;
  const json& tools = s.byId.at(1)["result"]["tools"];
  std::vector<std::string> names;
  std::map<std::string, json> byName;
  for (const json& t : tools) {
    names.push_back(t["name"]);
    // The list keeps the order for the check below, while this map lets the later checks pick a
    // tool by its name.
    byName[t["name"]] = t;
    // name, description and inputSchema, and nothing else for a client that sends no _meta.
    EXPECT_EQ(t.size(), 3u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tarvok_sites", "tarvok_overview", "tarvok_slow_pages",
                       "tarvok_slow_queries", "tarvok_components", "tarvok_errors", "tarvok_traces",
                       "tarvok_trace", "tarvok_compare", "tarvok_alerts", "tarvok_profile_url"}));

  // Whole schemas, as the line carries them.
  EXPECT_NE(s.out.find(R"("inputSchema":{"properties":{},"type":"object"},"name":"tarvok_sites")"),
            std::string::npos);
  EXPECT_NE(s.out.find(R"("inputSchema":{"properties":{},"type":"object"},"name":"tarvok_alerts")"),
            std::string::npos);
  EXPECT_NE(s.out.find(
                R"("inputSchema":{"properties":{"site_id":{"description":"Site id from tarvok_sites.","type":"string"},)"
                R"("window_minutes":{"description":"How far back to look, in minutes. Default 60.","type":"integer"}},)"
                R"("required":["site_id"],"type":"object"},"name":"tarvok_overview")"),
            std::string::npos);
  EXPECT_NE(s.out.find(
                R"("inputSchema":{"properties":{"minutes":{"description":"How long to keep it on. Default 10.","type":"integer"},)"
                R"("site_id":{"description":"Site id from tarvok_sites.","type":"string"},)"
                R"("url_prefix":{"description":"Path prefix to profile, for example /checkout.","type":"string"}},)"
                R"("required":["site_id","url_prefix"],"type":"object"},"name":"tarvok_profile_url")"),
            std::string::npos);

  // The property names are listed alphabetically because json iterates over objects in sorted
  // order, and got is compared with them in order.
  const std::map<std::string, std::vector<std::string>> properties = {
      {"tarvok_slow_pages", {"limit", "site_id", "window_minutes"}},
      {"tarvok_slow_queries", {"limit", "site_id", "window_minutes"}},
      {"tarvok_components", {"limit", "site_id", "window_minutes"}},
      {"tarvok_errors", {"limit", "site_id", "window_minutes"}},
      {"tarvok_traces", {"limit", "min_ms", "site_id", "status", "window_minutes"}},
      {"tarvok_trace", {"trace_id"}},
      {"tarvok_compare", {"from_a", "from_b", "site_id", "to_a", "to_b"}},
  };
  for (const auto& [name, want] : properties) {
    SCOPED_TRACE(name);
    const json& schema = byName[name]["inputSchema"];
    std::vector<std::string> got;
    for (const auto& [key, value] : schema["properties"].items()) {
      got.push_back(key);
      // Each property has a type and a description and no further keys.
      EXPECT_EQ(value.size(), 2u);
    }
    EXPECT_EQ(got, want);
    // tarvok_trace needs only its trace id; the other tools in this table need only the site. The
    // two-argument case, tarvok_profile_url, is covered by the whole schema above.
    EXPECT_EQ(schema["required"],
              json::array({name == "tarvok_trace" ? "trace_id" : "site_id"}));
    // tarvok_trace and tarvok_compare have no window, so the default of 1440 is looked for only
    // where the property exists.
    if (schema["properties"].contains("window_minutes")) {
      EXPECT_EQ(schema["properties"]["window_minutes"]["description"],
                "How far back to look. Default 1440.");
    }
  }
  EXPECT_EQ(byName["tarvok_traces"]["inputSchema"]["properties"]["status"]["description"],
            "Only this HTTP status, e.g. 500.");

  // This looks in the raw output line, where quotes inside a description are escaped. The checks
  // on byName below see the parsed text.
  EXPECT_NE(s.out.find(R"(p95, from the request timeseries. Answers \"which page is slow\".")"), std::string::npos);
  EXPECT_EQ(byName["tarvok_components"]["description"],
            "Time attributed to each plugin, theme or vendor package on profiled requests. Answers "
            "\"which plugin is slowing the site down\". Empty when function profiling is off.");
  EXPECT_EQ(byName["tarvok_alerts"]["description"],
            "Alerts currently firing across every site this token can see, worst overrun first.");
  // The list is built without asking the console.
  EXPECT_TRUE(console.requests().empty());
}

// A modern client sees a title and the hints for each tool: every tool but
// the profiling switch only reads, and none reaches beyond the service.
TEST_F(CloudTools, ModernListNamesEachToolAndWhatItChanges) {
  const Session s = talk(
      env(),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n");
  ASSERT_EQ(s.status, 0) << s.err;
  // The hints shared by the tools that change nothing. They are compared as a whole object, so an
  // added hint fails too.
  const json reader = {{"openWorldHint", false}, {"readOnlyHint", true}};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"tarvok_sites", "Sites"},
      {"tarvok_overview", "Site overview"},
      {"tarvok_slow_pages", "Slowest pages"},
      {"tarvok_slow_queries", "Slowest SQL queries"},
      {"tarvok_components", "Time by plugin or package"},
      {"tarvok_errors", "Failed requests"},
      {"tarvok_traces", "Recent requests"},
      {"tarvok_trace", "One request in full"},
      {"tarvok_compare", "Compare two time ranges"},
      {"tarvok_alerts", "Firing alerts"},
      {"tarvok_profile_url", "Profile a URL prefix"},
  };
  const json& tools = s.byId.at(1)["result"]["tools"];
  // The sizes have to agree first, because the loop reads both lists by the same index.
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(tools[i]["name"], want[i].first);
    EXPECT_EQ(tools[i]["title"], want[i].second);
    // The three plain keys together with title and annotations.
    EXPECT_EQ(tools[i].size(), 5u);
    // The profiling switch changes something on the service, so its hints differ and are checked
    // on the raw line after the loop.
    if (want[i].first != "tarvok_profile_url") {
      EXPECT_EQ(tools[i]["annotations"], reader);
    }
  }
  // The description starting "Turn on" follows directly after the annotations in the sorted
  // output, which ties these hints to the profiling tool without parsing.
  EXPECT_NE(s.out.find(R"("annotations":{"destructiveHint":false,"idempotentHint":true,)"
                       R"("openWorldHint":false,"readOnlyHint":false},"description":"Turn on)"),
            std::string::npos)
      << s.out;
}

// ---- One request per tool ----

std::string overviewFixture() {
  // Makes lists longer than the tools show, 30 addresses and 11 components, so that each cut is
  // visible in a heading such as "12 of 30".
  json uris = json::array(), components = json::array();
  for (int i = 1; i <= 30; ++i)
    uris.push_back({{"uri", "/u" + std::to_string(i)}, {"requests", i}, {"p95_ms", i}});
  for (int i = 1; i <= 11; ++i) {
    components.push_back(
        {{"name", "c" + std::to_string(i)}, {"self_ms", i}, {"incl_ms", i}, {"avg_self_ms", 1}});
  }
  // The answer carries both lists at once, because tarvok_overview and tarvok_slow_pages read the
  // same path.
  return json{{"site", {{"host", "shop.example"}, {"app", "woo"}}},
              {"server_name", "web1"},
              {"last_seen_at", "today"},
              {"top_uris", uris},
              {"components", components}}
      .dump();
}

TEST_F(CloudTools, EachToolSendsItsRequestAndRendersTheAnswer) {
  // A reply is tied to its path, so a call that goes to the wrong address gets no matching text
  // and fails in expectCalls.
  console.on("/console/v1/sites",
             Reply{200, R"({"sites":[{"site":{"id":"s1","host":"shop.example","app":"woo"},"server_name":"web1"}]})"});
  console.on("/console/v1/sites/s1/overview", Reply{200, overviewFixture()});
  console.on("/console/v1/sites/s1/queries/slow",
             Reply{200, R"({"queries":[{"sql":"SELECT 1","count":1,"avg_ms":1},{"sql":"SELECT 2","count":2,"avg_ms":1},)"
                        R"({"sql":"SELECT 3","count":3,"avg_ms":1}]})"});
  console.on("/console/v1/sites/s1/components",
             Reply{200, R"({"components":[{"name":"woocommerce","self_ms":10},{"name":"theme","self_ms":5}]})"});
  console.on("/console/v1/sites/s1/errors",
             Reply{200, R"({"errors":[{"id":1,"status":500},{"id":2,"status":502},{"id":3,"status":503}]})"});
  console.on("/console/v1/sites/s1/traces",
             Reply{200, R"({"traces":[{"id":1,"duration_ms":5},{"id":2,"duration_ms":9},{"id":3,"duration_ms":7}]})"});
  console.on("/console/v1/traces/77",
             Reply{200, R"({"uri":"/x","status":200,"duration_ms":12,"ts":"t0","record":{"method":"GET","php_ver":"8.2"}})"});
  console.on("/console/v1/sites/s1/compare",
             Reply{200, R"({"a":{"from":"A1","to":"A2"},"b":{"from":"B1","to":"B2"}})"});
  console.on("/console/v1/alerts", Reply{200, R"({"alerts":[]})"});
  // The profile call answers 201 and not 200, so other success codes have to be accepted too.
  console.on("/console/v1/sites/s1/profile", Reply{201, R"({"until":"soon","ok":true})"});

  const json site = {{"site_id", "s1"}};
  // The rows show defaults and limits at work. The overview lists 12 addresses and 10 components,
  // and the row with limit 3 still gets 10. tarvok_slow_pages lists 25 unless told otherwise. A
  // limit is read leniently: "3" is 3, 1.7 is 1, and true falls back to the default. Only
  // tarvok_traces sends its limit to the console; the others cut the list they receive.
  expectCalls({
      {"tarvok_sites", {{"site_id", "x"}, {"window_minutes", 5}}, "GET", "/console/v1/sites", 0, {},
       "1 sites. Pass site_id to the other tools.\n"},
      {"tarvok_overview", site, "GET", "/console/v1/sites/s1/overview", 60, {},
       "\nSlowest URLs (12 of 30, slowest first by p95):\n"},
      {"tarvok_overview", {{"site_id", " s1 "}, {"limit", 3}}, "GET", "/console/v1/sites/s1/overview", 60, {},
       "\nWhere the time goes (10 of 11 components"},
      {"tarvok_slow_pages", site, "GET", "/console/v1/sites/s1/overview", 1440, {},
       "\nSlowest URLs (25 of 30, slowest first by p95):\n"},
      {"tarvok_slow_pages", {{"site_id", "s1"}, {"limit", "3"}}, "GET", "/console/v1/sites/s1/overview", 1440,
       {}, "\nSlowest URLs (3 of 30, slowest first by p95):\n"},
      {"tarvok_slow_queries", site, "GET", "/console/v1/sites/s1/queries/slow", 1440, {},
       "3 slow query fingerprints, showing 3,"},
      {"tarvok_slow_queries", {{"site_id", "s1"}, {"limit", 2}}, "GET", "/console/v1/sites/s1/queries/slow",
       1440, {}, "3 slow query fingerprints, showing 2,"},
      {"tarvok_components", {{"site_id", "s1"}, {"limit", 1.7}}, "GET", "/console/v1/sites/s1/components", 1440,
       {}, "2 components, showing 1,"},
      {"tarvok_errors", site, "GET", "/console/v1/sites/s1/errors", 1440, {},
       "3 failed requests, showing 3. NONE of them raised a PHP error"},
      {"tarvok_errors", {{"site_id", "s1"}, {"limit", true}}, "GET", "/console/v1/sites/s1/errors", 1440, {},
       "3 failed requests, showing 3."},
      {"tarvok_traces", {{"site_id", "s1"}, {"limit", 2}}, "GET", "/console/v1/sites/s1/traces", 1440,
       {{"limit", "2"}}, "3 requests, showing 2, slowest first."},
      {"tarvok_trace", {{"trace_id", "77"}}, "GET", "/console/v1/traces/77", 0, {},
       "GET /x → 200, 12 ms, t0 (PHP 8.2)\n"},
      {"tarvok_compare", {{"site_id", "s1"}, {"from_a", 100}}, "GET", "/console/v1/sites/s1/compare", 0,
       {{"a_from", "100"}}, "A (before): A1 → A2\nB (after):  B1 → B2\n"},
      {"tarvok_alerts", {{"site_id", "s1"}}, "GET", "/console/v1/alerts", 0, {},
       "No alerts firing on any site this token can see."},
      {"tarvok_profile_url", {{"site_id", "s1"}, {"url_prefix", "/checkout"}}, "POST",
       "/console/v1/sites/s1/profile", 0, {}, "{\n  \"ok\": true,\n  \"until\": \"soon\"\n}"},
  });
  // The profile call is the last row, so the last recorded request is the POST.
  const auto post = console.last();
  EXPECT_EQ(post.header("content-type"), "application/json");
  // No minutes were given, so the default of 10 has to be in the body.
  EXPECT_EQ(post.body, R"({"minutes":10,"url_prefix":"/checkout"})");

  // Only the overview itself lists components.
  const Session again = talk(env(), callLine(1, "tarvok_slow_pages", site));
  EXPECT_EQ(resultText(again.byId.at(1)).find("Where the time goes"), std::string::npos);
}

TEST_F(CloudTools, WindowRules) {
  // These rows are about the requests, so an empty object is answer enough, and the expected texts
  // are empty.
  console.otherwise(Reply{200, "{}"});
  // Takes any JSON value, so one helper serves numbers, fractions and text.
  const auto site = [](const json& window) {
    return json{{"site_id", "s1"}, {"window_minutes", window}};
  };
  // Zero, negative and unreadable windows give the tool's own default, 60 for the overview and
  // 1440 for the rest. "90" is read as 90 and 2.9 as 2. With 1e18 minutes the seconds would be
  // 6e19, beyond the range of int64_t, so the start is held at the lowest value.
  expectCalls({
      {"tarvok_overview", site(0), "GET", "/console/v1/sites/s1/overview", 60, {}, ""},
      {"tarvok_overview", site(-30), "GET", "/console/v1/sites/s1/overview", 60, {}, ""},
      {"tarvok_overview", site("abc"), "GET", "/console/v1/sites/s1/overview", 60, {}, ""},
      {"tarvok_slow_queries", site(-30), "GET", "/console/v1/sites/s1/queries/slow", 1440, {}, ""},
      {"tarvok_components", site("90"), "GET", "/console/v1/sites/s1/components", 90, {}, ""},
      {"tarvok_errors", site(2.9), "GET", "/console/v1/sites/s1/errors", 2, {}, ""},
      {"tarvok_slow_pages", site(1e18), "GET", "/console/v1/sites/s1/overview", kSaturated, {}, ""},
      {"tarvok_traces", site("9223372036854775807"), "GET", "/console/v1/sites/s1/traces", kSaturated,
       {{"limit", "50"}}, ""},
  });
}

TEST_F(CloudTools, TracesSendLimitAlwaysAndFiltersOnlyAboveZero) {
  console.otherwise(Reply{200, R"({"traces":[{"id":1},{"id":2}]})"});
  // The object is taken by value, so adding the site changes only this copy.
  const auto traces = [](json extra) {
    extra["site_id"] = "s1";
    return extra;
  };
  const std::string path = "/console/v1/sites/s1/traces";
  // The limit goes out even when it is 0 or -3, and it also sets the number in the "showing" text.
  // min_ms and status are sent only above zero, so 0, -1 and the unreadable "x" drop them, while
  // the text "500" counts as a number.
  expectCalls({
      {"tarvok_traces", traces(json::object()), "GET", path, 1440, {{"limit", "50"}}, "showing 2,"},
      {"tarvok_traces", traces({{"limit", 0}, {"min_ms", 0}}), "GET", path, 1440, {{"limit", "0"}},
       "2 requests, showing 0, slowest first."},
      {"tarvok_traces", traces({{"limit", -3}}), "GET", path, 1440, {{"limit", "-3"}}, "showing -3,"},
      {"tarvok_traces", traces({{"status", "500"}}), "GET", path, 1440, {{"limit", "50"}, {"status", "500"}}, ""},
      {"tarvok_traces", traces({{"min_ms", 250}, {"status", -1}}), "GET", path, 1440,
       {{"limit", "50"}, {"min_ms", "250"}}, ""},
      {"tarvok_traces", traces({{"min_ms", "x"}, {"status", 0}, {"limit", "7"}}), "GET", path, 1440,
       {{"limit", "7"}}, ""},
  });
  // Names sorted, so the plain call reads from, limit, to.
  EXPECT_EQ(pairs(console.requests()[0].query)[1].first, "limit");
}

TEST_F(CloudTools, CompareSendsGivenBoundsOrTheLastTwoDays) {
  console.otherwise(Reply{200, "{}"});
  const std::string path = "/console/v1/sites/s1/compare";
  // Bounds change their names on the way: from_a is sent as a_from. One usable bound is enough to
  // switch the defaults off, and the missing ones are then not filled in. The -5 counts as not
  // given.
  expectCalls({
      {"tarvok_compare", {{"site_id", "s1"}, {"from_a", 1700000000}}, "GET", path, 0, {{"a_from", "1700000000"}}, ""},
      {"tarvok_compare", {{"site_id", "s1"}, {"from_a", "1700000000"}, {"to_a", -5}, {"to_b", 1700090000}},
       "GET", path, 0, {{"a_from", "1700000000"}, {"b_to", "1700090000"}}, ""},
      {"tarvok_compare", {{"site_id", "s1"}, {"to_a", 1}, {"from_b", 2}}, "GET", path, 0,
       {{"a_to", "1"}, {"b_from", "2"}}, ""},
  });

  // Both argument sets lack a usable bound: in the second, 0 is not above zero and "x" is
  // unreadable. Both have to give the default ranges.
  for (const json& args :
       {json{{"site_id", "s1"}}, json{{"site_id", "s1"}, {"from_a", 0}, {"to_b", "x"}}}) {
    SCOPED_TRACE(args.dump());
    // The rows above and the previous pass have left requests in the record, and one request is
    // expected for each pass.
    console.clear();
    const int64_t before = std::time(nullptr);
    const Session s = talk(env(), callLine(1, "tarvok_compare", args));
    const int64_t after = std::time(nullptr);
    ASSERT_EQ(console.requests().size(), 1u) << s.err;
    std::map<std::string, int64_t> q;
    for (const auto& [name, value] : pairs(console.last().query)) q[name] = std::stoll(value);
    // All four bounds have to be sent, and no other parameter.
    ASSERT_EQ(q.size(), 4u) << console.last().query;
    // The end of range B is the moment of the call, and the other three bounds are measured from
    // it.
    const int64_t now = q["b_to"];
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // 172800 seconds are two days and 86400 are one. Range A is the day before the last and B is
    // the last day, and they meet at now - 86400.
    EXPECT_EQ(q["a_from"], now - 172800);
    EXPECT_EQ(q["a_to"], now - 86400);
    EXPECT_EQ(q["b_from"], now - 86400);
  }
}

TEST_F(CloudTools, IdsStayInsideOnePathSegment) {
  console.otherwise(Reply{200, "{}"});
  // An id may hold characters that split a path or start a query. Without the escapes, "a/b?c d"
  // would end the path at the '?'. Bytes such as $, & and @ are allowed in a segment and stay
  // plain, and ż is escaped as its two UTF-8 bytes.
  expectCalls({
      {"tarvok_overview", {{"site_id", "a/b?c d"}}, "GET", "/console/v1/sites/a%2Fb%3Fc%20d/overview", 60, {}, ""},
      {"tarvok_errors", {{"site_id", "x;y,z%"}}, "GET", "/console/v1/sites/x%3By%2Cz%25/errors", 1440, {}, ""},
      {"tarvok_traces", {{"site_id", "$&+:=@-_.~"}}, "GET", "/console/v1/sites/$&+:=@-_.~/traces", 1440,
       {{"limit", "50"}}, ""},
      {"tarvok_trace", {{"trace_id", "a/b"}}, "GET", "/console/v1/traces/a%2Fb", 0, {}, ""},
      {"tarvok_profile_url", {{"site_id", "ż/1"}, {"url_prefix", "/"}}, "POST",
       "/console/v1/sites/%C5%BC%2F1/profile", 0, {}, ""},
  });
}

TEST_F(CloudTools, ProfileUrlBody) {
  console.otherwise(Reply{200, "{}"});
  struct Case {
    json args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"site_id", "s1"}, {"url_prefix", "  /checkout \t"}}, R"({"minutes":10,"url_prefix":"/checkout"})"},
      {{{"site_id", "s1"}, {"url_prefix", "/a"}, {"minutes", 0}}, R"({"minutes":0,"url_prefix":"/a"})"},
      {{{"site_id", "s1"}, {"url_prefix", "/a"}, {"minutes", "-3"}}, R"({"minutes":-3,"url_prefix":"/a"})"},
      {{{"site_id", "s1"}, {"url_prefix", "/a"}, {"minutes", "soon"}}, R"({"minutes":10,"url_prefix":"/a"})"},
      {{{"site_id", "s1"}, {"url_prefix", "/a<b>&\"c\\"}, {"minutes", 5}},
       R"({"minutes":5,"url_prefix":"/a\u003cb\u003e\u0026\"c\\"})"},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += callLine(static_cast<int>(i), "tarvok_profile_url", cases[i].args);
  // The bodies are compared by row, so the requests have to arrive in row order.
  const Session s = talkInTurn(env(), input);
  ASSERT_EQ(s.status, 0) << s.err;
  const auto got = console.requests();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].body, cases[i].body);
    EXPECT_EQ(resultText(s.byId.at(static_cast<int>(i))), "{}");
  }
}

// ---- Failures ----

TEST_F(CloudTools, MissingRequiredArgumentsFailBeforeAnyRequest) {
  const char* site = "site_id is required; call tarvok_sites first to get one";
  const char* trace = "trace_id is required; get one from tarvok_traces";
  const char* prefix = "url_prefix is required, for example /checkout";
  const char* dotSite = "site_id \"..\" is not a valid id; \".\" and \"..\" are never ids";
  struct Refusal {
    const char* tool;
    json args;
    const char* message;
  };
  // The site comes before the prefix, so a profile call with neither argument reports the site. A
  // number or an array is not turned into an id, and a text of blanks counts as missing. The ids
  // are trimmed before the dot check, so " .. " is quoted as "..".
  const std::vector<Refusal> cases = {
      {"tarvok_overview", json::object(), site},
      {"tarvok_slow_pages", {{"site_id", "   "}}, site},
      {"tarvok_slow_queries", {{"site_id", 42}}, site},
      {"tarvok_components", {{"site_id", nullptr}}, site},
      {"tarvok_errors", {{"limit", 5}}, site},
      {"tarvok_traces", {{"site_id", json::array({"s1"})}}, site},
      {"tarvok_compare", {{"from_a", 100}}, site},
      {"tarvok_trace", json::object(), trace},
      {"tarvok_trace", {{"trace_id", 42}}, trace},
      {"tarvok_trace", {{"trace_id", " \n"}}, trace},
      {"tarvok_profile_url", json::object(), site},
      {"tarvok_profile_url", {{"url_prefix", "/checkout"}}, site},
      {"tarvok_profile_url", {{"site_id", "s1"}}, prefix},
      {"tarvok_profile_url", {{"site_id", "s1"}, {"url_prefix", "  "}, {"minutes", 5}}, prefix},
      // "." and ".." as an id would step up the path, for the console or any
      // proxy that normalises dot segments: every tool with an id in its path
      // refuses them.
      {"tarvok_overview", {{"site_id", ".."}}, dotSite},
      {"tarvok_slow_pages", {{"site_id", " .. "}}, dotSite},
      {"tarvok_slow_queries", {{"site_id", ".."}}, dotSite},
      {"tarvok_components", {{"site_id", ".."}}, dotSite},
      {"tarvok_errors", {{"site_id", "."}}, "site_id \".\" is not a valid id; \".\" and \"..\" are never ids"},
      {"tarvok_traces", {{"site_id", ".."}}, dotSite},
      {"tarvok_compare", {{"site_id", ".."}}, dotSite},
      {"tarvok_profile_url", {{"site_id", ".."}, {"url_prefix", "/x"}}, dotSite},
      {"tarvok_trace", {{"trace_id", ".."}}, "trace_id \"..\" is not a valid id; \".\" and \"..\" are never ids"},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += callLine(static_cast<int>(i), cases[i].tool, cases[i].args);
  // No request order matters here, so the calls may run side by side.
  const Session s = talk(env(), input);
  ASSERT_EQ(s.status, 0) << s.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].tool) + " " + cases[i].args.dump());
    const json& r = s.byId.at(static_cast<int>(i));
    EXPECT_TRUE(isError(r));
    EXPECT_EQ(resultText(r), cases[i].message);
    // The error has to be the only item, since resultText reads just the first one.
    EXPECT_EQ(r["result"]["content"].size(), 1u);
  }
  // Shows that each refusal was decided from the arguments alone, before the console was
  // contacted.
  EXPECT_TRUE(console.requests().empty());
}

TEST_F(CloudTools, ConsoleFailuresReachTheAgentAsToolErrors) {
  console.on("/console/v1/sites", Reply{500, "  boom\n"});
  console.on("/console/v1/sites/s1/overview", Reply{404, "{}"});
  console.on("/console/v1/alerts", Reply{401, ""});
  console.on("/console/v1/sites/s1/profile", Reply{403, "{}"});
  console.on("/console/v1/traces/42", Reply{404, ""});
  // Each call has a path of its own, so overlapping calls still get the reply meant for them.
  const Session s = talk(env(), callLine(1, "tarvok_sites", json::object()) +
                                    callLine(2, "tarvok_overview", {{"site_id", "s1"}}) +
                                    callLine(3, "tarvok_alerts", json::object()) +
                                    callLine(4, "tarvok_profile_url", {{"site_id", "s1"}, {"url_prefix", "/"}}) +
                                    callLine(5, "tarvok_trace", {{"trace_id", "42"}}));
  ASSERT_EQ(s.status, 0) << s.err;
  // The texts are compared whole. A 500 passes on the trimmed body of the reply, while 401, 403
  // and 404 have wording of their own, whatever the body holds.
  const std::map<int, std::string> want = {
      {1, "console returned 500: boom"},
      {2, "not found (404): check the site id, /console/v1/sites/s1/overview"},
      {3, "authentication was rejected (401). In cloud mode set TARVOK_TOKEN to a console token from Settings; "
          "locally set TARVOK_COLLECTOR_SECRET to the [auth] secret from /etc/tarvok/collector.toml"},
      {4, "this token is not allowed to do that (403); a read-only token cannot start profiling"},
      {5, "not found (404): check the site id, /console/v1/traces/42"},
  };
  for (const auto& [id, text] : want) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(isError(s.byId.at(id)));
    EXPECT_EQ(resultText(s.byId.at(id)), text);
  }
}

TEST(CloudToolsOffline, ConsoleThatDoesNotListen) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::freePort());
  // The slash added to the address must not come back in the error text, which is compared with
  // base alone.
  const Session s = talk({{"TARVOK_TOKEN", kToken}, {"TARVOK_URL", base + "/"}},
                         callLine(1, "tarvok_sites", json::object()) +
                             callLine(2, "tarvok_alerts", {{"x", 1}}));
  // Calls that cannot reach the console do not end the session: both are answered and the binary
  // exits normally.
  ASSERT_EQ(s.status, 0) << s.err;
  for (int id : {1, 2}) {
    EXPECT_TRUE(isError(s.byId.at(id)));
    // Only the start is compared, up to the colon; the reason behind it is left open.
    EXPECT_EQ(resultText(s.byId.at(id)).rfind("cannot reach " + base + ": ", 0), 0u)
        << resultText(s.byId.at(id));
  }
}

// ---- Start of cloud mode ----

TEST(CloudStart, BlankTokenEndsWithStatusTwo) {
  // Uses runBinary directly, as there are no answers to sort by id. The blanks have to count as a
  // missing token.
  const testing::Exit e = testing::runBinary(
      {}, {{"TARVOK_MODE", "cloud"}, {"TARVOK_TOKEN", "   "}},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "tarvok-mcp: cloud mode needs TARVOK_TOKEN (console token from Settings).\n");
  // The waiting request gets no answer, and the reason goes to the error output alone.
  EXPECT_EQ(e.out, "");
}

TEST(CloudStart, NeedsAToken) {
  const StatusOr<Toolset> none = startCloud("https://console.example", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.status().code(), StatusCode::kInvalidArgument);
  // The same sentence as in the test above, without the program name and the newline, which the
  // command line adds.
  EXPECT_EQ(none.message(), "cloud mode needs TARVOK_TOKEN (console token from Settings).");
  const StatusOr<Toolset> started = startCloud("https://console.example", "tok");
  ASSERT_TRUE(started) << started.message();
  // The star applies to what token() returns and not to started.
  EXPECT_EQ(*started->token(), "tok");
}

TEST(CloudSchema, RequiredOnlyWhenNonEmpty) {
  const nlohmann::json props = {{"a", {{"type", "string"}, {"description", "A."}}}};
  // An empty list leaves the required key out altogether; it is not written as an empty array.
  EXPECT_EQ(schemat(props, {}).dump(), R"({"properties":{"a":{"description":"A.","type":"string"}},"type":"object"})");
  // Object keys are sorted but arrays are not, so the required names keep the order in which they
  // were passed, b before a.
  EXPECT_EQ(schemat(nlohmann::json::object(), {"b", "a"}).dump(),
            R"({"properties":{},"required":["b","a"],"type":"object"})");
}

}  // namespace
}  // namespace tarvok
