// SPDX-License-Identifier: Apache-2.0
// The answers of the tracing service as the reports read them: one record
// per JSON shape, decoded by answer.h. Each record lists its fields once, in
// fields(); the names are the service's keys. Texts are string_views into
// the Document the answer was decoded from, so a record must not outlive it.
//
// What a field means, and which tool's request brings which answer, is told
// by the renderer that reads it (reports.h, domains_report.h).
#ifndef TARVOK_ANSWER_RECORDS_H_
#define TARVOK_ANSWER_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvok::records {

// One request as the service lists it in its trace and failed-request lists.
// The texts point into the Document the list was decoded from.
struct zadanie {
  int64_t ID = 0;
  std::string_view TS;
  std::string_view URI;
  // Has to arrive as a JSON integer or null: for an int64_t, decode() in reply.cc refuses 200.0,
  // 2e2 and anything above INT64_MAX. Null becomes 0.
  int64_t Status = 0;
  // A double also accepts integers, so 12 and 12.5 both decode; null gives 0.
  double DurationMs = 0;
  int64_t DBCount = 0;
  bool N1 = false;
  // A JSON bool here, while TraceWrite reads the same key as an integer. decode() refuses 1 for a
  // bool and true for an int64_t, so the two field types are not interchangeable.
  bool Profiled = false;
  std::string_view Level;
  std::string_view ErrFile;
  int64_t ErrLine = 0;
  std::string_view ErrMessage;

  // Passes the visitor each JSON key with a reference through which it can write the member. A
  // member added without a line here is not decoded and keeps its initializer.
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
  std::string_view ID;
  std::string_view Host;
  std::string_view App;

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("host", Host);
    v("app", App);
  }
};

// All five keys recur in OverviewStats and staty, but the three types are independent, so a key
// the service renames has to be changed in each.
struct SiteStats {
  int64_t Requests = 0;
  double P95Ms = 0;
  double AvgMs = 0;
  double ErrorRate = 0;
  double DBShare = 0;

  template <class V>
  void fields(V& v) {
    v("requests", Requests);
    v("p95_ms", P95Ms);
    v("avg_ms", AvgMs);
    v("error_rate", ErrorRate);
    v("db_ms_share", DBShare);
  }
};

struct SiteEntry {
  SiteInfo Site;
  std::string_view ServerName;
  std::string_view LastSeenAt;
  // Optional, so that a site without figures differs from one whose figures are all zero. Test it
  // before reading.
  std::optional<SiteStats> Stats;

  template <class V>
  void fields(V& v) {
    v("site", Site);
    v("server_name", ServerName);
    v("last_seen_at", LastSeenAt);
    v("stats", Stats);
  }
};

struct SitesAnswer {
  std::vector<SiteEntry> Sites;

  template <class V>
  void fields(V& v) {
    v("sites", Sites);
  }
};

// The overview's site object is read for host and app alone; SiteInfo, used in the sites list,
// also takes the id.
struct SiteHost {
  std::string_view Host;
  std::string_view App;

  template <class V>
  void fields(V& v) {
    v("host", Host);
    v("app", App);
  }
};

struct OverviewStats {
  int64_t Requests = 0;
  int64_t Errors5xx = 0;
  int64_t ErrorsPHP = 0;
  int64_t Profiled = 0;
  double AvgMs = 0;
  double P95Ms = 0;
  double DBMs = 0;
  double HTTPMs = 0;
  double ErrorRate = 0;
  double DBShare = 0;

  template <class V>
  void fields(V& v) {
    v("requests", Requests);
    v("errors_5xx", Errors5xx);
    v("errors_php", ErrorsPHP);
    v("profiled", Profiled);
    v("avg_ms", AvgMs);
    v("p95_ms", P95Ms);
    v("db_ms", DBMs);
    v("http_ms", HTTPMs);
    v("error_rate", ErrorRate);
    v("db_ms_share", DBShare);
  }
};

struct UriStats {
  std::string_view URI;
  int64_t Requests = 0;
  double P95Ms = 0;

  template <class V>
  void fields(V& v) {
    v("uri", URI);
    v("requests", Requests);
    v("p95_ms", P95Ms);
  }
};

// A component as both the overview and the components answer list it.
struct Component {
  std::string_view Name;
  double SelfMs = 0;
  double InclMs = 0;
  int64_t Calls = 0;
  int64_t Profiled = 0;
  // Read from the answer, not derived here, so nothing guarantees that it equals SelfMs divided by
  // Calls or by Profiled.
  double AvgSelfMs = 0;

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("self_ms", SelfMs);
    v("incl_ms", InclMs);
    v("calls", Calls);
    v("profiled", Profiled);
    v("avg_self_ms", AvgSelfMs);
  }
};

struct Overview {
  SiteHost Site;
  std::string_view ServerName;
  std::string_view LastSeenAt;
  std::optional<OverviewStats> Stats;
  std::vector<UriStats> TopURIs;
  std::vector<Component> Components;
  // The vector owns the views, not the characters, so copying the record does not free it from the
  // Document. A dying Document may leave its parser, buffers included, to the thread's next one,
  // so a view kept too long could show another answer's text.
  std::vector<std::string_view> PHPVersions;

  template <class V>
  void fields(V& v) {
    v("site", Site);
    v("server_name", ServerName);
    v("last_seen_at", LastSeenAt);
    v("stats", Stats);
    v("top_uris", TopURIs);
    v("components", Components);
    v("php_versions", PHPVersions);
  }
};

// ---- slow queries and components ----

struct SlowQuery {
  std::string_view SQL;
  int64_t Count = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  std::string_view LastSeen;
  std::string_view Caller;

  template <class V>
  void fields(V& v) {
    v("sql", SQL);
    v("count", Count);
    v("avg_ms", AvgMs);
    v("max_ms", MaxMs);
    v("last_seen", LastSeen);
    v("caller", Caller);
  }

  // Weighs a query by frequency as well as speed: 400 runs averaging 5 ms give 2000, while 2 runs
  // averaging 300 ms give 600. It is not a key of the answer, so fields() leaves it out.
  double total() const { return static_cast<double>(Count) * AvgMs; }
};

struct QueriesAnswer {
  std::vector<SlowQuery> Queries;

  template <class V>
  void fields(V& v) {
    v("queries", Queries);
  }
};

// Shares Component with Overview, so a change to that record's keys affects how both answers
// decode.
struct ComponentsAnswer {
  std::vector<Component> Components;

  template <class V>
  void fields(V& v) {
    v("components", Components);
  }
};

// ---- traces and failed requests ----

struct TracesAnswer {
  // Inside this namespace the name means records::zadanie. The struct in reports.h with the same
  // name and fields is a separate type, and a change to one does not reach the other.
  std::vector<zadanie> Traces;

  template <class V>
  void fields(V& v) {
    v("traces", Traces);
  }
};

// Same row type as TracesAnswer. The "errors" key also occurs in TraceWrite, but there it holds
// TraceError items of a different shape.
struct ErrorsAnswer {
  std::vector<zadanie> Errors;

  template <class V>
  void fields(V& v) {
    v("errors", Errors);
  }
};

// ---- single trace ----

struct TraceQuery {
  double Ms = 0;
  std::string_view SQL;

  template <class V>
  void fields(V& v) {
    v("ms", Ms);
    v("sql", SQL);
  }
};

// Not interchangeable with Component: the time comes under "ms" here, not under "self_ms" and
// "incl_ms".
struct TraceComponent {
  std::string_view Name;
  double Ms = 0;
  double Pct = 0;

  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("ms", Ms);
    v("pct", Pct);
  }
};

struct TraceError {
  std::string_view Message;
  std::string_view File;
  int64_t Line = 0;

  template <class V>
  void fields(V& v) {
    v("message", Message);
    v("file", File);
    v("line", Line);
  }
};

struct HttpCall {
  double Ms = 0;
  std::string_view URL;

  template <class V>
  void fields(V& v) {
    v("ms", Ms);
    v("url", URL);
  }
};

struct TraceWrite {
  std::string_view Method;
  std::string_view Host;
  std::string_view PHPVer;
  // Trace has a "duration_ms" of its own. Both are decoded separately and nothing here makes them
  // agree.
  double DurationMs = 0;
  double DBMs = 0;
  int64_t DBCount = 0;
  double FileMs = 0;
  double CPUUserMs = 0;
  double CPUSysMs = 0;
  double MemoryPeakMB = 0;
  int64_t N1 = 0;
  int64_t Profiled = 0;
  std::vector<TraceQuery> Queries;
  std::vector<TraceComponent> Components;
  std::vector<TraceError> Errors;
  std::vector<HttpCall> HTTP;

  template <class V>
  void fields(V& v) {
    v("method", Method);
    v("host", Host);
    v("php_ver", PHPVer);
    v("duration_ms", DurationMs);
    v("db_ms", DBMs);
    v("db_count", DBCount);
    v("file_ms", FileMs);
    v("cpu_user_ms", CPUUserMs);
    v("cpu_sys_ms", CPUSysMs);
    v("memory_peak_mb", MemoryPeakMB);
    v("n1", N1);
    v("profiled", Profiled);
    v("queries", Queries);
    v("components", Components);
    v("errors", Errors);
    v("http", HTTP);
  }
};

// Only these keys are read from the top level; the method, host, detailed timings and the four
// lists sit one level down, in Record.
struct Trace {
  int64_t ID = 0;
  std::string_view TS;
  std::string_view URI;
  int64_t Status = 0;
  double DurationMs = 0;
  TraceWrite Record;

  template <class V>
  void fields(V& v) {
    v("id", ID);
    v("ts", TS);
    v("uri", URI);
    v("status", Status);
    v("duration_ms", DurationMs);
    v("record", Record);
  }
};

// ---- comparison and alerts ----

struct okres {
  // Both ends stay as the service's text. Nothing here parses or orders them, so a From later than
  // To decodes just the same.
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

// Each period is tied to its figures by name alone, as four sibling keys. Swapping two keys of the
// same type in fields() would still compile and decode, but report the sides the wrong way round.
struct Comparison {
  okres A;
  okres B;
  // Plain members rather than optionals, so a reader of the record cannot tell figures that were
  // not given from real zeros.
  staty AStats;
  staty BStats;

  template <class V>
  void fields(V& v) {
    v("a", A);
    v("b", B);
    v("a_stats", AStats);
    v("b_stats", BStats);
  }
};

struct Alert {
  std::string_view Host;
  std::string_view SiteID;
  std::string_view Rule;
  double Value = 0;
  // The divisor in over(): a Value of 450 against 300 gives 1.5. A null decodes to 0, which over()
  // treats as having no threshold.
  double Threshold = 0;

  template <class V>
  void fields(V& v) {
    v("host", Host);
    v("site_id", SiteID);
    v("rule", Rule);
    v("value", Value);
    v("threshold", Threshold);
  }

  // How many times the value exceeds its threshold; 0 without a threshold.
  double over() const { return Threshold != 0 ? Value / Threshold : 0; }
};

struct AlertsAnswer {
  std::vector<Alert> Alerts;

  template <class V>
  void fields(V& v) {
    v("alerts", Alerts);
  }
};

// ---- the collector's domains ----

struct Domain {
  std::string_view Host;
  std::string_view App;
  std::string_view Owner;
  int64_t Requests = 0;
  int64_t Errors = 0;
  // A null average decodes as 0, which places the domain among the fastest when tabelaDomen sorts.
  double AvgDurationMs = 0;
  double MaxDurationMs = 0;
  int64_t N1Count = 0;
  int64_t TotalQueries = 0;

  template <class V>
  void fields(V& v) {
    v("host", Host);
    v("app", App);
    v("owner", Owner);
    v("requests", Requests);
    v("errors", Errors);
    v("avg_duration_ms", AvgDurationMs);
    v("max_duration_ms", MaxDurationMs);
    v("n1_count", N1Count);
    v("total_queries", TotalQueries);
  }
};

struct DomainList {
  // The collector's own figure, decoded apart from the list, so it need not equal Domains.size().
  int64_t Count = 0;
  std::vector<Domain> Domains;

  template <class V>
  void fields(V& v) {
    v("count", Count);
    v("domains", Domains);
  }
};

}  // namespace tarvok::records

#endif  // TARVOK_ANSWER_RECORDS_H_
