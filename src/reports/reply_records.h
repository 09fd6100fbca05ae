// SPDX-License-Identifier: Apache-2.0
// The replies of the tracing service as the reports read them: one record
// per JSON shape, decoded by reply.h. Each record lists its fields once, in
// fields(); the names are the service's keys. Texts are string_views into
// the Document the reply was decoded from, so a record must not outlive it.
//
// What a field means, and which tool's request brings which reply, is told
// by the renderer that reads it (reports.h, domains_report.h).
//
// zadanie, okres and staty keep the names the team knows them by, their
// fields included (ID, DurationMs, P95Ms, ...); every other record names its
// fields in lowerCamelCase.
#ifndef TARVOK_REPLY_RECORDS_H_
#define TARVOK_REPLY_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvok::records {

// One request as the service lists it in its trace and failed-request lists.
// The texts point into the Document the list was decoded from.
struct zadanie {
  // An int64_t field takes an integer literal alone, so an id sent as 12.0 or as a text fails the
  // whole reply, not just this entry. A missing or null id leaves 0.
  int64_t ID = 0;
  std::string_view TS;
  std::string_view URI;
  int64_t Status = 0;
  double DurationMs = 0;
  int64_t DBCount = 0;
  // Takes JSON true or false; a 0 or 1 here fails the reply. The single trace's record reads the
  // same key as an integer, so the two declarations are not interchangeable.
  bool N1 = false;
  bool Profiled = false;
  std::string_view Level;
  std::string_view ErrFile;
  int64_t ErrLine = 0;
  // Empty when the key is missing, null or an empty text. tabelaBledow treats the three alike, as
  // a request without a PHP error.
  std::string_view ErrMessage;

  // The decoder calls this once for each member of the JSON object, with a visitor that compares
  // the key with the names listed here. The order of the lines has no effect while the names are
  // distinct, and a key repeated in the JSON overwrites the earlier value. The return type has to
  // stay void: the Record concept names this call with a visitor that takes only int64_t fields,
  // and a deduced return type would make the compiler instantiate the body there and fail on the
  // texts.
  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("ts", TS);
    v("uri", URI);
    v("status", Status);
    v("duration_ms", DurationMs);
    v("db_count", DBCount);
    v("n1", N1);
    v("profiled", Profiled);
    v("level", Level);
    v("error_file", ErrFile);
    v("error_line", ErrLine);
    v("error_message", ErrMessage);
  }
};

// ---- sites and overview ----

struct SiteInfo {
  std::string_view id;
  std::string_view host;
  std::string_view app;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("host", host);
    v("app", app);
  }
};

// Held as an optional by SiteEntry, so a site can come without figures. A stats object that is
// present but lacks a key still gives zero for that figure.
struct SiteStats {
  int64_t requests = 0;
  double p95Ms = 0;
  double avgMs = 0;
  // A fraction of one, not a percentage: the renderer multiplies by 100, so 0.031 prints as 3.1%.
  // The same holds for dbShare.
  double errorRate = 0;
  double dbShare = 0;

  template <class V>
  void fields(V& v) {
    v("requests", requests);
    v("p95_ms", p95Ms);
    v("avg_ms", avgMs);
    v("error_rate", errorRate);
    v("db_ms_share", dbShare);
  }
};

struct SiteEntry {
  // A plain nested record, so a missing or null site object leaves its three texts empty and the
  // entry still counts as a site.
  SiteInfo site;
  std::string_view serverName;
  std::string_view lastSeenAt;
  // Empty when the key is absent or null. tabelaSerwisow then prints the site with zeros instead
  // of dropping it.
  std::optional<SiteStats> stats;

  template <class V>
  void fields(V& v) {
    v("site", site);
    v("server_name", serverName);
    v("last_seen_at", lastSeenAt);
    v("stats", stats);
  }
};

// The list sits under a key of a top-level object; a bare JSON array as the body is refused. A
// missing or null key gives an empty list, which reads the same as an account without sites.
struct SitesReply {
  std::vector<SiteEntry> sites;

  template <class V>
  void fields(V& v) {
    v("sites", sites);
  }
};

// Narrower than SiteInfo: an id in the same JSON object is ignored as an unknown key, and the
// overview has no use for one.
struct SiteHost {
  std::string_view host;
  std::string_view app;

  template <class V>
  void fields(V& v) {
    v("host", host);
    v("app", app);
  }
};

struct OverviewStats {
  int64_t requests = 0;
  int64_t errors5xx = 0;
  int64_t errorsPhp = 0;
  // A count of requests, not a flag. Zero makes podsumowaniePrzegladu add the hint on how to turn
  // profiling on.
  int64_t profiled = 0;
  double avgMs = 0;
  double p95Ms = 0;
  double dbMs = 0;
  double httpMs = 0;
  double errorRate = 0;
  double dbShare = 0;

  template <class V>
  void fields(V& v) {
    v("requests", requests);
    v("errors_5xx", errors5xx);
    v("errors_php", errorsPhp);
    v("profiled", profiled);
    v("avg_ms", avgMs);
    v("p95_ms", p95Ms);
    v("db_ms", dbMs);
    v("http_ms", httpMs);
    v("error_rate", errorRate);
    v("db_ms_share", dbShare);
  }
};

struct UriStats {
  std::string_view uri;
  int64_t requests = 0;
  double p95Ms = 0;

  template <class V>
  void fields(V& v) {
    v("uri", uri);
    v("requests", requests);
    v("p95_ms", p95Ms);
  }
};

// A component as both the overview and the components reply list it.
struct Component {
  std::string_view name;
  double selfMs = 0;
  double inclMs = 0;
  int64_t calls = 0;
  int64_t profiled = 0;
  // Taken from the reply as it stands; nothing here derives it from selfMs and profiled or checks
  // it against them.
  double avgSelfMs = 0;

  template <class V>
  void fields(V& v) {
    v("name", name);
    v("self_ms", selfMs);
    v("incl_ms", inclMs);
    v("calls", calls);
    v("profiled", profiled);
    v("avg_self_ms", avgSelfMs);
  }
};

struct Overview {
  SiteHost site;
  std::string_view serverName;
  std::string_view lastSeenAt;
  // Whether this is present matters, not only its values: without it the overview omits the
  // figures line and also the hint about profiling, since zero profiled requests cannot be told
  // from no figures.
  std::optional<OverviewStats> stats;
  std::vector<UriStats> topUris;
  // Kept in the order of the reply, and the overview prints it in that order.
  std::vector<Component> components;
  std::vector<std::string_view> phpVersions;

  template <class V>
  void fields(V& v) {
    v("site", site);
    v("server_name", serverName);
    v("last_seen_at", lastSeenAt);
    v("stats", stats);
    v("top_uris", topUris);
    v("components", components);
    v("php_versions", phpVersions);
  }
};

// ---- slow queries and components ----

struct SlowQuery {
  // May hold line breaks; tabelaZapytan joins them with jednaLinia before it shortens the text.
  std::string_view sql;
  int64_t count = 0;
  double avgMs = 0;
  double maxMs = 0;
  std::string_view lastSeen;
  std::string_view caller;

  template <class V>
  void fields(V& v) {
    v("sql", sql);
    v("count", count);
    v("avg_ms", avgMs);
    v("max_ms", maxMs);
    v("last_seen", lastSeen);
    v("caller", caller);
  }

  // Both the sort key and the printed total, so the order of the report agrees with its figures.
  // For example, 400 calls at 2.5 ms give 1000 ms and rank above 3 calls at 300 ms, which give 900
  // ms.
  double total() const { return static_cast<double>(count) * avgMs; }
};

struct QueriesReply {
  std::vector<SlowQuery> queries;

  template <class V>
  void fields(V& v) {
    v("queries", queries);
  }
};

struct ComponentsReply {
  std::vector<Component> components;

  template <class V>
  void fields(V& v) {
    v("components", components);
  }
};

// ---- traces and failed requests ----

struct TracesReply {
  // One entry with a value of the wrong kind fails the whole list, so a field added to zadanie
  // must suit both this reply and the failed-request list.
  std::vector<zadanie> traces;

  template <class V>
  void fields(V& v) {
    v("traces", traces);
  }
};

struct ErrorsReply {
  std::vector<zadanie> errors;

  template <class V>
  void fields(V& v) {
    v("errors", errors);
  }
};

// ---- single trace ----

struct TraceQuery {
  double ms = 0;
  std::string_view sql;

  template <class V>
  void fields(V& v) {
    v("ms", ms);
    v("sql", sql);
  }
};

struct TraceComponent {
  std::string_view name;
  double ms = 0;
  double pct = 0;

  template <class V>
  void fields(V& v) {
    v("name", name);
    v("ms", ms);
    v("pct", pct);
  }
};

struct TraceError {
  std::string_view message;
  std::string_view file;
  int64_t line = 0;

  template <class V>
  void fields(V& v) {
    v("message", message);
    v("file", file);
    v("line", line);
  }
};

struct HttpCall {
  double ms = 0;
  std::string_view url;

  template <class V>
  void fields(V& v) {
    v("ms", ms);
    v("url", url);
  }
};

// The detail nested under the record key of a Trace. Its durationMs is a separate value from the
// outer one, and the split between database and other time is worked out from the pair held here.
struct TraceWrite {
  std::string_view method;
  std::string_view host;
  std::string_view phpVer;
  double durationMs = 0;
  double dbMs = 0;
  int64_t dbCount = 0;
  double fileMs = 0;
  double cpuUserMs = 0;
  double cpuSysMs = 0;
  double memoryPeakMb = 0;
  // Read as an integer, where the lists read the same key as a boolean; true or false here fails
  // the whole trace. The renderer tests it against zero only.
  int64_t n1 = 0;
  int64_t profiled = 0;
  // A missing or null list is empty, as with the three below, and kartaSladu then leaves out that
  // section along with its heading.
  std::vector<TraceQuery> queries;
  std::vector<TraceComponent> components;
  std::vector<TraceError> errors;
  std::vector<HttpCall> http;

  template <class V>
  void fields(V& v) {
    v("method", method);
    v("host", host);
    v("php_ver", phpVer);
    v("duration_ms", durationMs);
    v("db_ms", dbMs);
    v("db_count", dbCount);
    v("file_ms", fileMs);
    v("cpu_user_ms", cpuUserMs);
    v("cpu_sys_ms", cpuSysMs);
    v("memory_peak_mb", memoryPeakMb);
    v("n1", n1);
    v("profiled", profiled);
    v("queries", queries);
    v("components", components);
    v("errors", errors);
    v("http", http);
  }
};

struct Trace {
  int64_t id = 0;
  std::string_view ts;
  std::string_view uri;
  int64_t status = 0;
  double durationMs = 0;
  // Not optional: a trace without it decodes to zeros and empty texts, and its card then says that
  // the request was not profiled.
  TraceWrite record;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("ts", ts);
    v("uri", uri);
    v("status", status);
    v("duration_ms", durationMs);
    v("record", record);
  }
};

// ---- comparison and alerts ----

struct okres {
  // Carried as text and printed unchanged; the decoding does not check that it is a time or that
  // From comes before To.
  std::string_view From;
  std::string_view To;

  template <class V>
  void fields(V& v) {
    v("from", From);
    v("to", To);
  }
};

struct staty {
  int64_t Requests = 0;
  double AvgMs = 0;
  double P95Ms = 0;
  // A fraction of one, like DBShare. The comparison scales both to percentages before it prints
  // them.
  double ErrorRate = 0;
  int64_t Errors5xx = 0;
  int64_t ErrorsPHP = 0;
  double DBShare = 0;

  template <class V>
  void fields(V& v) {
    v("requests", Requests);
    v("avg_ms", AvgMs);
    v("p95_ms", P95Ms);
    v("error_rate", ErrorRate);
    v("errors_5xx", Errors5xx);
    v("errors_php", ErrorsPHP);
    v("db_ms_share", DBShare);
  }
};

struct Comparison {
  okres a;
  okres b;
  // Missing figures for either period decode to zeros rather than failing. Zeros in A show up as a
  // dash in the change column, because there is no base to divide by.
  staty aStats;
  staty bStats;

  template <class V>
  void fields(V& v) {
    v("a", a);
    v("b", b);
    v("a_stats", aStats);
    v("b_stats", bStats);
  }
};

struct Alert {
  std::string_view host;
  std::string_view siteId;
  std::string_view rule;
  double value = 0;
  // Zero also when the key is missing or null, in which case over() gives 0 and does not divide.
  // With a value of 300 and a threshold of 200 it gives 1.5.
  double threshold = 0;

  template <class V>
  void fields(V& v) {
    v("host", host);
    v("site_id", siteId);
    v("rule", rule);
    v("value", value);
    v("threshold", threshold);
  }

  // How many times the value exceeds its threshold; 0 without a threshold.
  double over() const { return threshold != 0 ? value / threshold : 0; }
};

struct AlertsReply {
  std::vector<Alert> alerts;

  template <class V>
  void fields(V& v) {
    v("alerts", alerts);
  }
};

// ---- the collector's domains ----

struct Domain {
  std::string_view host;
  std::string_view app;
  std::string_view owner;
  int64_t requests = 0;
  int64_t errors = 0;
  double avgDurationMs = 0;
  double maxDurationMs = 0;
  // A count of its own, unlike the boolean or 0-tested n1 of a request; a fraction fails the
  // reply.
  int64_t n1Count = 0;
  int64_t totalQueries = 0;

  template <class V>
  void fields(V& v) {
    v("host", host);
    v("app", app);
    v("owner", owner);
    v("requests", requests);
    v("errors", errors);
    v("avg_duration_ms", avgDurationMs);
    v("max_duration_ms", maxDurationMs);
    v("n1_count", n1Count);
    v("total_queries", totalQueries);
  }
};

struct DomainList {
  // The figure the service sends. Decoding does not compare it with the length of domains, so the
  // two can differ.
  int64_t count = 0;
  std::vector<Domain> domains;

  template <class V>
  void fields(V& v) {
    v("count", count);
    v("domains", domains);
  }
};

}  // namespace tarvok::records

#endif  // TARVOK_REPLY_RECORDS_H_
