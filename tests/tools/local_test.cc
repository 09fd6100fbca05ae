// SPDX-License-Identifier: Apache-2.0
// Local mode end to end: the real binary over standard input and output
// against a fake collector on loopback, plus the collector token and the
// domains report on their own.
#include "tools/collector_token.h"
#include "reports/domains_report.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <regex>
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

// ---- Helpers independent of the code under test ----

std::string b64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra one. Two bytes need 4 * (4 / 3) + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off and the padding loop below sees
  // '=' at the end.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from the standard one in two characters, so swapping them finishes
  // the conversion.
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Undoes b64url: first the standard alphabet comes back, then the padding, because EVP_DecodeBlock
// takes only whole groups of four characters.
std::string unb64url(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size() / 4 * 3, '\0');
  // The decoder counts padding as zero bytes, so its result is a multiple of three even when fewer
  // bytes were encoded.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  if (n < 0) return "<invalid base64>";
  // Takes the padded bytes off again: "Zg==" decodes to 3 bytes, two '=' are counted at the end,
  // and 1 byte is left.
  out.resize(static_cast<size_t>(n) - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// Computes the third part of a token straight through OpenSSL, so the tests compare the product's
// signature with one made by other code.
std::string hs256(std::string_view key, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL makes. Only the first len bytes, 32 for
  // SHA-256, go into the result.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return b64url(std::string(reinterpret_cast<const char*>(md), len));
}

using testing::callLine;
using testing::isError;
using testing::resultText;
using testing::Session;
using testing::split;
using testing::talk;
using testing::talkInTurn;

// GoogleTest builds a new fixture object for each test, so each one starts with its own collector
// and an empty request record.
class LocalTools : public ::testing::Test {
 protected:
  // The three slashes at the end of the URL must not reach the request: the tests expect targets
  // such as /api/v1/alerts, with one slash in front.
  Env env() const { return {{"TARVOK_MODE", "local"}, {"TARVOK_URL", collector.url() + "///"}}; }
  FakeService collector;
};

// ---- tools/list ----

TEST_F(LocalTools, ListsTheNineToolsWithTheirSchemas) {
  // A raw string has no escapes, so the newline that ends the request line comes from a second,
  // ordinary literal.
  const Session s = talk(env(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  ASSERT_EQ(s.status, 0) << s.err;
  // at throws when no answer with id 1 was kept, so a lost answer fails the test here and not in a
  // later comparison.
  const json& tools = s.byId.at(1)["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  // Comparing vectors checks the order too, and the description checks further down rely on it
  // when they index tools directly.
  EXPECT_EQ(names, (std::vector<std::string>{"tarvok_sites", "tarvok_overview", "tarvok_diagnose",
                                             "tarvok_slow_queries", "tarvok_components",
                                             "tarvok_traces", "tarvok_trace", "tarvok_alerts",
                                             "tarvok_php_versions"}));

  // The expected text has its keys in alphabetical order because json keeps objects sorted and
  // dump writes them that way. This schema and domainOptional differ only in the required list.
  const std::string domainRequired =
      R"({"properties":{"site_id":{"description":"Domain name, as returned by tarvok_sites.","type":"string"},)"
      R"("window_minutes":{"description":"How far back to look, in minutes.","type":"integer"}},)"
      R"("required":["site_id"],"type":"object"})";
  const std::string domainOptional =
      R"({"properties":{"site_id":{"description":"Domain name, as returned by tarvok_sites.","type":"string"},)"
      R"("window_minutes":{"description":"How far back to look, in minutes.","type":"integer"}},)"
      R"("type":"object"})";
  const std::string none = R"({"properties":{},"type":"object"})";
  const std::map<std::string, std::string> schemas = {
      {"tarvok_sites",
       R"({"properties":{"limit":{"description":"How many domains to return, slowest first. Default 40.","type":"integer"},)"
       R"("window_minutes":{"description":"How far back to look. Default 1440.","type":"integer"}},"type":"object"})"},
      {"tarvok_overview", domainRequired},
      {"tarvok_diagnose", domainRequired},
      {"tarvok_slow_queries", domainOptional},
      {"tarvok_components", domainOptional},
      {"tarvok_traces",
       R"({"properties":{"limit":{"description":"How many to return. Default 50.","type":"integer"},)"
       R"("min_ms":{"description":"Only requests slower than this.","type":"integer"},)"
       R"("site_id":{"description":"Domain name.","type":"string"},)"
       R"("status":{"description":"Only this HTTP status.","type":"integer"},)"
       R"("window_minutes":{"description":"How far back to look. Default 1440.","type":"integer"}},"type":"object"})"},
      {"tarvok_trace",
       R"({"properties":{"trace_id":{"description":"Trace id from tarvok_traces.","type":"string"}},)"
       R"("required":["trace_id"],"type":"object"})"},
      {"tarvok_alerts", none},
      {"tarvok_php_versions", none},
  };
  for (const json& t : tools) {
    SCOPED_TRACE(t["name"].get<std::string>());
    // Comparing the dumped text covers the whole schema, so an added property or a changed
    // description fails as well.
    EXPECT_EQ(t["inputSchema"].dump(), schemas.at(t["name"]));
    // The three keys are name, description and inputSchema. This request carries no _meta, and
    // such a client gets neither title nor annotations.
    EXPECT_EQ(t.size(), 3u);
  }
  // Index 2 is tarvok_diagnose and index 0 is tarvok_sites, by the order checked above.
  EXPECT_EQ(tools[2]["description"],
            "The collector's own read of what is wrong with a domain: a health score, findings in "
            "plain language and what to look at first. The fastest way to start.");
  EXPECT_EQ(tools[0]["description"],
            "List the domains this collector sees, with requests, p95 latency and error rate. Start here.");
  // Listing the tools has to work without contacting the collector.
  EXPECT_TRUE(collector.requests().empty());
}

// A modern client sees a title for each local tool, and that all of them
// only read.
TEST_F(LocalTools, ModernListTitlesEveryToolAsAReader) {
  // The _meta object with a protocol version is what sets this request apart from the plain
  // listing above and brings the extra keys into the answer.
  const Session s = talk(
      env(),
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n");
  ASSERT_EQ(s.status, 0) << s.err;
  std::vector<std::string> titles;
  for (const json& t : s.byId.at(1)["result"]["tools"]) {
    titles.push_back(t["title"]);
    // The whole object is compared, so a further hint on a local tool would fail here too.
    EXPECT_EQ(t["annotations"], json({{"openWorldHint", false}, {"readOnlyHint", true}}))
        << t["name"];
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Domains", "Domain overview", "Diagnose a domain", "Slowest SQL queries",
                        "Time by plugin or package", "Recent requests", "One request in full",
                        "Firing alerts", "PHP versions"}));
}

// ---- Requests and answers ----

struct Case {
  const char* tool;
  // Passed on as the arguments of the call unchanged, so a row can hold wrong types and unused
  // names on purpose.
  json args;
  std::string target;  // path and query exactly as the collector sees them
  std::string text;    // expected in the tool's text
};

// Plays the table in one session. Row i becomes the call with id i, and talkInTurn makes the
// collector record the requests in row order, so cases[i], got[i] and the answer with id i belong
// together.
TEST_F(LocalTools, EachToolSendsOneGetAndShowsTheAnswer) {
  json queries = json::array();
  // Seven entries are more than the limit of 5 in one row and fewer than the default, so the table
  // can show both a cut list and a full one.
  for (int i = 1; i <= 7; ++i)
    queries.push_back({{"sql", "SELECT " + std::to_string(i)}, {"count", i}, {"avg_ms", 1.5}});
  collector.on("/api/v1/domains", Reply{200, R"({"count":1,"domains":[{"host":"a.example","avg_duration_ms":5}]})"});
  collector.on("/api/v1/queries/slow", Reply{200, json{{"queries", queries}}.dump()});
  collector.on("/api/v1/components", Reply{200, R"({"components":[]})"});
  // Serves the paths not named above. The keys arrive as b, a and the expected text has a first
  // with an indent of two, which shows that the answer was parsed and written anew.
  collector.otherwise(Reply{200, R"({"b":1,"a":[]})"});
  const std::string pretty = "{\n  \"a\": [],\n  \"b\": 1\n}";

  // The rows fix how arguments become a query. A blank site_id gives way to domain, but
  // tarvok_slow_queries does not read domain at all. Its limit of 5 cuts the shown list and is not
  // sent. A window of "90" is read as a number and -1 goes out as it is. For tarvok_traces the
  // limit is sent even when 0, while min_ms 0 and status -2 are left out.
  const std::vector<Case> cases = {
      {"tarvok_sites", json::object(), "/api/v1/domains?window=1440",
       "1 domains reporting, showing the 1 slowest by average time."},
      {"tarvok_sites", {{"limit", 0}, {"window_minutes", "90"}}, "/api/v1/domains?window=90",
       "showing the 0 slowest"},
      {"tarvok_overview", {{"site_id", "shop.example.com"}, {"window_minutes", 60}},
       "/api/v1/domains/shop.example.com/stats?window=60", pretty},
      {"tarvok_overview", {{"domain", " shop.example.com "}},
       "/api/v1/domains/shop.example.com/stats?window=1440", pretty},
      {"tarvok_overview", {{"site_id", "  "}, {"domain", "b.example"}, {"window_minutes", -1}},
       "/api/v1/domains/b.example/stats?window=-1", pretty},
      {"tarvok_diagnose", {{"site_id", "a/b c"}}, "/api/v1/diagnostics/a%2Fb%20c?window=1440", pretty},
      {"tarvok_slow_queries", {{"site_id", "a.example"}, {"limit", 5}, {"window_minutes", "90"}},
       "/api/v1/queries/slow?domain=a.example&window=90", "7 slow query fingerprints, showing 5,"},
      {"tarvok_slow_queries", {{"domain", "ignored.example"}}, "/api/v1/queries/slow?window=1440",
       "7 slow query fingerprints, showing 7,"},
      {"tarvok_components", {{"site_id", "a.example"}}, "/api/v1/components?domain=a.example&window=1440",
       "No component data in this window."},
      {"tarvok_traces", {{"site_id", "a.example"}, {"min_ms", 0}, {"status", 500}},
       "/api/v1/traces?domain=a.example&limit=50&status=500&window=1440", pretty},
      {"tarvok_traces", {{"min_ms", "250"}, {"limit", 0}, {"status", -2}, {"window_minutes", 2.9}},
       "/api/v1/traces?limit=0&min_ms=250&window=2", pretty},
      {"tarvok_trace", {{"trace_id", "42"}}, "/api/v1/traces/42", pretty},
      {"tarvok_trace", {{"trace_id", "a/b"}}, "/api/v1/traces/a%2Fb", pretty},
      {"tarvok_alerts", {{"site_id", "x"}, {"window_minutes", 5}}, "/api/v1/alerts", pretty},
      {"tarvok_php_versions", {{"window_minutes", 30}}, "/api/v1/php-versions?window=30", pretty},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += callLine(static_cast<int>(i), cases[i].tool, cases[i].args);
  // The turn-taking is needed here: with all lines written at once, the calls could reach the
  // collector in another order and got[i] would belong to another row.
  const Session s = talkInTurn(env(), input);
  ASSERT_EQ(s.status, 0) << s.err;

  const auto got = collector.requests();
  // Equal counts mean one request for each call. The test stops here otherwise, because the loop
  // indexes got by row.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].tool) + " " + cases[i].args.dump());
    EXPECT_EQ(got[i].method, "GET");
    // The target is compared raw, so escaping and parameter order count: "a/b c" has to arrive as
    // a%2Fb%20c, and the names stand in alphabetical order.
    EXPECT_EQ(got[i].target, cases[i].target);
    EXPECT_EQ(got[i].header("accept"), "application/json");
    // env() sets no collector secret, so there is nothing to sign with.
    EXPECT_FALSE(got[i].has("authorization"));
    EXPECT_FALSE(got[i].has("content-type"));
    const json& r = s.byId.at(static_cast<int>(i));
    EXPECT_FALSE(isError(r));
    // The rows hold just a telling piece of the text, so find is enough; the full table layout is
    // checked in the DomainsReport tests.
    EXPECT_NE(resultText(r).find(cases[i].text), std::string::npos) << resultText(r);
  }
}

TEST_F(LocalTools, MissingOrDotDomainOrTraceIdFailsWithoutARequest) {
  const char* domainMessage = "site_id (the domain) is required; call tarvok_sites first";
  const char* traceMessage = "trace_id is required; get one from tarvok_traces";
  struct Refusal {
    const char* tool;
    json args;
    const char* message;
  };
  // Values that are not strings count as missing, so the number 42 is refused although "42" works.
  // Trimming comes before the dot check, so " .. " is reported as "..". The message names the
  // argument the value came from, site_id or domain.
  const std::vector<Refusal> cases = {
      {"tarvok_overview", json::object(), domainMessage},
      {"tarvok_overview", {{"site_id", " "}, {"domain", "\t"}}, domainMessage},
      {"tarvok_diagnose", {{"site_id", 5}}, domainMessage},
      {"tarvok_diagnose", {{"domain", nullptr}}, domainMessage},
      {"tarvok_trace", json::object(), traceMessage},
      {"tarvok_trace", {{"trace_id", 42}}, traceMessage},
      // A dot segment would step up the collector's path.
      {"tarvok_overview", {{"site_id", ".."}},
       "site_id \"..\" is not a valid id; \".\" and \"..\" are never ids"},
      {"tarvok_diagnose", {{"domain", "."}},
       "domain \".\" is not a valid id; \".\" and \"..\" are never ids"},
      {"tarvok_trace", {{"trace_id", " .. "}},
       "trace_id \"..\" is not a valid id; \".\" and \"..\" are never ids"},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += callLine(static_cast<int>(i), cases[i].tool, cases[i].args);
  // The calls may overlap here, since no request order is checked and each answer is found by its
  // id.
  const Session s = talk(env(), input);
  ASSERT_EQ(s.status, 0) << s.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].tool) + " " + cases[i].args.dump());
    const json& r = s.byId.at(static_cast<int>(i));
    EXPECT_TRUE(isError(r));
    EXPECT_EQ(resultText(r), cases[i].message);
  }
  // An error text alone could also follow a failed request; the empty record proves that the
  // refusal came first.
  EXPECT_TRUE(collector.requests().empty());
}

TEST_F(LocalTools, CollectorFailuresComeBackAsToolErrors) {
  // The spaces and newline around the body test trimming: the error has to end in "boom" and
  // nothing more.
  collector.on("/api/v1/alerts", Reply{500, "  boom\n"});
  collector.on("/api/v1/domains", Reply{401, "no"});
  // No path is set for the trace, so the third call gets this 404 and its message has to name the
  // path that was asked for.
  collector.otherwise(Reply{404, ""});
  const Session s = talk(env(), callLine(1, "tarvok_alerts", json::object()) +
                                    callLine(2, "tarvok_sites", json::object()) +
                                    callLine(3, "tarvok_trace", {{"trace_id", "9"}}));
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(isError(s.byId.at(1)));
  EXPECT_EQ(resultText(s.byId.at(1)), "console returned 500: boom");
  EXPECT_TRUE(isError(s.byId.at(2)));
  // rfind with position 0 finds a match only at the start, so this is a prefix test. The full
  // wording is compared in the cloud tests.
  EXPECT_EQ(resultText(s.byId.at(2)).rfind("authentication was rejected (401).", 0), 0u);
  EXPECT_TRUE(isError(s.byId.at(3)));
  EXPECT_EQ(resultText(s.byId.at(3)), "not found (404): check the site id, /api/v1/traces/9");
}

// ---- Collector token ----

TEST_F(LocalTools, NoSecretMeansNoAuthorizationHeader) {
  collector.otherwise(Reply{200, "{}"});
  Env blank = env();
  // A secret made of blanks has to count as no secret, and not as a key of zero length that still
  // signs.
  blank["TARVOK_COLLECTOR_SECRET"] = "  \t ";
  for (const Env& e : {env(), blank}) {
    // The second pass also expects exactly one request, so the one recorded in the first pass has
    // to go.
    collector.clear();
    const Session s = talk(e, callLine(1, "tarvok_alerts", json::object()));
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(collector.requests().size(), 1u);
    EXPECT_FALSE(collector.last().has("authorization"));
  }
}

TEST_F(LocalTools, SignsAFreshTokenWithTheSecret) {
  collector.otherwise(Reply{200, "{}"});
  Env e = env();
  // The spaces around the secret are there to be trimmed; the signature checks below tell both
  // forms apart.
  e["TARVOK_COLLECTOR_SECRET"] = " s3cret ";
  // The clock is read before and after the run, so the issue time in the token can be bounded
  // without knowing the exact second.
  const int64_t before = std::time(nullptr);
  const Session s = talk(e, callLine(1, "tarvok_alerts", json::object()) +
                                callLine(2, "tarvok_php_versions", json::object()));
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(s.status, 0) << s.err;
  // The secret must not leak into the log or the answers. The search uses the trimmed form, which
  // the padded form contains as well.
  EXPECT_EQ(s.err.find("s3cret"), std::string::npos);
  EXPECT_EQ(s.out.find("s3cret"), std::string::npos);
  ASSERT_EQ(collector.requests().size(), 2u);

  for (const auto& request : collector.requests()) {
    const std::string auth = request.header("authorization");
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;
    // Skips "Bearer ", which is seven characters long.
    const std::string token = auth.substr(7);
    // Padding and the two characters of the standard alphabet would show that plain base64 was
    // used in place of the URL form.
    EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
    // split keeps empty parts, so a stray dot at either end would raise the count above three.
    const std::vector<std::string> seg = split(token, '.');
    ASSERT_EQ(seg.size(), 3u) << token;
    EXPECT_EQ(seg[0], "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    EXPECT_EQ(unb64url(seg[0]), R"({"alg":"HS256","typ":"JWT"})");

    const std::string payload = unb64url(seg[1]);
    std::smatch m;
    // regex_match has to cover the whole payload, so the claims, their order and the lack of
    // spaces are fixed. Only the two times are left open, as groups 1 and 2.
    ASSERT_TRUE(std::regex_match(payload, m,
                                 std::regex(R"(\{"exp":(\d+),"iat":(\d+),"role":"admin","sub":"tarvok-mcp"\})")))
        << payload;
    const int64_t exp = std::stoll(m[1]), iat = std::stoll(m[2]);
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    // A token lives for 300 seconds from its issue time, and both times have to come from the same
    // clock reading.
    EXPECT_EQ(exp, iat + 300);

    // The trimmed secret is the key; anything else does not verify.
    const std::string signingInput = seg[0] + "." + seg[1];
    // The signature covers the encoded text of the first two parts with the dot between them, not
    // the decoded JSON.
    EXPECT_EQ(seg[2], hs256("s3cret", signingInput));
    EXPECT_NE(seg[2], hs256(" s3cret ", signingInput));
    EXPECT_NE(seg[2], hs256("s3creu", signingInput));
  }
}

TEST(CollectorToken, SignsForAGivenSecond) {
  const tokenLokalny t{"s3cret", "admin", "tarvok-mcp"};
  // With the second given by the caller, the full token can be compared. The expiry is 1700000000
  // + 300 = 1700000300.
  const std::string payload = R"({"exp":1700000300,"iat":1700000000,"role":"admin","sub":"tarvok-mcp"})";
  const std::string unsigned_ = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + b64url(payload);
  EXPECT_EQ(*t.signFor(1700000000), unsigned_ + "." + hs256("s3cret", unsigned_));

  // Claims go through the JSON writer's escaping.
  const tokenLokalny odd{"k", "a\"<b", "x"};
  EXPECT_EQ(unb64url(split(*odd.signFor(5), '.')[1]),
            R"({"exp":305,"iat":5,"role":"a\"\u003cb","sub":"x"})");
}

TEST(CollectorToken, EmptySecretGivesNoToken) {
  const tokenLokalny t{"", "admin", "tarvok-mcp"};
  // An empty secret is no error: both calls give a result that can be dereferenced and holds an
  // empty string.
  EXPECT_EQ(*t.podpisz(), "");
  EXPECT_EQ(*t.signFor(1700000000), "");
}

TEST(CollectorToken, Base64UrlHasNoPadding) {
  // The lengths cover each remainder: one byte gives 2 characters, two give 3 and three give 4.
  // The bytes fb ff are "+/8" in the standard alphabet and so "-_8" here. The two zero bytes need
  // their length given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"}, {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64url(in), want) << want;
}

// ---- Domains report ----

std::string domain(const std::string& host, double avg, const json& extra = json::object()) {
  // Builds one entry of the domains list with the two fields that the sorting tests need.
  json d = {{"host", host}, {"avg_duration_ms", avg}};
  // update overwrites keys that are already there, so extra can add fields or replace the host and
  // average.
  d.update(extra);
  return d.dump();
}

TEST(DomainsReport, SlowestFirstInFixedColumns) {
  // The rows come in neither rising nor falling order of average, so the sort has work to do. The
  // errors and extra fields have no column and must not show; the last row also lacks errors.
  const std::string body =
      R"({"count":3,"domains":[)"
      R"({"host":"slow.example","app":"wordpress","owner":"anna","requests":10,"errors":3,)"
      R"("avg_duration_ms":120.4,"max_duration_ms":300.4,"n1_count":1,"total_queries":55},)"
      R"({"host":"slower.example","app":"woo","owner":"bob","requests":20,"errors":0,)"
      R"("avg_duration_ms":980.6,"max_duration_ms":2500.4,"n1_count":0,"total_queries":700},)"
      R"({"host":"fast.example","app":"","owner":"","requests":3,)"
      R"("avg_duration_ms":15.0,"max_duration_ms":15.4,"n1_count":0,"total_queries":0,"extra":[1]}]})";
  // Times are rounded to whole milliseconds, so 980.6 shows as 981 and 120.4 as 120. Text is
  // aligned left and numbers right, and an empty app or owner leaves its column blank.
  EXPECT_EQ(tabelaDomen(body, 40),
            "3 domains reporting, showing the 3 slowest by average time. Pass host as site_id.\n"
            "\n"
            "host                                 app        owner      requests   avg ms    max ms     N+1  queries\n"
            "slower.example                       woo        bob              20      981      2500       0      700\n"
            "slow.example                         wordpress  anna             10      120       300       1       55\n"
            "fast.example                                                      3       15        15       0        0\n");
}

TEST(DomainsReport, EmptyAnswers) {
  // A missing, empty or null list means no domains, even when the count says 4.
  for (const char* body : {"{}", R"({"domains":[]})", "null", R"({"count":4,"domains":null})"}) {
    EXPECT_EQ(tabelaDomen(body, 40), "No domains have reported traces in this window.") << body;
  }
}

TEST(DomainsReport, AnswerOfTheWrongShapeIsShownAsItCame) {
  // A request count of 12.5 is no whole number. The table is then given up as a whole, and the
  // answer is shown as indented JSON.
  const std::string fraction = R"({"count":1,"domains":[{"host":"a","requests":12.5}]})";
  EXPECT_EQ(tabelaDomen(fraction, 40),
            "{\n  \"count\": 1,\n  \"domains\": [\n    {\n      \"host\": \"a\",\n      \"requests\": 12.5\n    }\n  ]\n}");
  // errors has no column, yet a string in it makes the answer the wrong shape all the same.
  EXPECT_EQ(tabelaDomen(R"({"domains":[{"errors":"3"}]})", 40),
            "{\n  \"domains\": [\n    {\n      \"errors\": \"3\"\n    }\n  ]\n}");
  // A body that is not JSON cannot be indented, so it comes back unchanged.
  EXPECT_EQ(tabelaDomen("<html>down</html>", 40), "<html>down</html>");
  EXPECT_EQ(tabelaDomen("[]", 40), "[]");
}

// Cuts a report into lines without the empty part that split leaves after the last newline. Empty
// lines inside stay, so index 0 is the summary, 1 the blank line, 2 the header, and rows start at
// 3.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(DomainsReport, CountComesFromTheAnswerAndRowsFromTheLimit) {
  // The count of 57 differs from the 50 entries on purpose: the summary has to repeat it and not
  // count the list.
  std::string body = R"({"count":57,"domains":[)";
  // Entry i has the average i, so the list arrives fastest first and d49 has to move to the top.
  for (int i = 0; i < 50; ++i)
    body += (i ? "," : "") + domain("d" + std::to_string(i) + ".example", i);
  body += "]}";

  const std::vector<std::string> all = lines(tabelaDomen(body, 40));
  // Three lines come before the rows: the summary, the blank line and the header.
  ASSERT_EQ(all.size(), 3u + 40u);
  EXPECT_EQ(all[0], "57 domains reporting, showing the 40 slowest by average time. Pass host as site_id.");
  EXPECT_EQ(all[3].substr(0, 12), "d49.example ");
  // Forty rows from d49 downwards end at 49 - 39 = 10.
  EXPECT_EQ(all.back().substr(0, 12), "d10.example ");

  // A limit of zero or below gives no rows, but the header stays and the summary repeats the
  // number as given, even -3.
  for (int64_t limit : {0, -3}) {
    const std::vector<std::string> none = lines(tabelaDomen(body, limit));
    ASSERT_EQ(none.size(), 3u);
    EXPECT_EQ(none[0], "57 domains reporting, showing the " + std::to_string(limit) +
                           " slowest by average time. Pass host as site_id.");
    EXPECT_EQ(none[2].substr(0, 4), "host");
  }
}

TEST(DomainsReport, LongFieldsAreCutToTheirColumns) {
  // The host column is 36 characters wide, so one name just fits and the other is one too long.
  const std::string host36(36, 'h'), host37(37, 'h');
  const std::string body = R"({"count":2,"domains":[)" +
                           domain(host36, 2, {{"app", "wordpress1"}, {"owner", "owner-name1"}}) +
                           "," + domain(host37, 1, {{"app", "application"}, {"owner", "o"}}) + "]}";
  const std::vector<std::string> rows = lines(tabelaDomen(body, 40));
  // Three lines of heading and the two domains.
  ASSERT_EQ(rows.size(), 5u);
  const std::string first = host36 + " wordpress1 owner-nam… ";
  // A cut field keeps its width: 35 letters and the ellipsis make 36, and "application" becomes
  // nine letters and the ellipsis. The ellipsis counts as one character although it is three bytes
  // in UTF-8, so the next column stays aligned.
  const std::string second = std::string(35, 'h') + "… applicati… o          ";
  EXPECT_EQ(rows[3].substr(0, first.size()), first);
  EXPECT_EQ(rows[4].substr(0, second.size()), second);
}

TEST(DomainsReport, EqualAveragesKeepTheCollectorsOrder) {
  // Three domains share the average 7 and arrive as b, c, d, with the slower a between them. The
  // sort has to be stable: a moves to the front and the others keep their order.
  const std::string body = R"({"count":4,"domains":[)" + domain("b.example", 7) + "," +
                           domain("a.example", 9) + "," + domain("c.example", 7) + "," +
                           domain("d.example", 7) + "]}";
  const std::vector<std::string> rows = lines(tabelaDomen(body, 40));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[3].substr(0, 9), "a.example");
  EXPECT_EQ(rows[4].substr(0, 9), "b.example");
  EXPECT_EQ(rows[5].substr(0, 9), "c.example");
  EXPECT_EQ(rows[6].substr(0, 9), "d.example");
}

}  // namespace
}  // namespace tarvok
