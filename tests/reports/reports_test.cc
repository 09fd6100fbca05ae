// SPDX-License-Identifier: Apache-2.0
#include "reports/reports.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports/reply.h"
#include "reports/pretty.h"
#include "reports/text_format.h"

namespace tarvok {
namespace {

// ---- renderers: what every one of them shares ----

using Renderer = std::function<std::string(std::string_view)>;

// Pairs a renderer with the name that a failed expectation prints, since the loops below run the
// same checks over the whole table.
struct Named {
  const char* name;
  Renderer render;
};

// The order is part of the contract: OneBadFieldFallsBackAsAWhole pairs its bodies with these
// entries by position. Renderers that take limits are wrapped with fixed ones, so all fit one
// signature.
const std::vector<Named>& renderers() {
  static const std::vector<Named> all = {
      {"tabelaSerwisow", tabelaSerwisow},
      {"podsumowaniePrzegladu", [](std::string_view b) { return podsumowaniePrzegladu(b, 12, 10); }},
      {"tabelaZapytan", [](std::string_view b) { return tabelaZapytan(b, 20); }},
      {"tabelaKomponentow", [](std::string_view b) { return tabelaKomponentow(b, 20); }},
      {"tabelaSladow", [](std::string_view b) { return tabelaSladow(b, 50); }},
      {"tabelaBledow", [](std::string_view b) { return tabelaBledow(b, 20); }},
      {"kartaSladu", kartaSladu},
      {"tabelaPorownania", tabelaPorownania},
      {"tabelaAlertow", tabelaAlertow},
  };
  return all;
}

// Two ways to be undecodable. Text that is not JSON, the empty body included, comes back byte for
// byte; valid JSON whose top level is not an object, such as an array or 42, comes back as ladnie
// prints it.
TEST(Renderers, UndecodableBodyComesBackPrettyPrinted) {
  for (const Named& r : renderers()) {
    EXPECT_EQ(r.render("<html>502 Bad Gateway</html>"), "<html>502 Bad Gateway</html>") << r.name;
    EXPECT_EQ(r.render(""), "") << r.name;
    EXPECT_EQ(r.render(R"([{"id":1}])"), ladnie(R"([{"id":1}])")) << r.name;
    EXPECT_EQ(r.render("42"), ladnie("42")) << r.name;
  }
}

TEST(Renderers, OneBadFieldFallsBackAsAWhole) {
  // Entry i is meant for renderers()[i], and breaks a single field of that answer: 3.0 in an
  // integer field, a string where a number belongs, or 1 where a bool belongs. The traces body has
  // a good first row, which shows that no partial table is printed.
  const char* bodies[] = {
      R"({"sites":[{"site":{"id":"s"},"stats":{"requests":3.0}}]})",
      R"({"site":{"host":"h"},"stats":{"profiled":"0"}})",
      R"({"queries":[{"sql":"SELECT 1","count":3.0,"avg_ms":1}]})",
      R"({"components":[{"name":"a","self_ms":1,"profiled":2.5}]})",
      R"({"traces":[{"id":1,"duration_ms":5},{"id":2,"duration_ms":9,"n1":1}]})",
      R"({"errors":[{"id":1,"error_line":"12"}]})",
      R"({"uri":"/","record":{"n1":true}})",
      R"({"a":{"from":"x"},"a_stats":{"requests":10.0}})",
      R"({"alerts":[{"host":"h","value":"3"}]})",
  };
  const auto& all = renderers();
  // The loop is bounded by the renderers, not by the bodies, so a new renderer needs a body at the
  // same index or this reads past the array.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].render(bodies[i]), ladnie(bodies[i])) << all[i].name;
  }
}

// A null body decodes to zero values instead of failing, so these list renderers see an empty list
// and answer with a sentence, not with the pretty-printed fallback.
TEST(Renderers, NullBodyGivesTheEmptyMessage) {
  EXPECT_EQ(tabelaSerwisow("null"),
            "No sites report to this account yet. Install the collector on a server and connect it with a server key.");
  EXPECT_EQ(tabelaZapytan("null", 20), "No slow queries recorded in this window.");
  EXPECT_EQ(tabelaKomponentow(" null ", 20),
            "No component data in this window. The breakdown only exists for profiled requests; use "
            "tarvok_profile_url to turn profiling on for a URL prefix.");
  EXPECT_EQ(tabelaSladow("null", 50), "No requests recorded in this window.");
  EXPECT_EQ(tabelaBledow("null", 20), "No failed requests in this window: no PHP errors and no 5xx responses.");
  EXPECT_EQ(tabelaAlertow("null"), "No alerts firing on any site this token can see.");
  // Missing key and empty list read the same.
  EXPECT_EQ(tabelaSerwisow("{}"), tabelaSerwisow("null"));
  EXPECT_EQ(tabelaSerwisow(R"({"sites":[]})"), tabelaSerwisow("null"));
  EXPECT_EQ(tabelaSladow(R"({"traces":null})", 50), tabelaSladow("null", 50));
}

// ---- sites and overview ----

TEST(SiteTable, Golden) {
  const char* body = R"({"sites":[
    {"site":{"id":"s-1","host":"shop.example.com","app":"wordpress"},"server_name":"web1",
     "last_seen_at":"2024-05-01T10:00:00Z",
     "stats":{"requests":1234,"p95_ms":812.34,"avg_ms":200,"error_rate":0.0123,"db_ms_share":0.456}},
    {"site":{"id":"0123456789abcdef0123456789abcdef01234567","host":"a-very-long-host-name-for-test.io",
             "app":"woocommerce"},"server_name":"production-1","stats":null}]})";
  // The 40-character id is printed in full because it has to be passed on to other tools, while
  // longer hosts, apps and servers are cut: the 33-byte host keeps 31 bytes and an ellipsis,
  // filling 32 columns. A null stats object prints as zeros. Rates are fractions in the answer, so
  // 0.0123 becomes 1.2%.
  EXPECT_EQ(tabelaSerwisow(body),
            "2 sites. Pass site_id to the other tools.\n"
            "\n"
            "site_id                                host                             app        server    requests    p95 ms   errors    db %\n"
            "s-1                                    shop.example.com                 wordpress  web1          1234     812.3     1.2%     46%\n"
            "0123456789abcdef0123456789abcdef01234567 a-very-long-host-name-for-test.… woocommer… producti…        0       0.0     0.0%      0%\n");
}

// Shared by three tests. /cart and / have the same p95 so that the order of ties can be checked,
// and profiled is 0 although components are listed, so the component table and the closing note
// can appear together.
const char* kOverview = R"({
  "site":{"host":"shop.example.com","app":"wordpress"},"server_name":"web1","last_seen_at":"2024-05-01 10:00:00",
  "stats":{"requests":5000,"errors_5xx":12,"errors_php":30,"profiled":0,"avg_ms":150.4,"p95_ms":900.5,
           "db_ms":1,"http_ms":2,"error_rate":0.0123,"db_ms_share":0.25},
  "top_uris":[{"uri":"/cart","requests":100,"p95_ms":500},{"uri":"/checkout","requests":50,"p95_ms":1500.25},
              {"uri":"/","requests":3000,"p95_ms":500},{"uri":"/slow","requests":1,"p95_ms":2000}],
  "components":[{"name":"plugin:woocommerce","self_ms":4200000,"incl_ms":5000000,"calls":10,"profiled":3,
                 "avg_self_ms":12.345},
                {"name":"theme:storefront","self_ms":999.6,"incl_ms":61000,"avg_self_ms":0.5}],
  "php_versions":["8.1","8.2"]})";

// The p95 of 900.5 prints as 900, not 901: a value exactly halfway goes to the even neighbour, as
// printf rounds. The same rule explains other expected values below, such as 1500.25 printed as
// 1500.2.
const char* kOverviewTitle =
    "shop.example.com (wordpress) on web1, last seen 2024-05-01 10:00:00\n"
    "\n"
    "requests 5000 · p95 900 ms · avg 150 ms · errors 1.23% (12 5xx, 30 PHP) · database 25% of time · profiled 0\n"
    "PHP: [8.1 8.2]\n";

// Comes last in the text and hangs on stats.profiled being 0, not on the component list being
// empty, so it also follows a printed component table.
const char* kProfilingNote =
    "\n"
    "No profiled requests in this window, so there is no component breakdown. Use tarvok_profile_url to turn "
    "profiling on for one URL prefix for a few minutes.\n";

TEST(OverviewSummary, Golden) {
  // The two limits cut after sorting: 2000, 1500.25 and 500 stay, and the second row at 500 is
  // dropped. Component times choose their own unit: 4200000 ms is 1.17 hours, shown as 1.2 h, and
  // 5000000 ms is 1.39 hours, shown as 1.4 h.
  EXPECT_EQ(podsumowaniePrzegladu(kOverview, 3, 1),
            std::string(kOverviewTitle) +
                "\n"
                "Slowest URLs (3 of 4, slowest first by p95):\n"
                "url                                                      requests    p95 ms\n"
                "/slow                                                           1    2000.0\n"
                "/checkout                                                      50    1500.2\n"
                "/cart                                                         100     500.0\n"
                "\n"
                "Where the time goes (1 of 2 components, profiled requests only):\n"
                "component                                     self total  incl total  avg self/req\n"
                "plugin:woocommerce                                 1.2 h       1.4 h      12.35 ms\n"
                "\n"
                "tarvok_components has the full list with how many requests were profiled.\n" +
                kProfilingNote);
}

TEST(OverviewSummary, LimitsOfZeroOrLessLeaveSectionsOut) {
  // Without rows the URL and component sections lose their headings too, unlike the query and
  // trace tables, which keep the heading and print the limit they were given. The note stays, as
  // it does not depend on a limit.
  for (int64_t limit : {0, -1}) {
    EXPECT_EQ(podsumowaniePrzegladu(kOverview, limit, limit),
              std::string(kOverviewTitle) + kProfilingNote);
  }
}

TEST(OverviewSummary, LimitAboveTheCount) {
  const std::string out = podsumowaniePrzegladu(kOverview, 12, 10);
  // The leading newline ties both searches to the start of a row, and the space after the slash
  // keeps the second from matching /cart, /checkout or /slow.
  EXPECT_NE(out.find("Slowest URLs (4 of 4, slowest first by p95):\n"), std::string::npos);
  // Equal p95 values keep the answer's order: /cart before /.
  EXPECT_LT(out.find("\n/cart "), out.find("\n/ "));
  EXPECT_NE(out.find("Where the time goes (2 of 2 components"), std::string::npos);
}

TEST(OverviewSummary, SparseAnswers) {
  // An absent stats object drops the whole line of figures, and the profiling note with it. An
  // object that is present, even with one key as in the last case, brings the line back with zeros
  // for the rest.
  EXPECT_EQ(podsumowaniePrzegladu("{}", 12, 10), " () on , last seen \n");
  EXPECT_EQ(podsumowaniePrzegladu("null", 12, 10), " () on , last seen \n");
  // Profiled requests: no note.
  EXPECT_EQ(podsumowaniePrzegladu(R"({"site":{"host":"h","app":"a"},"stats":{"profiled":3}})", 12, 10),
            "h (a) on , last seen \n"
            "\n"
            "requests 0 · p95 0 ms · avg 0 ms · errors 0.00% (0 5xx, 0 PHP) · database 0% of time · profiled 3\n");
}

// ---- slow queries and components ----

TEST(QueryTable, Golden) {
  // Totals are count times avg_ms: 1 x 1500, 1000 x 2 and 3 x 500. The cheapest call therefore
  // comes first with 2000 ms, and the two at 1500 ms keep the answer's order. Runs of newlines,
  // tabs and spaces in the SQL fold to one space, and an empty or missing caller leaves out the
  // "from" part.
  const char* body = R"({"queries":[
    {"sql":"SELECT * FROM wp_options WHERE autoload = ?","count":1,"avg_ms":1500,"max_ms":1500,"last_seen":"x","caller":""},
    {"sql":"SELECT p.*\n    FROM wp_posts p\n\tWHERE p.id = ?","count":1000,"avg_ms":2,"max_ms":45.25,
     "caller":"wp-includes/post.php:123"},
    {"sql":"UPDATE t SET a = ?","count":3,"avg_ms":500,"max_ms":700}]})";
  EXPECT_EQ(tabelaZapytan(body, 20),
            "3 slow query fingerprints, showing 3, ordered by total time in the window (avg x calls) — that is what "
            "costs the database. Literal values are masked as ?.\n"
            "\n"
            " 1. total 2.0 s · avg 2.0 ms · max 45.2 ms · 1000 calls · from wp-includes/post.php:123\n"
            "    SELECT p.* FROM wp_posts p WHERE p.id = ?\n"
            " 2. total 1.5 s · avg 1500.0 ms · max 1500.0 ms · 1 calls\n"
            "    SELECT * FROM wp_options WHERE autoload = ?\n"
            " 3. total 1.5 s · avg 500.0 ms · max 700.0 ms · 3 calls\n"
            "    UPDATE t SET a = ?\n");
  // The limit is echoed as given, even when negative, and simply yields no rows; the count before
  // it still covers the whole list.
  for (int64_t limit : {0, -3}) {
    EXPECT_EQ(tabelaZapytan(body, limit),
              "3 slow query fingerprints, showing " + std::to_string(limit) +
                  ", ordered by total time in the window (avg x calls) — that is what costs the database. Literal "
                  "values are masked as ?.\n\n");
  }
}

TEST(QueryTable, LongSqlIsCutAfterFolding) {
  const std::string sql =
      std::string(250, 'a') + "\n" + std::string(10, 'b');  // 261 bytes once folded
  // A raw newline is not allowed inside a JSON string, so the real one at index 250 is skipped and
  // its two-character escape is put in its place.
  const std::string body = R"({"queries":[{"sql":")" + sql.substr(0, 250) + "\\n" +
                           sql.substr(251) + R"(","count":1}]})";
  const std::string out = tabelaZapytan(body, 1);
  // The folded text is 261 bytes, one too many. What remains is 250 + 1 + 8 = 259 bytes plus the
  // ellipsis, 260 characters in all. Cutting before folding would give a different result for SQL
  // with wide indentation.
  EXPECT_NE(out.find("\n    " + std::string(250, 'a') + " " + std::string(8, 'b') + "…\n"),
            std::string::npos)
      << out;
}

TEST(ComponentTable, Golden) {
  // The rows arrive cheapest first to show that sorting happens. 59999 ms prints as 60.0 s and not
  // in minutes, because the unit is picked from the unrounded value. The 48-byte name keeps 45
  // bytes and an ellipsis.
  const char* body = R"({"components":[
    {"name":"theme:storefront","self_ms":800,"incl_ms":59999,"calls":5,"profiled":7,"avg_self_ms":114.2857},
    {"name":"plugin:woocommerce-subscriptions-and-more-stuffX","self_ms":4200000,"incl_ms":4300000,"profiled":12,
     "avg_self_ms":350000}]})";
  // Used as a format string: its one %d takes the number of rows shown, so any other percent sign
  // added to this text must be doubled.
  const std::string head =
      "2 components, showing %d, ordered by self time (most expensive first). self = time in that component's own "
      "code, incl = including what it calls; self is the one that says which component to look at.\n"
      "\n"
      "component                                       self total  incl total  avg self/req profiled\n";
  EXPECT_EQ(tabelaKomponentow(body, 20),
            formatText(head, {2}) +
                "plugin:woocommerce-subscriptions-and-more-stu…       1.2 h       1.2 h  350000.00 ms       12\n"
                "theme:storefront                                    800 ms      60.0 s     114.29 ms        7\n");
  // With a limit of zero the heading and column names still appear, and the count of 2 is
  // unchanged.
  EXPECT_EQ(tabelaKomponentow(body, 0), formatText(head, {0}));
}

// ---- traces and failed requests ----

const char* kRequestHeader = "id          duration   st    db     url\n";

TEST(TraceTable, Golden) {
  const char* body = R"({"traces":[
    {"id":101,"ts":"2024-05-01","uri":"/a","status":200,"duration_ms":120.5,"db_count":4,"n1":false,"profiled":false},
    {"id":102,"uri":"/b?x=1","status":500,"duration_ms":3400.4,"db_count":120,"n1":true},
    {"id":103,"uri":"/c","status":404,"duration_ms":120.5,"db_count":0},
    {"id":123456789,"uri":"/products/category/shoes/running/page/2?sort=asc1","status":200,"duration_ms":999.5,
     "db_count":12345}]})";
  // Sorted by duration: 3400.4, 999.5, then 101 and 103 tied at 120.5. The limit of 3 takes 101
  // because it came first in the answer. The 49-byte URI is one over its cap and keeps 47 bytes
  // and an ellipsis.
  EXPECT_EQ(tabelaSladow(body, 3),
            std::string("4 requests, showing 3, slowest first. Pass an id to tarvok_trace.\n\n") + kRequestHeader +
                "102          3400 ms  500   120 db N+1 /b?x=1\n"
                "123456789    1000 ms  200 12345 db     /products/category/shoes/running/page/2?sort=as…\n"
                "101           120 ms  200     4 db     /a\n");
  EXPECT_EQ(tabelaSladow(body, -1),
            std::string("4 requests, showing -1, slowest first. Pass an id to tarvok_trace.\n\n") + kRequestHeader);
}

TEST(TraceTable, DefaultLimitOverALongList) {
  // Durations grow with the id, so the slowest request is the last in the answer. Taking the first
  // 50 before sorting would lose it, which the search for row 119 below would reveal.
  std::string body = R"({"traces":[)";
  for (int i = 0; i < 120; ++i)
    body += (i ? "," : "") + formatText(R"({"id":%d,"duration_ms":%d})", {i, i});
  body += "]}";
  const std::string out = tabelaSladow(body, 50);
  EXPECT_EQ(out.rfind("120 requests, showing 50,", 0), 0u);
  // Two newlines for the title and the blank line after it, one for the column names, and one for
  // each of the 50 rows.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 1 + 50);
  EXPECT_NE(out.find("\n119" + std::string(11, ' ') + "119 ms"), std::string::npos);
}

// Past a dozen rows an unstable sort reorders equals; the answer's order must hold.
TEST(TraceTable, TiesKeepTheAnswersOrderInLongLists) {
  std::string body = R"({"traces":[)";
  // Forty rows share four durations, 0, 10, 20 and 30, ten rows each, so nearly the whole order is
  // decided by how ties are handled.
  for (int i = 0; i < 40; ++i)
    body += (i ? "," : "") + formatText(R"({"id":%d,"duration_ms":%d})", {i, (i % 4) * 10});
  body += "]}";
  const std::string out = tabelaSladow(body, 40);
  std::vector<int> ids;
  // Starts just past the column names and steps from row to row. It ends because the last row
  // closes with a newline, which brings the position to out.size(); without that newline, npos + 1
  // would wrap to 0 and start again at the title.
  for (size_t at = out.find(kRequestHeader) + std::string_view(kRequestHeader).size();
       at < out.size(); at = out.find('\n', at) + 1) {
    // Nine characters cover the left-aligned id, and stoi stops at the padding after it.
    ids.push_back(std::stoi(out.substr(at, 9)));
  }
  std::vector<int> want;
  // Slowest group first, ascending ids within each: 3, 7 up to 39, then 2, 6 up to 38, and so on.
  for (int rest : {3, 2, 1, 0}) {
    for (int i = rest; i < 40; i += 4) want.push_back(i);
  }
  EXPECT_EQ(ids, want);
}

// The other side of the limit from the golden table: 48 bytes fit whole, where 49 were cut. Fields
// left at their defaults print as zeros, and the N+1 column stays blank but keeps its width so the
// URI does not shift.
TEST(RequestRow, UriAtTheCap) {
  records::zadanie z;
  z.ID = 7;
  const std::string uri48 = "/" + std::string(47, 'x');
  z.URI = uri48;
  std::string out;
  wierszZadania(out, z);
  EXPECT_EQ(out, "7               0 ms    0     0 db     " + uri48 + "\n");
}

TEST(ErrorTable, Golden) {
  // Listed slowest first on purpose, to show that a PHP error outranks duration: 3 and 2, at 20
  // and 15 ms, go before the 9000 ms request without one. Within the group the slower comes first.
  // The message of only spaces still counts as an error, though it folds to nothing.
  const char* body = R"({"errors":[
    {"id":1,"uri":"/slow5xx","status":502,"duration_ms":9000,"db_count":3},
    {"id":2,"uri":"/fast","status":500,"duration_ms":15,"db_count":1,"error_file":"/var/www/app/src/Kernel.php",
     "error_line":42,"error_message":"Uncaught Exception:\n  boom\tnow"},
    {"id":3,"uri":"/blank","status":500,"duration_ms":20,"db_count":0,
     "error_file":"/var/www/html/wp-content/plugins/some-plugin/include/file.php","error_line":7,
     "error_message":"   "}]})";
  // The 61-byte path is cut to 59 bytes and an ellipsis before the line number is added, so :7
  // survives the cut.
  EXPECT_EQ(tabelaBledow(body, 20),
            std::string("3 failed requests, showing 3; 2 of them raised a PHP error (those come first, with file and "
                        "line).\n\n") +
                kRequestHeader +
                "3              20 ms  500     0 db     /blank\n"
                "           — /var/www/html/wp-content/plugins/some-plugin/include/file.p…:7\n"
                "2              15 ms  500     1 db     /fast\n"
                "          Uncaught Exception: boom now — /var/www/app/src/Kernel.php:42\n"
                "1            9000 ms  502     3 db     /slow5xx\n");
}

TEST(ErrorTable, NoPhpErrors) {
  // An error_file alone does not make a PHP error. The message decides, so this row gets no detail
  // line and the heading takes its other wording.
  const char* body = R"({"errors":[{"id":1,"uri":"/x","status":504,"duration_ms":30000.2,"error_file":"f.php"}]})";
  EXPECT_EQ(tabelaBledow(body, 20),
            std::string("1 failed requests, showing 1. NONE of them raised a PHP error — these are 5xx responses, so "
                        "the cause is outside PHP's error handler (a fatal before the handler, a timeout, the web "
                        "server, or an upstream). Open one with tarvok_trace to see the queries and outbound calls it "
                        "made.\n\n") +
                kRequestHeader + "1           30000 ms  504     0 db     /x\n");
}

TEST(ErrorTable, CountsPhpErrorsOverTheWholeList) {
  std::string body = R"({"errors":[)";
  for (int i = 0; i < 30; ++i) {
    // Ids 5, 11, 17, 23 and 29 get an empty message, which leaves 25 of 30 with an error. The
    // heading has to say 25 although only 20 rows are shown.
    body += (i ? "," : "") + formatText(R"({"id":%d,"duration_ms":%d,"error_message":"%s"})",
                                        {i, 1000 - i, i % 6 == 5 ? "" : "boom"});
  }
  body += "]}";
  const std::string out = tabelaBledow(body, 20);
  EXPECT_EQ(out.rfind("30 failed requests, showing 20; 25 of them raised a PHP error", 0), 0u);
  size_t details = 0;
  for (size_t at = out.find("boom — :0\n"); at != std::string::npos;
       at = out.find("boom — :0\n", at + 1))
    ++details;
  // Rows with an error sort first and there are 25 of them, so all 20 rows shown carry a detail
  // line. With neither file nor line in the answer, that line ends in ":0".
  EXPECT_EQ(details, 20u);
}

// ---- single trace ----

TEST(TraceCard, Golden) {
  // The two durations differ on purpose. The title uses the outer 1234.5, while "everything else"
  // is the record's own 1230 less 400.4 of database time, 829.6 shown as 830; the 320 ms of listed
  // outbound calls are not taken off. In the record n1 is a number, where the trace list has a
  // bool.
  const char* body = R"({"id":9,"ts":"2024-05-01 10:00:00","uri":"/checkout","status":500,"duration_ms":1234.5,
    "record":{"method":"POST","host":"h","php_ver":"8.2.1","duration_ms":1230,"db_ms":400.4,"db_count":25,
      "file_ms":12.5,"cpu_user_ms":300.5,"cpu_sys_ms":20.2,"memory_peak_mb":64.25,"n1":2,"profiled":0,
      "queries":[{"ms":1.5,"sql":"SELECT 1"},{"ms":250.25,"sql":"SELECT *\n  FROM big"}],
      "components":[{"name":"core","ms":100,"pct":8.1},{"name":"plugin:x","ms":600.5,"pct":48.66}],
      "errors":[{"message":"Warning:\nundefined index","file":"/a.php","line":3}],
      "http":[{"ms":10,"url":"https://api.a/1"},{"ms":300,"url":"https://api.b/2"},{"ms":10,"url":"https://api.c/3"}]}})";
  EXPECT_EQ(kartaSladu(body),
            "POST /checkout → 500, 1234 ms, 2024-05-01 10:00:00 (PHP 8.2.1)\n"
            "\n"
            "where the time went: database 400 ms in 25 queries · everything else 830 ms\n"
            "cpu 300 ms user + 20 ms sys · peak memory 64.2 MB · files 12 ms · N+1 pattern detected · not profiled, "
            "so no component breakdown\n"
            "\n"
            "errors (1):\n"
            "  Warning: undefined index — /a.php:3\n"
            "\n"
            "outbound HTTP (3, slowest first):\n"
            "    300.0 ms  https://api.b/2\n"
            "     10.0 ms  https://api.a/1\n"
            "     10.0 ms  https://api.c/3\n"
            "\n"
            "components (2, most expensive first):\n"
            "    600.5 ms  48.7%  plugin:x\n"
            "    100.0 ms   8.1%  core\n"
            "\n"
            "slowest queries (2 recorded, showing 2):\n"
            "    250.2 ms  SELECT * FROM big\n"
            "      1.5 ms  SELECT 1\n");
}

TEST(TraceCard, EmptyAndNotes) {
  // The title keeps its separators around empty fields, hence the two leading spaces and the "(PHP
  // )". Sections with no entries vanish together with their headings.
  EXPECT_EQ(kartaSladu("{}"),
            "  → 0, 0 ms,  (PHP )\n"
            "\n"
            "where the time went: database 0 ms in 0 queries · everything else 0 ms\n"
            "cpu 0 ms user + 0 ms sys · peak memory 0.0 MB · files 0 ms · not profiled, so no component breakdown\n");
  const std::string profiled = kartaSladu(R"({"record":{"profiled":1,"n1":0,"db_ms":50,"duration_ms":20}})");
  // 20 less 50 gives -30, and the difference is not clamped to zero. The newline right after
  // "files 0 ms" also proves that neither the N+1 remark nor the "not profiled" remark was added.
  EXPECT_NE(profiled.find("everything else -30 ms\ncpu 0 ms user + 0 ms sys · peak memory 0.0 MB · files 0 ms\n"),
            std::string::npos)
      << profiled;
}

TEST(TraceCard, SectionLimits) {
  // Each list is longer than its section might show: outbound calls stop at 5 and queries at 8,
  // while all 15 errors are printed. The headings give the full counts.
  std::string http, queries, errors;
  for (int i = 0; i < 12; ++i)
    http += (i ? "," : "") + formatText(R"({"ms":%d,"url":"u%d"})", {i % 3, i});
  for (int i = 0; i < 10; ++i)
    queries += (i ? "," : "") + formatText(R"({"ms":%d,"sql":"q%d"})", {i, i});
  for (int i = 0; i < 15; ++i) errors += (i ? "," : "") + formatText(R"({"message":"e%d"})", {i});
  const std::string out =
      kartaSladu(R"({"record":{"profiled":1,"http":[)" + http + "],\"queries\":[" + queries +
                 "],\"errors\":[" + errors + "]}}");
  EXPECT_NE(out.find("\nerrors (15):\n"), std::string::npos);
  EXPECT_NE(out.find("  e14 — :0\n"), std::string::npos);
  // Equal durations keep the answer's order: u2, u5, u8, u11 then u1.
  EXPECT_NE(out.find("\noutbound HTTP (12, slowest first):\n"
                     "      2.0 ms  u2\n      2.0 ms  u5\n      2.0 ms  u8\n      2.0 ms  u11\n      1.0 ms  u1\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nslowest queries (10 recorded, showing 8):\n      9.0 ms  q9\n"), std::string::npos);
  // With durations equal to the index, the eight slowest are q9 down to q2, so q1 is the first one
  // left out.
  EXPECT_EQ(out.find("q1\n"), std::string::npos);
}

// ---- comparison and alerts ----

TEST(CompareTable, Golden) {
  const char* body = R"({"a":{"from":"2024-05-01","to":"2024-05-02"},"b":{"from":"2024-05-02","to":"2024-05-03"},
    "a_stats":{"requests":1000,"avg_ms":100,"p95_ms":200,"error_rate":0.01,"errors_5xx":3,"errors_php":4,"db_ms_share":0},
    "b_stats":{"requests":1200,"avg_ms":104.96,"p95_ms":260,"error_rate":0.015,"errors_5xx":5,"errors_php":1,
               "db_ms_share":0.3}})";
  // The average rises by 4.96%, which prints as +5.0% but gets no mark, because the threshold is
  // tested on the unrounded change. Requests show a dash although A is not zero: more traffic is
  // neither better nor worse. The two error counts leave the change column empty.
  EXPECT_EQ(tabelaPorownania(body),
            "A (before): 2024-05-01 → 2024-05-02\n"
            "B (after):  2024-05-02 → 2024-05-03\n"
            "\n"
            "                          A            B       change\n"
            "requests               1000         1200            —\n"
            "p95                200.0 ms     260.0 ms +30.0% worse\n"
            "avg                100.0 ms     105.0 ms        +5.0%\n"
            "error rate             1.0%         1.5% +50.0% worse\n"
            "database               0.0%        30.0%            —\n"
            "5xx                       3            5\n"
            "PHP errors                4            1\n"
            "\n"
            "\"better\"/\"worse\" is marked from 5% change upward; below that treat it as noise.\n");
}

// Negative zero prints as zero however the service wrote it.
TEST(CompareTable, NegativeZeroPrintsLikeZero) {
  // Covers both spellings, the integer -0 and the decimal -0.0. A sign that survived decoding
  // would print as "-0.0 ms" and break the comparison with plain zero.
  const std::string zero = tabelaPorownania(R"({"a_stats":{"p95_ms":0},"b_stats":{"p95_ms":0}})");
  EXPECT_EQ(tabelaPorownania(R"({"a_stats":{"p95_ms":-0},"b_stats":{"p95_ms":-0.0}})"), zero);
  EXPECT_EQ(tabelaKomponentow(R"({"components":[{"name":"a","self_ms":-0.0}]})", 5),
            tabelaKomponentow(R"({"components":[{"name":"a","self_ms":-0}]})", 5));
}

TEST(CompareTable, EmptyAnswer) {
  // With A at zero there is no base for a percentage, so the change is a dash instead of a
  // division by zero. Missing periods leave the arrow with nothing on either side.
  EXPECT_EQ(tabelaPorownania("{}"),
            "A (before):  → \n"
            "B (after):   → \n"
            "\n"
            "                          A            B       change\n"
            "requests                  0            0            —\n"
            "p95                  0.0 ms       0.0 ms            —\n"
            "avg                  0.0 ms       0.0 ms            —\n"
            "error rate             0.0%         0.0%            —\n"
            "database               0.0%         0.0%            —\n"
            "5xx                       0            0\n"
            "PHP errors                0            0\n"
            "\n"
            "\"better\"/\"worse\" is marked from 5% change upward; below that treat it as noise.\n");
}

TEST(CompareRow, MarksFromFivePercent) {
  struct Case {
    double a, b;
    const char* want;
  };
  // Both edges of the threshold are included: 95 and 105 against 100 are marked, 104.96 is not.
  // Lower is better in this row. No change prints as 0.0% without a sign, and a start of zero
  // gives a dash, while a fall to zero is a plain -100.0%.
  const Case cases[] = {
      {200, 180, "p95                200.0 ms     180.0 ms -10.0% better\n"},
      {100, 95, "p95                100.0 ms      95.0 ms -5.0% better\n"},
      {100, 105, "p95                100.0 ms     105.0 ms  +5.0% worse\n"},
      {100, 104.96, "p95                100.0 ms     105.0 ms        +5.0%\n"},
      {100, 100, "p95                100.0 ms     100.0 ms         0.0%\n"},
      {0, 50, "p95                  0.0 ms      50.0 ms            —\n"},
      {100, 0, "p95                100.0 ms       0.0 ms -100.0% better\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    wierszPorownania(out, "p95", " ms", c.a, c.b);
    EXPECT_EQ(out, c.want) << c.a << " → " << c.b;
  }
}

TEST(AlertTable, Golden) {
  // The ratios are 1.3, none, 2.0 and 1.5 in the order given, so sorting has to move rows. Sorting
  // by raw value would put the first alert on top and the 0.02 one last.
  const char* body = R"({"alerts":[
    {"host":"big.example.com","site_id":"s1","rule":"p95","value":260,"threshold":200},
    {"host":"zero.example.com","rule":"errors","value":5,"threshold":0},
    {"host":"small.example.com","rule":"error_rate","value":0.02,"threshold":0.01},
    {"host":"a-very-long-hostname-30-byte.x","rule":"p95_over_a_long_limit","value":3,"threshold":2}]})";
  // A threshold of zero is not divided by; it counts as 0.0x and sinks to the end. Decimals follow
  // the size of the number: 0.020, 3.0 and 260. The 30-byte host and the 21-byte rule are cut to
  // 24 and 18 columns, ellipsis included.
  EXPECT_EQ(tabelaAlertow(body),
            "4 alerts firing, worst overrun first (over = how many times the value exceeds its threshold).\n"
            "\n"
            "site                     rule                      value    threshold     over\n"
            "small.example.com        error_rate                0.020        0.010     2.0x\n"
            "a-very-long-hostname-30… p95_over_a_long_l…          3.0          2.0     1.5x\n"
            "big.example.com          p95                         260          200     1.3x\n"
            "zero.example.com         errors                      5.0            0     0.0x\n"
            "\n"
            "Pass a site_id to tarvok_overview or tarvok_traces to see what is behind one.\n");
}

}  // namespace
}  // namespace tarvok
