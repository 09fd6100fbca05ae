// SPDX-License-Identifier: Apache-2.0
#include "tools/local.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/arguments.h"
#include "tools/collector_token.h"
#include "reports/domains_report.h"
#include "reports/pretty.h"
#include "reports/reports.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Builds the plans of local mode's tools: a handler reads its arguments leniently, picks a path
// and a query, and names the function that turns the response body into the tool's text. A
// required id that is missing or unusable ends as a Status before there is a plan. The handlers
// share no mutable state, and the catalogue that lists them is built once. startLocal joins that
// catalogue to a base address and a token source.
constexpr const char* kDefaultCollector = "http://127.0.0.1:9191";

StatusOr<Plan> sites(const Arguments& a) {
  // The limit is not part of the query: it is read now and captured by value, because the renderer
  // runs later, when the response body is there, and cuts the table itself.
  return planGET("/api/v1/domains", parametrOkna(a, 1440),
                 [limit = liczba(a, "limit", 40)](std::string_view b) {
                   return tabelaDomen(b, limit);
                 });
}

// The reports of one domain, shown as the collector wrote them.
StatusOr<Plan> domainReport(const Arguments& a, std::string_view prefix, std::string_view rest) {
  StatusOr<std::string> domain = wymaganaDomena(a);
  if (!domain) return domain.status();
  std::string path(prefix);
  // Escaping comes after the check in wymaganaDomena and keeps the id one segment: "a/b" goes in
  // as "a%2Fb", so rest still follows the whole id.
  path.append(segment(*domain)).append(rest);
  return planGET(std::move(path), parametrOkna(a, 1440), ladnie);
}

StatusOr<Plan> overview(const Arguments& a) {
  return domainReport(a, "/api/v1/domains/", "/stats");
}
StatusOr<Plan> diagnose(const Arguments& a) { return domainReport(a, "/api/v1/diagnostics/", ""); }

// The window plus the domain filter, which these tools take from site_id
// only: an empty one asks about every domain.
Query filteredWindow(const Arguments& a) {
  Query q = parametrOkna(a, 1440);
  // The value travels in the query, not in the path, so it needs neither idForPath nor segment.
  if (std::string d = tekst(a, "site_id", ""); !d.empty()) q["domain"] = {std::move(d)};
  return q;
}

StatusOr<Plan> slowQueries(const Arguments& a) {
  return planGET("/api/v1/queries/slow", filteredWindow(a),
                 [limit = liczba(a, "limit", 20)](std::string_view b) {
                   return tabelaZapytan(b, limit);
                 });
}

StatusOr<Plan> components(const Arguments& a) {
  return planGET("/api/v1/components", filteredWindow(a),
                 [limit = liczba(a, "limit", 20)](std::string_view b) {
                   return tabelaKomponentow(b, limit);
                 });
}

StatusOr<Plan> traces(const Arguments& a) {
  Query q = filteredWindow(a);
  // Here the collector gets the limit, since ladnie takes none; the default 50 is sent too.
  q["limit"] = {num(liczba(a, "limit", 50))};
  // Zero stands for "no filter", so a missing, unreadable or negative value leaves the key out. A
  // status of "404" given as text still filters by 404, while "abc" reads as 0 and does not.
  if (const int64_t minMs = liczba(a, "min_ms", 0); minMs > 0) q["min_ms"] = {num(minMs)};
  if (const int64_t status = liczba(a, "status", 0); status > 0) q["status"] = {num(status)};
  return planGET("/api/v1/traces", std::move(q), ladnie);
}

StatusOr<Plan> trace(const Arguments& a) { return tracePlan(a, "/api/v1/traces/", ladnie); }

StatusOr<Plan> alerts(const Arguments&) { return planGET("/api/v1/alerts", {}, ladnie); }

StatusOr<Plan> phpVersions(const Arguments& a) {
  return planGET("/api/v1/php-versions", parametrOkna(a, 1440), ladnie);
}

std::vector<toolSpec> buildCatalogue() {
  const json none = json::object();
  const json domain = properties({
      {"site_id", "string", "Domain name, as returned by tarvok_sites."},
      {"window_minutes", "integer", "How far back to look, in minutes."},
  });
  // Both texts describe the same two arguments and differ in whether site_id must be given.
  const auto required = schemaText(domain, {"site_id"});
  const auto optional = schemaText(domain, {});
  const auto empty = schemaText(none, {});
  // The defaults quoted in the descriptions (1440, 40, 50) repeat numbers written in the handlers,
  // so a change to one needs the other.
  return {
      {"tarvok_sites",
       "List the domains this collector sees, with requests, p95 latency and error rate. "
       "Start here.",
       schemaText(properties({{"window_minutes", "integer", "How far back to look. Default 1440."},
                              {"limit", "integer",
                               "How many domains to return, slowest first. Default 40."}}),
                  {}),
       sites, false, "Domains"},
      {"tarvok_overview",
       "Headline numbers for one domain: requests, errors, latency percentiles and database share.",
       required, overview, false, "Domain overview"},
      {"tarvok_diagnose",
       "The collector's own read of what is wrong with a domain: a health score, findings in plain "
       "language and what to look at first. The fastest way to start.",
       required, diagnose, false, "Diagnose a domain"},
      {"tarvok_slow_queries",
       "SQL fingerprints ordered by time spent, with call counts. Literals are masked.", optional,
       slowQueries, false, "Slowest SQL queries"},
      {"tarvok_components",
       "Time attributed to each plugin, theme or vendor package on profiled requests.", optional,
       components, false, "Time by plugin or package"},
      {"tarvok_traces",
       "Recent requests. Filter by domain, minimum duration and status, then pass an id to "
       "tarvok_trace.",
       schemaText(properties({{"site_id", "string", "Domain name."},
                              {"window_minutes", "integer", "How far back to look. Default 1440."},
                              {"min_ms", "integer", "Only requests slower than this."},
                              {"status", "integer", "Only this HTTP status."},
                              {"limit", "integer", "How many to return. Default 50."}}),
                  {}),
       traces, false, "Recent requests"},
      {"tarvok_trace",
       "One request in full: timing split, every query, outbound calls, errors and components.",
       schemaText(properties({{"trace_id", "string", "Trace id from tarvok_traces."}}),
                  {"trace_id"}),
       trace, false, "One request in full"},
      {"tarvok_alerts", "Alerts currently firing on this server.", empty, alerts, false,
       "Firing alerts"},
      {"tarvok_php_versions",
       "Which PHP versions the traced sites run, and how much traffic each one carries.", empty,
       phpVersions, false, "PHP versions"},
  };
}

}  // namespace

Query parametrOkna(const Arguments& a, int64_t defaults) {
  // The default replaces a missing or unreadable window only; 0 or a negative number is passed on
  // as given. "90 min" gives 90.
  return {{"window", {num(liczba(a, "window_minutes", defaults))}}};
}

StatusOr<std::string> wymaganaDomena(const Arguments& a) {
  std::string d = tekst(a, "site_id", "");
  // A site_id that is not blank decides alone: if it is "..", the call is refused even when domain
  // holds a usable name. Each branch passes its own argument name, so the message names the one
  // the caller used.
  if (!d.empty()) return idForPath("site_id", std::move(d));
  d = tekst(a, "domain", "");
  if (d.empty())
    return Status::invalidArgument("site_id (the domain) is required; call tarvok_sites first");
  return idForPath("domain", std::move(d));
}

const std::vector<toolSpec>& narzedziaLokalne() {
  // Built on the first call; initialization of a local static is thread-safe, and the returned
  // reference stays valid until the program exits.
  static const std::vector<toolSpec> catalogue = buildCatalogue();
  return catalogue;
}

Toolset startLocal(std::string_view url, std::string_view sekret) {
  const std::string base = url.empty() ? std::string(kDefaultCollector) : std::string(url);
  // Holds its own copy of the secret, as the view passed in may not outlive this call.
  const tokenLokalny signer{std::string(sekret), "admin", "tarvok-mcp"};
  // The lambda carries the signer by value and signs at each call, so a token's times count from
  // the request, not from startup.
  return {narzedziaLokalne(), base, [signer] { return signer.podpisz(); }};
}

}  // namespace tarvok
