// SPDX-License-Identifier: Apache-2.0
#include "tools/tools.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/wall_clock.h"
#include "reports/pretty.h"
#include "reports/reports.h"
#include "tools/toolset.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Turns tool arguments into console API requests. Each handler returns a Plan, the request plus
// the renderer for its reply, or an argument error, and sends nothing itself. Handlers bound to a
// site pass idSerwisu first and then build their path with sitePath; windowed ones take from and
// to from zakresOkna. buildCatalogue ties the handlers to names, descriptions and schemas,
// cloudTools keeps that list for the process, demoTools filters a copy of it, and startCloud joins
// it to a URL and a token source.
constexpr const char* kSiteId = "Site id from tarvok_sites.";
// Shared only by tools whose handler falls back to 1440 minutes; tarvok_overview has its own text
// because its handler falls back to 60.
constexpr const char* kWindow = "How far back to look. Default 1440.";

// Only the site id goes through segment. rest is appended as it stands, so it must be a fixed path
// that begins with a slash, never text from an argument.
std::string sitePath(const std::string& site, std::string_view rest) {
  std::string p = "/console/v1/sites/" + segment(site);
  p.append(rest);
  return p;
}

// The arguments are ignored, yet the parameter stays so that the function fits the same catalogue
// slot as the other handlers.
StatusOr<Plan> sites(const Arguments&) { return planGET("/console/v1/sites", {}, tabelaSerwisow); }

StatusOr<Plan> overview(const Arguments& a) {
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  // 12 and 10 cap the two lists of the report, the slowest URLs and the breakdown of where the
  // time goes. They are fixed, as this tool has no limit argument.
  return planGET(sitePath(*site, "/overview"), zakresOkna(a, 60),
                 [](std::string_view b) { return podsumowaniePrzegladu(b, 12, 10); });
}

StatusOr<Plan> slowPages(const Arguments& a) {
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  // Asks the same endpoint as overview, but over a day by default and with 0 for the second list,
  // which leaves the URLs as the subject. limit is read now and captured by value because the
  // renderer runs after this function and its arguments are gone.
  return planGET(sitePath(*site, "/overview"), zakresOkna(a, 1440),
                 [limit = liczba(a, "limit", 25)](std::string_view b) {
                   return podsumowaniePrzegladu(b, limit, 0);
                 });
}

// The site reports whose limit only cuts the rendered list.
template <std::string (*Render)(std::string_view, int64_t)>
StatusOr<Plan> windowReport(const Arguments& a, std::string_view rest) {
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  // limit is not part of the query, so the reply has the same size whatever the caller asks for;
  // only the rendering is cut.
  return planGET(sitePath(*site, rest), zakresOkna(a, 1440),
                 [limit = liczba(a, "limit", 20)](std::string_view b) { return Render(b, limit); });
}

StatusOr<Plan> slowQueries(const Arguments& a) {
  return windowReport<tabelaZapytan>(a, "/queries/slow");
}
StatusOr<Plan> components(const Arguments& a) {
  return windowReport<tabelaKomponentow>(a, "/components");
}
StatusOr<Plan> errors(const Arguments& a) { return windowReport<tabelaBledow>(a, "/errors"); }

StatusOr<Plan> traces(const Arguments& a) {
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  Query q = zakresOkna(a, 1440);
  // Used twice: sent in the query to bound the reply, and captured by the renderer to bound the
  // list. Both must get the same number.
  const int64_t limit = liczba(a, "limit", 50);
  q["limit"] = {num(limit)};
  // Filters are sent only when positive. With min_ms 500 the query gains min_ms=500; with 0, a
  // negative number or no argument it has no such key, so the service sees no filter.
  if (const int64_t minMs = liczba(a, "min_ms", 0); minMs > 0) q["min_ms"] = {num(minMs)};
  if (const int64_t status = liczba(a, "status", 0); status > 0) q["status"] = {num(status)};
  return planGET(sitePath(*site, "/traces"), std::move(q),
                 [limit](std::string_view b) { return tabelaSladow(b, limit); });
}

// A trace is addressed by its own id, so no site_id is asked for and the path is not under a site.
StatusOr<Plan> trace(const Arguments& a) { return tracePlan(a, "/console/v1/traces/", kartaSladu); }

StatusOr<Plan> compare(const Arguments& a) {
  // Each pair is the tool's argument name, then the query name the console expects; the word order
  // is swapped between the two.
  static constexpr std::pair<const char*, const char*> kBounds[] = {
      {"from_a", "a_from"}, {"to_a", "a_to"}, {"from_b", "b_from"}, {"to_b", "b_to"}};
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  Query q;
  for (const auto& [arg, name] : kBounds) {
    // A bound that is absent, 0 or negative is left out rather than reported as an error.
    if (const int64_t v = liczba(a, arg, 0); v > 0) q[name] = {num(v)};
  }
  // The default ranges apply only when no bound at all was given. A single bound, say from_a
  // alone, is sent by itself and nothing is filled in around it.
  if (q.empty()) {
    // One reading, so that B starts exactly where A ends.
    const int64_t now = nowUnix();
    // 172800 s is two days and 86400 s one. With now = 1000000, A runs from 827200 to 913600 and B
    // from 913600 to 1000000.
    q["a_from"] = {num(now - 172800)};
    q["a_to"] = {num(now - 86400)};
    q["b_from"] = {num(now - 86400)};
    q["b_to"] = {num(now)};
  }
  return planGET(sitePath(*site, "/compare"), std::move(q), tabelaPorownania);
}

StatusOr<Plan> alerts(const Arguments&) { return planGET("/console/v1/alerts", {}, tabelaAlertow); }

StatusOr<Plan> profileUrl(const Arguments& a) {
  StatusOr<std::string> site = idSerwisu(a);
  if (!site) return site.status();
  const std::string prefix = tekst(a, "url_prefix", "");
  if (prefix.empty())
    return Status::invalidArgument("url_prefix is required, for example /checkout");
  // The body is assembled as text: minutes goes in as a bare number, while the prefix comes from
  // the caller and must pass through writeString to become a JSON string. For /checkout with no
  // minutes the result is {"minutes":10,"url_prefix":"/checkout"}.
  std::string body = "{\"minutes\":" + num(liczba(a, "minutes", 10)) + ",\"url_prefix\":";
  writeString(body, prefix);
  body.push_back('}');
  // Built by hand because planGET always makes a GET without a body. The query stays empty, and
  // the reply is shown as indented JSON.
  return Plan{ConsoleRequest{"POST", sitePath(*site, "/profile"), {}, std::move(body)}, ladnie};
}

// The push order is the order clients see. The bool after each handler is the zapis flag that
// demoTools filters on, so a new tool that changes anything must set it to true. Defaults quoted
// in the descriptions are plain text and must be kept equal to the numbers in the handlers.
std::vector<toolSpec> buildCatalogue() {
  // For tools without arguments: the schema then has an empty properties object and no required
  // list.
  const json none = json::object();
  const std::vector<std::string> site = {"site_id"};
  std::vector<toolSpec> c;
  c.push_back({"tarvok_sites",
               "List the PHP sites this token can see, with requests, p95 latency and error rate. "
               "Start here: every other tool needs a site_id from this list.",
               schemaText(none, {}), sites, false, "Sites"});
  c.push_back({"tarvok_overview",
               "Headline numbers for one site over a time window: requests, errors, p50/p95/p99 "
               "latency, database share and N+1 count. Use this before digging into anything else.",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer",
                                       "How far back to look, in minutes. Default 60."}}),
                          site),
               overview, false, "Site overview"});
  c.push_back({"tarvok_slow_pages",
               "The slowest URLs on a site, with request counts and p95, from the request "
               "timeseries. Answers \"which page is slow\".",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer", kWindow},
                                      {"limit", "integer",
                                       "How many URLs to return. Default 25."}}),
                          site),
               slowPages, false, "Slowest pages"});
  c.push_back({"tarvok_slow_queries",
               "SQL fingerprints ordered by time spent, with call counts and the caller when "
               "known. Literals are already masked. Answers \"which query is slow\".",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer", kWindow},
                                      {"limit", "integer",
                                       "How many queries to return. Default 20."}}),
                          site),
               slowQueries, false, "Slowest SQL queries"});
  c.push_back({"tarvok_components",
               "Time attributed to each plugin, theme or vendor package on profiled requests. "
               "Answers \"which plugin is slowing the site down\". Empty when function profiling "
               "is off.",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer", kWindow},
                                      {"limit", "integer",
                                       "How many components to return. Default 20."}}),
                          site),
               components, false, "Time by plugin or package"});
  c.push_back({"tarvok_errors",
               "Requests that failed on a site: PHP errors and warnings with file and line where "
               "PHP raised one, plus 5xx responses that carry no PHP error. Pass an id to "
               "tarvok_trace to see what one of them did.",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer", kWindow},
                                      {"limit", "integer", "How many to return. Default 20."}}),
                          site),
               errors, false, "Failed requests"});
  c.push_back({"tarvok_traces",
               "Recent requests for a site. Filter with min_ms and status to find the bad ones, "
               "then pass an id to tarvok_trace.",
               schemaText(properties({{"site_id", "string", kSiteId},
                                      {"window_minutes", "integer", kWindow},
                                      {"min_ms", "integer", "Only requests slower than this."},
                                      {"status", "integer", "Only this HTTP status, e.g. 500."},
                                      {"limit", "integer", "How many to return. Default 50."}}),
                          site),
               traces, false, "Recent requests"});
  c.push_back({"tarvok_trace",
               "One request in full: wall time split into PHP, database and outbound HTTP, every "
               "query, every external call, errors, and the component breakdown when the request "
               "was profiled.",
               schemaText(properties({{"trace_id", "string", "Trace id from tarvok_traces."}}),
                          {"trace_id"}),
               trace, false, "One request in full"});
  c.push_back(
      {"tarvok_compare",
       "Two time ranges for one site side by side. Use it to check whether a deployment, a plugin "
       "update or a configuration change made things better or worse.",
       schemaText(properties({{"site_id", "string", kSiteId},
                              {"from_a", "integer",
                               "Start of range A (the earlier one), unix seconds. Without any "
                               "range: the day before yesterday's 24 h against the last 24 h."},
                              {"to_a", "integer", "End of range A, unix seconds."},
                              {"from_b", "integer", "Start of range B, unix seconds."},
                              {"to_b", "integer", "End of range B, unix seconds."}}),
                  site),
       compare, false, "Compare two time ranges"});
  c.push_back({"tarvok_alerts",
               "Alerts currently firing across every site this token can see, worst overrun first.",
               schemaText(none, {}), alerts, false, "Firing alerts"});
  c.push_back(
      {"tarvok_profile_url",
       "Turn on per-function profiling for one URL prefix for a few minutes, so the next requests "
       "to it get a plugin-level breakdown. This is the only tool that changes anything, and it "
       "needs an owner or member token. Profiling costs a few percent while it is on and switches "
       "itself off.",
       schemaText(properties({{"site_id", "string", kSiteId},
                              {"url_prefix", "string",
                               "Path prefix to profile, for example /checkout."},
                              {"minutes", "integer", "How long to keep it on. Default 10."}}),
                  {"site_id", "url_prefix"}),
       profileUrl, true, "Profile a URL prefix", /*idempotent=*/true});
  return c;
}

}  // namespace

StatusOr<std::string> idSerwisu(const Arguments& a) {
  std::string id = tekst(a, "site_id", "");
  if (id.empty())
    return Status::invalidArgument("site_id is required; call tarvok_sites first to get one");
  // A non-empty id can still fail here, when it cannot serve as a path segment.
  return idForPath("site_id", std::move(id));
}

Query zakresOkna(const Arguments& a, int64_t defaultMinutes) {
  int64_t n = liczba(a, "window_minutes", defaultMinutes);
  // Replaced before the arithmetic below, which relies on n being positive; a negative n would put
  // from after to.
  if (n <= 0) n = defaultMinutes;
  const int64_t now = nowUnix();
  // n is positive here, so an overflow can only be downwards: a window that
  // reaches past the start of 64-bit time means "from the beginning".
  int64_t span = 0, from = 0;
  // The subtraction is evaluated only if the product fitted, so span is valid there. With n = 60
  // and now = 1000000, span is 3600 and from is 996400.
  if (__builtin_mul_overflow(n, int64_t{60}, &span) || __builtin_sub_overflow(now, span, &from)) {
    from = std::numeric_limits<int64_t>::min();
  }
  return {{"from", {num(from)}}, {"to", {num(now)}}};
}

const std::vector<toolSpec>& cloudTools() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned reference stays valid while the process runs.
  static const std::vector<toolSpec> c = buildCatalogue();
  return c;
}

const std::vector<toolSpec>& demoTools() {
  static const std::vector<toolSpec> c = [] {
    // A copy, because the cloud list is const and shared with other callers. Dropping the flagged
    // entry leaves ten tools in the same order.
    std::vector<toolSpec> tools = cloudTools();
    std::erase_if(tools, [](const toolSpec& t) { return t.zapis; });
    return tools;
  }();
  return c;
}

StatusOr<Toolset> startCloud(std::string_view url, std::string_view token) {
  if (token.empty())
    return Status::invalidArgument("cloud mode needs TARVOK_TOKEN (console token from Settings).");
  // The token is copied into the closure since the view may not outlive this call. The source then
  // returns that same token for every request.
  return Toolset{cloudTools(), std::string(url), [token = std::string(token)] { return token; }};
}

}  // namespace tarvok
