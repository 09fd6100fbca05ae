// SPDX-License-Identifier: Apache-2.0
#include "reports.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "answer.h"
#include "answer_records.h"
#include "pretty.h"
#include "text_format.h"

namespace tarvok {

using namespace rekordy;

namespace {

// Number of rows a limit lets through; a limit of zero or less shows none.
size_t rows(int64_t limit, size_t n) {
  // Tested before the cast, because a negative limit as uint64_t would be huge and let all rows
  // through. Callers index up to the result, so it must not exceed n: rows(5, 3) is 3 and rows(-1,
  // 3) is 0.
  if (limit <= 0) return 0;
  return static_cast<uint64_t>(limit) < n ? static_cast<size_t>(limit) : n;
}

// The "showing %d" figure: the limit itself when it is below the count, so a
// limit of zero or less is reported as given.
int64_t showing(int64_t limit, size_t n) {
  // showing(50, 12) gives 12 and showing(-1, 12) gives -1, where rows gives 0.
  return std::min<int64_t>(limit, static_cast<int64_t>(n));
}

// The entries in report order: highest key first, stable, so that rows with
// equal keys keep the order in which the answer gave them. Sorting small
// (key, pointer) pairs instead of the records keeps an answer of 20,000
// fingerprints cheap.
template <class T, class Key>
auto descending(const std::vector<T>& v, Key key) {
  // The key is computed once per entry. item points into v, so v must outlive the returned order
  // and stay unchanged meanwhile.
  struct Row {
    std::invoke_result_t<Key&, const T&> key;
    const T* item;
  };
  std::vector<Row> order;
  order.reserve(v.size());
  for (const T& x : v) order.push_back({key(x), &x});
  // Must be a strict comparison: with >= two equal keys would each come before the other, which
  // stable_sort does not permit.
  std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) { return a.key > b.key; });
  return order;
}

}  // namespace

void naglowekZadan(std::string& out) {
  // Written once ahead of the wierszZadania rows. The duration heading is 10 wide to match a row's
  // 7-wide number plus " ms".
  dopisz(out, "%-9s %10s  %3s %5s     %s\n", {"id", "duration", "st", "db", "url"});
}

void wierszZadania(std::string& out, const zadanie& z) {
  // " N+1" is exactly four characters and fills the %-4s field, so the URL starts in the same
  // column with or without it.
  dopisz(out, "%-9d %7.0f ms  %3d %5d db%-4s %s\n",
         {z.ID, z.DurationMs, z.Status, z.DBCount, z.N1 ? " N+1" : "", przytnij(z.URI, 48)});
}

std::string tabelaSerwisow(std::string_view body) {
  Dokument doc;
  std::optional<odpowiedzSerwisow> wczytane = czytaj<odpowiedzSerwisow>(doc, body);
  // A body that does not read as this answer is handed to ladnie instead of being reported as an
  // error; the other reports do the same.
  if (!wczytane) return ladnie(body);
  odpowiedzSerwisow& o = *wczytane;
  if (o.Sites.empty()) {
    return "No sites report to this account yet. Install the collector on a server and connect it with a server key.";
  }
  std::string out;
  dopisz(out, "%d sites. Pass site_id to the other tools.\n\n", {o.Sites.size()});
  // These widths and those of the row format below must change together: "%7.1f%%" is 7 plus the
  // percent sign and so matches %8s.
  dopisz(out, "%-38s %-32s %-10s %-9s %8s %9s %8s %7s\n",
         {"site_id", "host", "app", "server", "requests", "p95 ms", "errors", "db %"});
  for (const wpisSerwisu& w : o.Sites) {
    // A site without statistics keeps its row, filled from a default statySerwisu.
    const statySerwisu s = w.Stats.value_or(statySerwisu{});
    // ErrorRate and DBShare are fractions and are scaled here: an ErrorRate of 0.025 prints as
    // 2.5%.
    dopisz(out, "%-38s %-32s %-10s %-9s %8d %9.1f %7.1f%% %6.0f%%\n",
           {w.Site.ID, przytnij(w.Site.Host, 32), przytnij(w.Site.App, 10), przytnij(w.ServerName, 9),
            s.Requests, s.P95Ms, s.ErrorRate * 100, s.DBShare * 100});
  }
  return out;
}

std::string podsumowaniePrzegladu(std::string_view body, int64_t limitUrl, int64_t limitKomponentow) {
  Dokument doc;
  std::optional<przeglad> wczytane = czytaj<przeglad>(doc, body);
  if (!wczytane) return ladnie(body);
  przeglad& o = *wczytane;
  // The sections below are independent of each other. Each appears only if its data is there, and
  // a limit of zero or less drops a list together with its heading.
  std::string out;
  dopisz(out, "%s (%s) on %s, last seen %s\n", {o.Site.Host, o.Site.App, o.ServerName, o.LastSeenAt});
  if (o.Stats) {
    const statyPrzegladu& s = *o.Stats;
    dopisz(out,
           "\nrequests %d · p95 %.0f ms · avg %.0f ms · errors %.2f%% (%d 5xx, %d PHP) · database %.0f%% of time · profiled %d\n",
           {s.Requests, s.P95Ms, s.AvgMs, s.ErrorRate * 100, s.Errors5xx, s.ErrorsPHP, s.DBShare * 100, s.Profiled});
  }
  if (!o.PHPVersions.empty()) dopisz(out, "PHP: %v\n", {o.PHPVersions});
  if (limitUrl > 0 && !o.TopURIs.empty()) {
    // Sorted over the full list before the limit cuts it, so the slowest URLs are kept wherever
    // the answer placed them.
    const auto urls = descending(o.TopURIs, [](const adres& a) { return a.P95Ms; });
    dopisz(out, "\nSlowest URLs (%d of %d, slowest first by p95):\n%-56s %8s %9s\n",
           {showing(limitUrl, o.TopURIs.size()), o.TopURIs.size(), "url", "requests", "p95 ms"});
    for (size_t i = 0; i < rows(limitUrl, o.TopURIs.size()); ++i) {
      const adres& a = *urls[i].item;
      dopisz(out, "%-56s %8d %9.1f\n", {przytnij(a.URI, 56), a.Requests, a.P95Ms});
    }
  }
  if (limitKomponentow > 0 && !o.Components.empty()) {
    dopisz(out, "\nWhere the time goes (%d of %d components, profiled requests only):\n%-44s %11s %11s %13s\n",
           {showing(limitKomponentow, o.Components.size()), o.Components.size(), "component", "self total",
            "incl total", "avg self/req"});
    for (size_t i = 0; i < rows(limitKomponentow, o.Components.size()); ++i) {
      // Taken in the order of the answer; unlike the URLs above, this list is not sorted here.
      const komponent& k = o.Components[i];
      dopisz(out, "%-44s %11s %11s %10.2f ms\n",
             {przytnij(k.Name, 44), czasSumy(k.SelfMs), czasSumy(k.InclMs), k.AvgSelfMs});
    }
    dopisz(out, "\ntarvok_components has the full list with how many requests were profiled.\n");
  }
  // Needs Stats: without them the number of profiled requests is unknown, and nothing is said
  // about it.
  if (o.Stats && o.Stats->Profiled == 0) {
    dopisz(out,
           "\nNo profiled requests in this window, so there is no component breakdown. Use tarvok_profile_url to turn profiling on for one URL prefix for a few minutes.\n");
  }
  return out;
}

std::string tabelaZapytan(std::string_view body, int64_t limit) {
  Dokument doc;
  std::optional<odpowiedzZapytan> wczytane = czytaj<odpowiedzZapytan>(doc, body);
  if (!wczytane) return ladnie(body);
  odpowiedzZapytan& o = *wczytane;
  if (o.Queries.empty()) return "No slow queries recorded in this window.";
  // Total time ranks a cheap query that runs often above a slow one that is rare: 2 ms times
  // 10,000 calls is 20 s, while 900 ms times 3 calls is 2.7 s.
  const auto order = descending(o.Queries, [](const wolneZapytanie& q) { return q.total(); });
  std::string out;
  // The first figure is the full count, the second what the limit leaves: 120 fingerprints with a
  // limit of 10 read as 120, showing 10.
  dopisz(out,
         "%d slow query fingerprints, showing %d, ordered by total time in the window (avg x calls) — that is what costs the database. Literal values are masked as ?.\n\n",
         {o.Queries.size(), showing(limit, o.Queries.size())});
  for (size_t i = 0; i < rows(limit, o.Queries.size()); ++i) {
    const wolneZapytanie& q = *order[i].item;
    // i starts at zero, so the rank is i + 1. The line stays open for the optional caller, and the
    // "\n" that leads the SQL line ends it.
    dopisz(out, "%2d. total %s · avg %.1f ms · max %.1f ms · %d calls",
           {i + 1, czasSumy(q.total()), q.AvgMs, q.MaxMs, q.Count});
    if (!q.Caller.empty()) dopisz(out, " · from %s", {q.Caller});
    // jednaLinia runs before przytnij, so the limit of 260 applies to its output and not to the
    // raw SQL.
    dopisz(out, "\n    %s\n", {przytnij(jednaLinia(q.SQL), 260)});
  }
  return out;
}

std::string tabelaKomponentow(std::string_view body, int64_t limit) {
  Dokument doc;
  std::optional<odpowiedzKomponentow> wczytane = czytaj<odpowiedzKomponentow>(doc, body);
  if (!wczytane) return ladnie(body);
  odpowiedzKomponentow& o = *wczytane;
  // An empty list need not mean an idle site, since only profiled requests have a breakdown; hence
  // the text names the tool that turns profiling on.
  if (o.Components.empty()) {
    return "No component data in this window. The breakdown only exists for profiled requests; use tarvok_profile_url to turn profiling on for a URL prefix.";
  }
  // Ranked by self time and not by InclMs, because a component that merely calls costly ones has a
  // high inclusive time but little of its own.
  const auto order = descending(o.Components, [](const komponent& k) { return k.SelfMs; });
  std::string out;
  dopisz(out,
         "%d components, showing %d, ordered by self time (most expensive first). self = time in that component's own code, incl = including what it calls; self is the one that says which component to look at.\n\n",
         {o.Components.size(), showing(limit, o.Components.size())});
  dopisz(out, "%-46s %11s %11s %13s %8s\n", {"component", "self total", "incl total", "avg self/req", "profiled"});
  for (size_t i = 0; i < rows(limit, o.Components.size()); ++i) {
    const komponent& k = *order[i].item;
    dopisz(out, "%-46s %11s %11s %10.2f ms %8d\n",
           {przytnij(k.Name, 46), czasSumy(k.SelfMs), czasSumy(k.InclMs), k.AvgSelfMs, k.Profiled});
  }
  return out;
}

std::string tabelaSladow(std::string_view body, int64_t limit) {
  Dokument doc;
  std::optional<odpowiedzSladow> wczytane = czytaj<odpowiedzSladow>(doc, body);
  if (!wczytane) return ladnie(body);
  odpowiedzSladow& o = *wczytane;
  if (o.Traces.empty()) return "No requests recorded in this window.";
  const auto order = descending(o.Traces, [](const zadanie& z) { return z.DurationMs; });
  std::string out;
  dopisz(out, "%d requests, showing %d, slowest first. Pass an id to tarvok_trace.\n\n",
         {o.Traces.size(), showing(limit, o.Traces.size())});
  // The heading and rows come from the same two helpers as in tabelaBledow, so a change to the
  // columns there affects both reports.
  naglowekZadan(out);
  for (size_t i = 0; i < rows(limit, o.Traces.size()); ++i) wierszZadania(out, *order[i].item);
  return out;
}

std::string tabelaBledow(std::string_view body, int64_t limit) {
  Dokument doc;
  std::optional<odpowiedzBledow> wczytane = czytaj<odpowiedzBledow>(doc, body);
  if (!wczytane) return ladnie(body);
  odpowiedzBledow& o = *wczytane;
  if (o.Errors.empty()) return "No failed requests in this window: no PHP errors and no 5xx responses.";
  // One test serves the count, the sort key and the detail line, so the heading's figure agrees
  // with the rows that carry a message. As the first half of the sort pair it outranks duration:
  // (true, 10) comes before (false, 5000).
  const auto withPhpError = [](const zadanie& z) { return !z.ErrMessage.empty(); };
  // Counted over the full list, not just the rows shown: 40 failures, 3 of them with a message,
  // and a limit of 2 read as 40, showing 2, 3 of them.
  const size_t php = static_cast<size_t>(std::count_if(o.Errors.begin(), o.Errors.end(), withPhpError));
  // PHP errors first, then the slower request.
  const auto order = descending(o.Errors, [&](const zadanie& z) { return std::pair(withPhpError(z), z.DurationMs); });
  std::string out;
  const int64_t shown = showing(limit, o.Errors.size());
  if (php > 0) {
    dopisz(out,
           "%d failed requests, showing %d; %d of them raised a PHP error (those come first, with file and line).\n\n",
           {o.Errors.size(), shown, php});
  } else {
    dopisz(out,
           "%d failed requests, showing %d. NONE of them raised a PHP error — these are 5xx responses, so the cause is outside PHP's error handler (a fatal before the handler, a timeout, the web server, or an upstream). Open one with tarvok_trace to see the queries and outbound calls it made.\n\n",
           {o.Errors.size(), shown});
  }
  naglowekZadan(out);
  for (size_t i = 0; i < rows(limit, o.Errors.size()); ++i) {
    const zadanie& z = *order[i].item;
    wierszZadania(out, z);
    if (withPhpError(z)) {
      // Ten spaces, the 9-wide id plus its gap, indent the message past the id column, so it reads
      // as part of the row above.
      dopisz(out, "          %s — %s:%d\n",
             {przytnij(jednaLinia(z.ErrMessage), 120), przytnij(z.ErrFile, 60), z.ErrLine});
    }
  }
  return out;
}

std::string kartaSladu(std::string_view body) {
  Dokument doc;
  std::optional<slad> wczytane = czytaj<slad>(doc, body);
  if (!wczytane) return ladnie(body);
  slad& s = *wczytane;
  // The headline mixes fields of s and of its nested record; the figures after it come from r
  // alone.
  const zapisSladu& r = s.Record;
  std::string out;
  dopisz(out, "%s %s → %d, %.0f ms, %s (PHP %s)\n\n", {r.Method, s.URI, s.Status, s.DurationMs, s.TS, r.PHPVer});
  // The time for everything else is a difference, not a measurement: 480 ms in all with 130 ms in
  // the database leaves 350 ms.
  dopisz(out, "where the time went: database %.0f ms in %d queries · everything else %.0f ms\n",
         {r.DBMs, r.DBCount, r.DurationMs - r.DBMs});
  // No line feed yet, so that the N+1 and not profiled notes can join this line; the lone "\n"
  // after them ends it.
  dopisz(out, "cpu %.0f ms user + %.0f ms sys · peak memory %.1f MB · files %.0f ms",
         {r.CPUUserMs, r.CPUSysMs, r.MemoryPeakMB, r.FileMs});
  if (r.N1 != 0) dopisz(out, " · N+1 pattern detected");
  if (r.Profiled == 0) dopisz(out, " · not profiled, so no component breakdown");
  dopisz(out, "\n");

  // Each list from here on is left out when empty. Errors are the one list printed in full and in
  // the order of the answer.
  if (!r.Errors.empty()) {
    dopisz(out, "\nerrors (%d):\n", {r.Errors.size()});
    for (const bladSladu& e : r.Errors) {
      dopisz(out, "  %s — %s:%d\n", {przytnij(jednaLinia(e.Message), 140), przytnij(e.File, 60), e.Line});
    }
  }
  if (!r.HTTP.empty()) {
    const auto http = descending(r.HTTP, [](const wywolanieHttp& h) { return h.Ms; });
    // The heading gives the full count though at most five rows follow: with 12 calls it says 12
    // and the 5 slowest are listed.
    dopisz(out, "\noutbound HTTP (%d, slowest first):\n", {r.HTTP.size()});
    for (size_t i = 0; i < rows(5, r.HTTP.size()); ++i) {
      dopisz(out, "  %7.1f ms  %s\n", {http[i].item->Ms, przytnij(http[i].item->URL, 90)});
    }
  }
  if (!r.Components.empty()) {
    const auto components = descending(r.Components, [](const komponentSladu& k) { return k.Ms; });
    dopisz(out, "\ncomponents (%d, most expensive first):\n", {r.Components.size()});
    // rows also protects short lists: rows(8, 3) is 3, so components is not read past its end.
    for (size_t i = 0; i < rows(8, r.Components.size()); ++i) {
      const komponentSladu& k = *components[i].item;
      dopisz(out, "  %7.1f ms %5.1f%%  %s\n", {k.Ms, k.Pct, przytnij(k.Name, 60)});
    }
  }
  if (!r.Queries.empty()) {
    const auto queries = descending(r.Queries, [](const zapytanieSladu& q) { return q.Ms; });
    dopisz(out, "\nslowest queries (%d recorded, showing %d):\n", {r.Queries.size(), rows(8, r.Queries.size())});
    for (size_t i = 0; i < rows(8, r.Queries.size()); ++i) {
      dopisz(out, "  %7.1f ms  %s\n", {queries[i].item->Ms, przytnij(jednaLinia(queries[i].item->SQL), 150)});
    }
  }
  return out;
}

void wierszPorownania(std::string& out, std::string_view etykieta, std::string_view jednostka, double a, double b) {
  // Stays in place when a is 0, since there is no base to divide by.
  std::string zmiana = "—";
  if (a != 0) {
    // The change is relative to A even for values that are percentages themselves: an error rate
    // going from 2% to 3% prints as +50.0% worse.
    const double d = (b - a) / a * 100;
    // A negative number brings its own minus sign, so only the plus has to be added.
    const char* znak = d > 0 ? "+" : "";
    // Lower counts as better, so pass only figures for which that holds. The limits include 5
    // itself and test the unrounded value: 200 to 180 is -10.0% better, 200 to 206 is +3.0% with
    // no mark, and a change of -4.96 prints as -5.0% without one.
    const char* ocena = d <= -5 ? " better" : d >= 5 ? " worse" : "";
    zmiana = sformatuj("%s%.1f%%%s", {znak, d, ocena});
  }
  dopisz(out, "%-14s %12s %12s %12s\n",
         {etykieta, sformatuj("%.1f%s", {a, jednostka}), sformatuj("%.1f%s", {b, jednostka}), zmiana});
}

std::string tabelaPorownania(std::string_view body) {
  Dokument doc;
  std::optional<porownanie> wczytane = czytaj<porownanie>(doc, body);
  if (!wczytane) return ladnie(body);
  porownanie& p = *wczytane;
  const staty& a = p.AStats;
  const staty& b = p.BStats;
  std::string out;
  dopisz(out, "A (before): %s → %s\nB (after):  %s → %s\n\n", {p.A.From, p.A.To, p.B.From, p.B.To});
  dopisz(out, "%-14s %12s %12s %12s\n", {"", "A", "B", "change"});
  // The request count gets a dash and bypasses wierszPorownania, which would call a rise in
  // traffic worse.
  dopisz(out, "%-14s %12d %12d %12s\n", {"requests", a.Requests, b.Requests, "—"});
  wierszPorownania(out, "p95", " ms", a.P95Ms, b.P95Ms);
  wierszPorownania(out, "avg", " ms", a.AvgMs, b.AvgMs);
  // Fractions are scaled for display only; the relative change would be the same without the
  // factor of 100.
  wierszPorownania(out, "error rate", "%", a.ErrorRate * 100, b.ErrorRate * 100);
  wierszPorownania(out, "database", "%", a.DBShare * 100, b.DBShare * 100);
  dopisz(out, "%-14s %12d %12d\n", {"5xx", a.Errors5xx, b.Errors5xx});
  dopisz(out, "%-14s %12d %12d\n", {"PHP errors", a.ErrorsPHP, b.ErrorsPHP});
  // The 5 in this sentence repeats the limit coded in wierszPorownania, so the two must change
  // together.
  dopisz(out, "\n\"better\"/\"worse\" is marked from 5%% change upward; below that treat it as noise.\n");
  return out;
}

std::string tabelaAlertow(std::string_view body) {
  Dokument doc;
  std::optional<odpowiedzAlertow> wczytane = czytaj<odpowiedzAlertow>(doc, body);
  if (!wczytane) return ladnie(body);
  odpowiedzAlertow& o = *wczytane;
  if (o.Alerts.empty()) return "No alerts firing on any site this token can see.";
  // over() is both the sort key and the last column, so the printed factors fall from top to
  // bottom.
  const auto order = descending(o.Alerts, [](const alert& a) { return a.over(); });
  std::string out;
  dopisz(out,
         "%d alerts firing, worst overrun first (over = how many times the value exceeds its threshold).\n\n",
         {o.Alerts.size()});
  dopisz(out, "%-24s %-18s %12s %12s %8s\n", {"site", "rule", "value", "threshold", "over"});
  // There is no limit parameter here, so the loop walks the whole order and the count in the
  // heading equals the number of rows.
  for (const auto& row : order) {
    const alert& a = *row.item;
    dopisz(out, "%-24s %-18s %12s %12s %7.1fx\n",
           {przytnij(a.Host, 24), przytnij(a.Rule, 18), liczbaAlertu(a.Value), liczbaAlertu(a.Threshold), a.over()});
  }
  dopisz(out, "\nPass a site_id to tarvok_overview or tarvok_traces to see what is behind one.\n");
  return out;
}

}  // namespace tarvok
