// SPDX-License-Identifier: Apache-2.0
#include "reports/reports.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "reports/reply.h"
#include "reports/reply_records.h"
#include "reports/pretty.h"
#include "reports/text_format.h"

namespace tarvok {

using namespace records;

namespace {

// Number of rows a limit lets through; a limit of zero or less shows none.
size_t rows(int64_t limit, size_t n) {
  // This test must come before the cast: -1 turned into uint64_t is a huge number, which would let
  // through all n rows. Below it the comparison is made in 64 bits and the limit is narrowed only
  // when it is less than n, so the cast to size_t loses nothing. A limit of 10 over 3 entries
  // gives 3.
  if (limit <= 0) return 0;
  return static_cast<uint64_t>(limit) < n ? static_cast<size_t>(limit) : n;
}

// The "showing %d" figure: the limit itself when it is below the count, so a
// limit of zero or less is reported as given.
int64_t showing(int64_t limit, size_t n) {
  // The count is made signed before comparing; compared as unsigned, a limit of -1 would look
  // larger than the count and the figure would be n. So 10 over 3 gives 3, and -1 gives -1 while
  // rows() gives 0.
  return std::min<int64_t>(limit, static_cast<int64_t>(n));
}

// The entries in report order: highest key first, stable, so that rows with
// equal keys keep the order in which the answer gave them. Sorting small
// (key, pointer) pairs instead of the records keeps an answer of 20,000
// fingerprints cheap.
template <class T, class Key>
auto descending(const std::vector<T>& v, Key key) {
  // The key has whatever type the caller's function returns: a double, or a pair of bool and
  // double for failed requests. The pointer leads into v, so the vector must outlive the result
  // and must not grow while it is in use. Callers keep the decoded reply in a local until they
  // return.
  struct Row {
    std::invoke_result_t<Key&, const T&> key;
    const T* item;
  };
  std::vector<Row> order;
  order.reserve(v.size());
  // The key is computed here once per entry, not on every comparison of the sort.
  for (const T& x : v) order.push_back({key(x), &x});
  // The comparison has to be strict. With >= two equal keys would each come before the other,
  // which breaks what stable_sort requires and also loses the order of the reply among equals.
  std::stable_sort(order.begin(), order.end(),
                   [](const Row& a, const Row& b) { return a.key > b.key; });
  return order;
}

}  // namespace

// The duration heading is 10 wide because wierszZadania prints 7 digits' width and then " ms". A
// change to one format needs the same change in the other.
void requestHeader(std::string& out) {
  appendFormat(out, "%-9s %10s  %3s %5s     %s\n", {"id", "duration", "st", "db", "url"});
}

// The N+1 mark is exactly the 4 characters its field is padded to, so the URL starts in the same
// column whether or not the mark is there.
void wierszZadania(std::string& out, const zadanie& z) {
  appendFormat(out, "%-9d %7.0f ms  %3d %5d db%-4s %s\n",
               {z.ID, z.DurationMs, z.Status, z.DBCount, z.N1 ? " N+1" : "", przytnij(z.URI, 48)});
}

std::string tabelaSerwisow(std::string_view body) {
  // The document is a local of the renderer because the decoded texts point into it. It must be
  // declared before the reply and stay unparsed again until the output is built; the returned
  // string owns its own characters. The other renderers follow the same pattern.
  Document doc;
  StatusOr<SitesReply> loaded = readSome<SitesReply>(doc, body);
  // A body that is not JSON, or has a value of the wrong kind, is still shown: it goes to ladnie
  // whole and the reason for the refusal is dropped. A body of null is not a failure; it decodes
  // to an empty list and gets the message below.
  if (!loaded) return ladnie(body);
  SitesReply& o = *loaded;
  if (o.sites.empty()) {
    return "No sites report to this account yet. Install the collector on a server and connect it "
           "with a server key.";
  }
  std::string out;
  appendFormat(out, "%d sites. Pass site_id to the other tools.\n\n", {o.sites.size()});
  appendFormat(out, "%-38s %-32s %-10s %-9s %8s %9s %8s %7s\n",
               {"site_id", "host", "app", "server", "requests", "p95 ms", "errors", "db %"});
  for (const SiteEntry& w : o.sites) {
    // A site without stats keeps its row, with zeros in the figures, so its id can still be found
    // here.
    const SiteStats s = w.stats.value_or(SiteStats{});
    appendFormat(
        out, "%-38s %-32s %-10s %-9s %8d %9.1f %7.1f%% %6.0f%%\n",
        {w.site.id, przytnij(w.site.host, 32), przytnij(w.site.app, 10), przytnij(w.serverName, 9),
         s.requests, s.p95Ms, s.errorRate * 100, s.dbShare * 100});
  }
  return out;
}

// A limit of zero or less removes its section entirely, heading included. The list reports differ:
// they keep the heading and show no rows.
std::string podsumowaniePrzegladu(std::string_view body, int64_t limitUrl, int64_t componentLimit) {
  Document doc;
  StatusOr<Overview> loaded = readSome<Overview>(doc, body);
  if (!loaded) return ladnie(body);
  Overview& o = *loaded;
  std::string out;
  appendFormat(out, "%s (%s) on %s, last seen %s\n",
               {o.site.host, o.site.app, o.serverName, o.lastSeenAt});
  // Tested first because reading an empty optional is undefined. The rest of the overview does not
  // depend on these figures.
  if (o.stats) {
    const OverviewStats& s = *o.stats;
    appendFormat(out,
                 "\nrequests %d · p95 %.0f ms · avg %.0f ms · errors %.2f%% (%d 5xx, %d PHP) · "
                 "database %.0f%% of time · profiled %d\n",
                 {s.requests, s.p95Ms, s.avgMs, s.errorRate * 100, s.errors5xx, s.errorsPhp,
                  s.dbShare * 100, s.profiled});
  }
  if (!o.phpVersions.empty()) appendFormat(out, "PHP: %v\n", {o.phpVersions});
  // Both conditions guard the heading as well as the rows, so it cannot announce zero or a
  // negative number of URLs.
  if (limitUrl > 0 && !o.topUris.empty()) {
    const auto urls = descending(o.topUris, [](const UriStats& a) { return a.p95Ms; });
    appendFormat(
        out, "\nSlowest URLs (%d of %d, slowest first by p95):\n%-56s %8s %9s\n",
        {showing(limitUrl, o.topUris.size()), o.topUris.size(), "url", "requests", "p95 ms"});
    // rows() is at most the number of URLs, and urls has one entry for each, so the index stays in
    // range for any limit.
    for (size_t i = 0; i < rows(limitUrl, o.topUris.size()); ++i) {
      const UriStats& a = *urls[i].item;
      appendFormat(out, "%-56s %8d %9.1f\n", {przytnij(a.uri, 56), a.requests, a.p95Ms});
    }
  }
  if (componentLimit > 0 && !o.components.empty()) {
    appendFormat(out,
                 "\nWhere the time goes (%d of %d components, profiled requests only):\n"
                 "%-44s %11s %11s %13s\n",
                 {showing(componentLimit, o.components.size()), o.components.size(), "component",
                  "self total", "incl total", "avg self/req"});
    // Taken in the order of the reply, with no sort here, so a small limit shows the first
    // components the service listed. tabelaKomponentow is the one that sorts by self time.
    for (size_t i = 0; i < rows(componentLimit, o.components.size()); ++i) {
      const Component& k = o.components[i];
      appendFormat(out, "%-44s %11s %11s %10.2f ms\n",
                   {przytnij(k.name, 44), czasSumy(k.selfMs), czasSumy(k.inclMs), k.avgSelfMs});
    }
    appendFormat(out,
                 "\ntarvok_components has the full list with how many requests were profiled.\n");
  }
  // Needs figures that say zero; when stats is absent nothing is known about profiling and the
  // hint is left out.
  if (o.stats && o.stats->profiled == 0) {
    appendFormat(out,
                 "\nNo profiled requests in this window, so there is no component breakdown. Use "
                 "tarvok_profile_url to turn profiling on for one URL prefix for a few minutes.\n");
  }
  return out;
}

std::string tabelaZapytan(std::string_view body, int64_t limit) {
  Document doc;
  StatusOr<QueriesReply> loaded = readSome<QueriesReply>(doc, body);
  if (!loaded) return ladnie(body);
  QueriesReply& o = *loaded;
  if (o.queries.empty()) return "No slow queries recorded in this window.";
  // Ordered by calls times average rather than by the slowest run, so a fast query that runs very
  // often can come first.
  const auto order = descending(o.queries, [](const SlowQuery& q) { return q.total(); });
  std::string out;
  appendFormat(out,
               "%d slow query fingerprints, showing %d, ordered by total time in the window (avg x "
               "calls) — that is what costs the database. Literal values are masked as ?.\n\n",
               {o.queries.size(), showing(limit, o.queries.size())});
  // The numbering starts at 1 and follows the sorted order, not the position in the reply.
  for (size_t i = 0; i < rows(limit, o.queries.size()); ++i) {
    const SlowQuery& q = *order[i].item;
    appendFormat(out, "%2d. total %s · avg %.1f ms · max %.1f ms · %d calls",
                 {i + 1, czasSumy(q.total()), q.avgMs, q.maxMs, q.count});
    // The caller is optional in the output; the newline that ends this line comes with the SQL
    // text below, so the line closes properly either way.
    if (!q.caller.empty()) appendFormat(out, " · from %s", {q.caller});
    // Joined into one line before it is shortened, so the 260 applies to the text as printed and a
    // line break cannot split the entry.
    appendFormat(out, "\n    %s\n", {przytnij(jednaLinia(q.sql), 260)});
  }
  return out;
}

std::string tabelaKomponentow(std::string_view body, int64_t limit) {
  Document doc;
  StatusOr<ComponentsReply> loaded = readSome<ComponentsReply>(doc, body);
  if (!loaded) return ladnie(body);
  ComponentsReply& o = *loaded;
  if (o.components.empty()) {
    return "No component data in this window. The breakdown only exists for profiled requests; use "
           "tarvok_profile_url to turn profiling on for a URL prefix.";
  }
  // Sorted by self time because inclusive time also counts what a component calls: one with 5 ms
  // self and 900 ms inclusive ranks below one with 200 ms of its own.
  const auto order = descending(o.components, [](const Component& k) { return k.selfMs; });
  std::string out;
  appendFormat(out,
               "%d components, showing %d, ordered by self time (most expensive first). self = "
               "time in that component's own code, incl = including what it calls; self is the one "
               "that says which component to look at.\n\n",
               {o.components.size(), showing(limit, o.components.size())});
  appendFormat(out, "%-46s %11s %11s %13s %8s\n",
               {"component", "self total", "incl total", "avg self/req", "profiled"});
  for (size_t i = 0; i < rows(limit, o.components.size()); ++i) {
    const Component& k = *order[i].item;
    appendFormat(
        out, "%-46s %11s %11s %10.2f ms %8d\n",
        {przytnij(k.name, 46), czasSumy(k.selfMs), czasSumy(k.inclMs), k.avgSelfMs, k.profiled});
  }
  return out;
}

std::string tabelaSladow(std::string_view body, int64_t limit) {
  Document doc;
  StatusOr<TracesReply> loaded = readSome<TracesReply>(doc, body);
  if (!loaded) return ladnie(body);
  TracesReply& o = *loaded;
  // Depends on the reply, not on the limit: with a limit of 0 and 12 traces the report still says
  // 12 requests, showing 0, and prints the column headings.
  if (o.traces.empty()) return "No requests recorded in this window.";
  const auto order = descending(o.traces, [](const zadanie& z) { return z.DurationMs; });
  std::string out;
  appendFormat(out, "%d requests, showing %d, slowest first. Pass an id to tarvok_trace.\n\n",
               {o.traces.size(), showing(limit, o.traces.size())});
  requestHeader(out);
  // order points into o.traces, which lives until the return, so each row is read straight from
  // the decoded reply without a copy.
  for (size_t i = 0; i < rows(limit, o.traces.size()); ++i) wierszZadania(out, *order[i].item);
  return out;
}

std::string tabelaBledow(std::string_view body, int64_t limit) {
  Document doc;
  StatusOr<ErrorsReply> loaded = readSome<ErrorsReply>(doc, body);
  if (!loaded) return ladnie(body);
  ErrorsReply& o = *loaded;
  if (o.errors.empty())
    return "No failed requests in this window: no PHP errors and no 5xx responses.";
  // One test serves the count, the order and the detail lines, so they cannot disagree. In the
  // sort key its result comes first and pairs compare their first member first, with true above
  // false: a 5 ms request with a PHP error goes before a 9000 ms one without.
  const auto withPhpError = [](const zadanie& z) { return !z.ErrMessage.empty(); };
  const size_t php =
      static_cast<size_t>(std::count_if(o.errors.begin(), o.errors.end(), withPhpError));
  // PHP errors first, then the slower request.
  const auto order = descending(
      o.errors, [&](const zadanie& z) { return std::pair(withPhpError(z), z.DurationMs); });
  std::string out;
  // The count of PHP errors covers the whole reply, not just the rows shown, so with a limit of 10
  // the text can read "showing 10; 14 of them".
  const int64_t shown = showing(limit, o.errors.size());
  if (php > 0) {
    appendFormat(out,
                 "%d failed requests, showing %d; %d of them raised a PHP error (those come first, "
                 "with file and line).\n\n",
                 {o.errors.size(), shown, php});
  } else {
    appendFormat(out,
                 "%d failed requests, showing %d. NONE of them raised a PHP error — these are 5xx "
                 "responses, so the cause is outside PHP's error handler (a fatal before the "
                 "handler, a timeout, the web server, or an upstream). Open one with tarvok_trace "
                 "to see the queries and outbound calls it made.\n\n",
                 {o.errors.size(), shown});
  }
  requestHeader(out);
  for (size_t i = 0; i < rows(limit, o.errors.size()); ++i) {
    const zadanie& z = *order[i].item;
    wierszZadania(out, z);
    // File and line may still be empty and 0 here, since only the message decides whether the
    // detail line is printed.
    if (withPhpError(z)) {
      appendFormat(out, "          %s — %s:%d\n",
                   {przytnij(jednaLinia(z.ErrMessage), 120), przytnij(z.ErrFile, 60), z.ErrLine});
    }
  }
  return out;
}

std::string kartaSladu(std::string_view body) {
  Document doc;
  StatusOr<Trace> loaded = readSome<Trace>(doc, body);
  if (!loaded) return ladnie(body);
  Trace& s = *loaded;
  // A reference into the decoded trace. The header line takes method and PHP version from it, but
  // URL, status, time and duration from the outer object.
  const TraceWrite& r = s.record;
  std::string out;
  appendFormat(out, "%s %s → %d, %.0f ms, %s (PHP %s)\n\n",
               {r.method, s.uri, s.status, s.durationMs, s.ts, r.phpVer});
  // The remainder is computed from the record's own two figures: 480 ms in total with 180 ms in
  // the database leaves 300 ms. The duration in the header comes from the outer object and plays
  // no part in it.
  appendFormat(out,
               "where the time went: database %.0f ms in %d queries · everything else %.0f ms\n",
               {r.dbMs, r.dbCount, r.durationMs - r.dbMs});
  // Left without a newline on purpose: the two notes below are added to the same line when they
  // apply, and the newline after them ends it in every case.
  appendFormat(out, "cpu %.0f ms user + %.0f ms sys · peak memory %.1f MB · files %.0f ms",
               {r.cpuUserMs, r.cpuSysMs, r.memoryPeakMb, r.fileMs});
  if (r.n1 != 0) appendFormat(out, " · N+1 pattern detected");
  if (r.profiled == 0) appendFormat(out, " · not profiled, so no component breakdown");
  appendFormat(out, "\n");

  if (!r.errors.empty()) {
    appendFormat(out, "\nerrors (%d):\n", {r.errors.size()});
    for (const TraceError& e : r.errors) {
      appendFormat(out, "  %s — %s:%d\n",
                   {przytnij(jednaLinia(e.message), 140), przytnij(e.file, 60), e.line});
    }
  }
  if (!r.http.empty()) {
    const auto http = descending(r.http, [](const HttpCall& h) { return h.ms; });
    // The number is the full count of calls, while at most five rows follow, so 12 calls show as
    // 12 with the five slowest listed.
    appendFormat(out, "\noutbound HTTP (%d, slowest first):\n", {r.http.size()});
    for (size_t i = 0; i < rows(5, r.http.size()); ++i) {
      appendFormat(out, "  %7.1f ms  %s\n", {http[i].item->ms, przytnij(http[i].item->url, 90)});
    }
  }
  if (!r.components.empty()) {
    const auto components = descending(r.components, [](const TraceComponent& k) { return k.ms; });
    appendFormat(out, "\ncomponents (%d, most expensive first):\n", {r.components.size()});
    // Up to eight rows; the percentage is the service's own figure and is not recomputed for the
    // rows shown.
    for (size_t i = 0; i < rows(8, r.components.size()); ++i) {
      const TraceComponent& k = *components[i].item;
      appendFormat(out, "  %7.1f ms %5.1f%%  %s\n", {k.ms, k.pct, przytnij(k.name, 60)});
    }
  }
  if (!r.queries.empty()) {
    const auto queries = descending(r.queries, [](const TraceQuery& q) { return q.ms; });
    // Calls rows() with the same arguments as the loop below, so the announced number matches the
    // lines printed: 8 for 20 queries, 3 for 3.
    appendFormat(out, "\nslowest queries (%d recorded, showing %d):\n",
                 {r.queries.size(), rows(8, r.queries.size())});
    for (size_t i = 0; i < rows(8, r.queries.size()); ++i) {
      appendFormat(out, "  %7.1f ms  %s\n",
                   {queries[i].item->ms, przytnij(jednaLinia(queries[i].item->sql), 150)});
    }
  }
  return out;
}

// Meant for figures where lower is better: a fall is marked better and a rise worse. Both values
// must already be in the unit given, as it is only appended to the number.
void wierszPorownania(std::string& out, std::string_view label, std::string_view unit, double a,
                      double b) {
  std::string change = "—";
  // With a base of 0 the change has no defined percentage, so the dash stays and nothing is
  // divided.
  if (a != 0) {
    // Relative to A: from 200 to 180 gives -10.0% better, and from 200 to 205 gives +2.5% with no
    // verdict. A negative number brings its own minus sign, so only a rise needs one added. The
    // verdict uses the unrounded value, so 4.96 prints as +5.0% and is not marked.
    const double d = (b - a) / a * 100;
    const char* ch = d > 0 ? "+" : "";
    const char* verdict = d <= -5 ? " better" : d >= 5 ? " worse" : "";
    change = formatText("%s%.1f%%%s", {ch, d, verdict});
  }
  appendFormat(out, "%-14s %12s %12s %12s\n",
               {label, formatText("%.1f%s", {a, unit}), formatText("%.1f%s", {b, unit}), change});
}

std::string tabelaPorownania(std::string_view body) {
  Document doc;
  StatusOr<Comparison> loaded = readSome<Comparison>(doc, body);
  if (!loaded) return ladnie(body);
  Comparison& p = *loaded;
  const staty& a = p.aStats;
  const staty& b = p.bStats;
  std::string out;
  appendFormat(out, "A (before): %s → %s\nB (after):  %s → %s\n\n",
               {p.a.From, p.a.To, p.b.From, p.b.To});
  appendFormat(out, "%-14s %12s %12s %12s\n", {"", "A", "B", "change"});
  // Printed directly instead of through wierszPorownania, so a change in traffic gets no
  // percentage and no verdict.
  appendFormat(out, "%-14s %12d %12d %12s\n", {"requests", a.Requests, b.Requests, "—"});
  wierszPorownania(out, "p95", " ms", a.P95Ms, b.P95Ms);
  wierszPorownania(out, "avg", " ms", a.AvgMs, b.AvgMs);
  // Scaled to percentages for the two value columns, which leaves the change unaffected. That
  // column stays relative, not in points: an error rate going from 2% to 3% shows +50.0% worse.
  wierszPorownania(out, "error rate", "%", a.ErrorRate * 100, b.ErrorRate * 100);
  wierszPorownania(out, "database", "%", a.DBShare * 100, b.DBShare * 100);
  appendFormat(out, "%-14s %12d %12d\n", {"5xx", a.Errors5xx, b.Errors5xx});
  appendFormat(out, "%-14s %12d %12d\n", {"PHP errors", a.ErrorsPHP, b.ErrorsPHP});
  // Passed as a format even though it has no arguments, so the percent sign has to be doubled. The
  // 5% named here repeats the bounds in wierszPorownania and must change along with them.
  appendFormat(out,
               "\n\"better\"/\"worse\" is marked from 5%% change upward; below that treat it as "
               "noise.\n");
  return out;
}

std::string tabelaAlertow(std::string_view body) {
  Document doc;
  StatusOr<AlertsReply> loaded = readSome<AlertsReply>(doc, body);
  if (!loaded) return ladnie(body);
  AlertsReply& o = *loaded;
  if (o.alerts.empty()) return "No alerts firing on any site this token can see.";
  // Ratios make rules with different units comparable: 300 against 200 gives 1.5 and ranks below
  // 0.2 against 0.1, which gives 2. An alert with a zero threshold has the key 0 and so comes
  // after those with a positive ratio.
  const auto order = descending(o.alerts, [](const Alert& a) { return a.over(); });
  std::string out;
  appendFormat(out,
               "%d alerts firing, worst overrun first (over = how many times the value exceeds its "
               "threshold).\n\n",
               {o.alerts.size()});
  appendFormat(out, "%-24s %-18s %12s %12s %8s\n", {"site", "rule", "value", "threshold", "over"});
  // There is no limit here, so all alerts in the reply are listed, as many as the count in the
  // heading says.
  for (const auto& row : order) {
    const Alert& a = *row.item;
    appendFormat(out, "%-24s %-18s %12s %12s %7.1fx\n",
                 {przytnij(a.host, 24), przytnij(a.rule, 18), liczbaAlertu(a.value),
                  liczbaAlertu(a.threshold), a.over()});
  }
  appendFormat(out,
               "\nPass a site_id to tarvok_overview or tarvok_traces to see what is behind one.\n");
  return out;
}

}  // namespace tarvok
