// SPDX-License-Identifier: Apache-2.0
#include "http/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "mcp/jsonrpc.h"
#include "mcp/methods.h"

namespace tarvok {

namespace prom = prometheus;

namespace {

// The statuses the MCP listener answers with; any other one is made when
// first seen.
constexpr std::array<int, 12> kStatuses = {200, 202, 204, 400, 401, 403,
                                           404, 405, 413, 429, 431, 503};

constexpr std::array<const char*, 2> kRoutes = {"mcp", "health"};  // by Route
// Indexed by RefusalReason. The empty first name never becomes a series, as the constructor starts
// at 1.
constexpr std::array<const char*, 6> kRefusals = {"",         "demo_limit", "batch_bound",
                                                "per_caller_bound", "overload", "rebinding"};
// Indexed by the value of ConsoleOutcome, so the order of the names must follow that enum.
constexpr std::array<const char*, 9> kConsole = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "unreachable", "timeout", "cancelled", "reset"};
// These values index kCalls and the inner arrays of calls, so the three must keep one order.
enum { kOk, kIsError, kError };  // a tool call's outcomes
constexpr std::array<const char*, 3> kCalls = {"ok", "isError", "error"};

// Seconds, from a millisecond to the console client's time limit and past.
const prom::Histogram::BucketBoundaries& thresholds() {
  // Each bound is an upper limit: 0.03 s is first counted in the 0.05 bucket, and anything past 60
  // s only in the implicit last one. All the histograms use these same bounds, which lets addTo()
  // sum buckets by position.
  static const prom::Histogram::BucketBoundaries p = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  0.5,  1,
                                                      2.5,   5,      10,    30,   60};
  return p;
}

// Fractions are kept: 1,500,000 ns gives 0.0015. Microseconds convert to the parameter type
// without loss.
double wholeSeconds(std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); }

// The series of a label set not made at start, or why the library refused
// it (prometheus-cpp throws on a label set it cannot take).
template <typename T, typename... Args>
StatusOr<T*> add(prom::Family<T>& f, const prom::Labels& l, Args&&... args) {
  // Adding a label set that the family already has returns the existing series, so repeated calls
  // for one unusual status keep counting into the same counter. The exception ends here, and the
  // caller decides whether to go on without the count.
  try {
    return &f.Add(l, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    return Status::internal(std::string("metrics: ") + e.what());
  }
}

}  // namespace

// Every series of one thread, made at start and then only counted into.
struct ThreadMetrics::SeriesSet {
  // The tools a tools/call may name, in list order; any other name is the
  // last entry.
  std::vector<std::string> tools;
  // Declared ahead of the families because members are initialised in order and each family
  // registers here. The registry owns the families and their series, so the references and
  // pointers below last as long as it does.
  prom::Registry registry;

  prom::Family<prom::Counter>& requestsFamily =
      prom::BuildCounter()
          .Name("tarvok_mcp_http_requests_total")
          .Help("HTTP requests answered by the MCP listener, by route and status.")
          .Register(registry);
  // Indexed by route, then by position in kStatuses, so a known status needs no label lookup.
  std::array<std::array<prom::Counter*, kStatuses.size()>, kRoutes.size()> requests{};
  prom::Family<prom::Histogram>& requestDurationFamily =
      prom::BuildHistogram()
          .Name("tarvok_mcp_http_request_duration_seconds")
          .Help("Time from the start of an HTTP request to its answer, by route.")
          .Register(registry);
  std::array<prom::Histogram*, kRoutes.size()> requestDuration{};

  prom::Family<prom::Counter>& messagesFamily =
      prom::BuildCounter()
          .Name("tarvok_mcp_rpc_messages_total")
          .Help("JSON-RPC messages answered, by method and outcome (ok, or the error code).")
          .Register(registry);
  // Column 0 is the outcome "ok"; the code at position k of kResponseCodes is in column k + 1.
  std::array<std::array<prom::Counter*, 1 + kResponseCodes.size()>, kMethodNames.size()> messages{};

  prom::Family<prom::Counter>& callsFamily =
      prom::BuildCounter()
          .Name("tarvok_mcp_tool_calls_total")
          .Help("Tool calls, by tool and outcome (ok; isError: a tool result that is an error; "
                "error: a JSON-RPC error).")
          .Register(registry);
  // Parallel to tools and to callDuration: one index picks the same tool in all three.
  std::vector<std::array<prom::Counter*, kCalls.size()>> calls;
  prom::Family<prom::Histogram>& callDurationFamily =
      prom::BuildHistogram()
          .Name("tarvok_mcp_tool_call_duration_seconds")
          .Help("Time to answer a tool call, console request and rendering included, by tool.")
          .Register(registry);
  std::vector<prom::Histogram*> callDuration;

  prom::Family<prom::Counter>& consoleFamily =
      prom::BuildCounter()
          .Name("tarvok_mcp_console_requests_total")
          .Help("Console requests ended, by outcome (status class, unreachable, timeout, "
                "cancelled, reset).")
          .Register(registry);
  std::array<prom::Counter*, kConsole.size()> console{};
  prom::Histogram* consoleTime =
      &prom::BuildHistogram()
           .Name("tarvok_mcp_console_request_duration_seconds")
           .Help("Time on the wire of a console request that ended (not cancelled).")
           .Register(registry)
           .Add({}, thresholds());

  prom::Family<prom::Counter>& refusalsFamily =
      prom::BuildCounter()
          .Name("tarvok_mcp_refusals_total")
          .Help("Requests turned away by a bound before their messages were answered, by reason.")
          .Register(registry);
  // Entry 0 stays null, so it must not be counted into; countRequest() skips RefusalReason::none
  // for that reason.
  std::array<prom::Counter*, kRefusals.size()> refusals{};

  prom::Gauge* connections = &prom::BuildGauge()
                                 .Name("tarvok_mcp_connections")
                                 .Help("Open connections of the MCP listener.")
                                 .Register(registry)
                                 .Add({});
  // Each thread holds its own share of a gauge, and sum() adds the shares into the figure for the
  // whole listener.
  prom::Gauge* requestsInFlight = &prom::BuildGauge()
                                   .Name("tarvok_mcp_requests_in_flight")
                                   .Help("Requests admitted and not yet answered.")
                                   .Register(registry)
                                   .Add({});
  prom::Gauge* consoleInFlight = &prom::BuildGauge()
                                   .Name("tarvok_mcp_console_requests_in_flight")
                                   .Help("Console requests started and not yet ended.")
                                   .Register(registry)
                                   .Add({});

  explicit SeriesSet(std::vector<std::string> toolNames) : tools(std::move(toolNames)) {
    // Must stay last: countMessage() relies on the final entry standing for any name it does not
    // find. The loop over tools below gives it series like any other tool.
    tools.push_back("unknown");
    for (size_t t = 0; t < kRoutes.size(); ++t) {
      // Making the series now means that a scrape shows them at zero before the first such
      // request.
      for (size_t i = 0; i < kStatuses.size(); ++i)
        requests[t][i] =
            &requestsFamily.Add({{"route", kRoutes[t]}, {"status", std::to_string(kStatuses[i])}});
      requestDuration[t] = &requestDurationFamily.Add({{"route", kRoutes[t]}}, thresholds());
    }
    for (size_t m = 0; m < kMethodNames.size(); ++m) {
      const std::string method(kMethodNames[m]);
      messages[m][0] = &messagesFamily.Add({{"method", method}, {"outcome", "ok"}});
      for (size_t k = 0; k < kResponseCodes.size(); ++k)
        messages[m][k + 1] =
            &messagesFamily.Add({{"method", method}, {"outcome", std::to_string(kResponseCodes[k])}});
    }
    // calls and callDuration get one entry per tool in the same pass, which keeps their indexes
    // equal to those of tools.
    for (const std::string& n : tools) {
      auto& w = calls.emplace_back();
      for (size_t i = 0; i < kCalls.size(); ++i)
        w[i] = &callsFamily.Add({{"tool", n}, {"outcome", kCalls[i]}});
      callDuration.push_back(&callDurationFamily.Add({{"tool", n}}, thresholds()));
    }
    for (size_t i = 0; i < kConsole.size(); ++i)
      console[i] = &consoleFamily.Add({{"outcome", kConsole[i]}});
    for (size_t i = 1; i < kRefusals.size(); ++i)
      refusals[i] = &refusalsFamily.Add({{"reason", kRefusals[i]}});
  }

  // 404 is at position 6 of kStatuses and takes the counter made at start. A status outside the
  // list, such as 500, goes through add(), which makes its series the first time and finds it
  // again afterwards.
  StatusOr<prom::Counter*> requestCounter(size_t t, int status) {
    const auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
    if (it != kStatuses.end()) return requests[t][static_cast<size_t>(it - kStatuses.begin())];
    return add(requestsFamily, {{"route", kRoutes[t]}, {"status", std::to_string(status)}});
  }

  // A null e means success and takes column 0. A code outside kResponseCodes gets a series named
  // by its number, so this lookup can fail while the others cannot.
  StatusOr<prom::Counter*> message(size_t m, const rpcError* e) {
    if (e == nullptr) return messages[m][0];
    const auto it = std::find(kResponseCodes.begin(), kResponseCodes.end(), e->Code);
    if (it != kResponseCodes.end())
      return messages[m][1 + static_cast<size_t>(it - kResponseCodes.begin())];
    return add(messagesFamily,
               {{"method", std::string(kMethodNames[m])}, {"outcome", std::to_string(e->Code)}});
  }
};

ThreadMetrics::ThreadMetrics(const std::vector<std::string>& toolNames)
    : s_(std::make_unique<SeriesSet>(toolNames)) {}
// Defined here, where SeriesSet is complete, as the unique_ptr needs the full type to delete it.
ThreadMetrics::~ThreadMetrics() = default;

void ThreadMetrics::countRequest(Route t, int status, RefusalReason o,
                                 std::chrono::nanoseconds elapsed) {
  const auto r = static_cast<size_t>(t);
  // A series the library refuses is not counted; the other counts go on.
  if (StatusOr<prom::Counter*> c = s_->requestCounter(r, status); c.ok()) (*c)->Increment();
  // The time is observed whether or not the counter was available, and for refused requests too.
  s_->requestDuration[r]->Observe(wholeSeconds(elapsed));
  if (o != RefusalReason::none) s_->refusals[static_cast<size_t>(o)]->Increment();
}

// Counts one message by method and, for a tools/call with a tool name, the call by tool as well. A
// missing response counts as "ok", since only an Error in a names another outcome.
void ThreadMetrics::countMessage(std::string_view method, const rpcResponse* a,
                                 const std::string* tool, std::chrono::nanoseconds elapsed) {
  // The pointer refers into *a, so it is used only within this call.
  const rpcError* e = a != nullptr && a->Error ? &*a->Error : nullptr;
  const Method known = methodOf(method);
  const auto m = static_cast<size_t>(known);
  if (StatusOr<prom::Counter*> c = s_->message(m, e); c.ok()) (*c)->Increment();
  // A tools/call without a tool name is counted as a message but not as a tool call.
  if (tool == nullptr || known != Method::toolsCall) return;
  const auto& n = s_->tools;
  // The search stops before the last entry, and a name not found yields exactly that position.
  // With two tools the list has three entries, so a strange name gives index 2, "unknown". Names
  // made up by clients therefore add no series.
  const auto it = std::find(n.begin(), n.end() - 1, *tool);
  const auto i = static_cast<size_t>(it - n.begin());
  const bool toolError = a != nullptr && a->toolError;
  // A JSON-RPC error takes precedence over toolError, so each call is counted under one outcome.
  s_->calls[i][e != nullptr ? kError : toolError ? kIsError : kOk]->Increment();
  s_->callDuration[i]->Observe(wholeSeconds(elapsed));
}

void ThreadMetrics::countConsole(ConsoleOutcome k, std::chrono::microseconds elapsed) {
  s_->console[static_cast<size_t>(k)]->Increment();
  // A cancelled request is counted as an outcome, but its time is left out, as it shows when the
  // caller gave up rather than how long the console took.
  if (k != ConsoleOutcome::cancelled) s_->consoleTime->Observe(wholeSeconds(elapsed));
}

void ThreadMetrics::connections(int change) { s_->connections->Increment(change); }
void ThreadMetrics::requests(int change) { s_->requestsInFlight->Increment(change); }
void ThreadMetrics::console(int change) { s_->consoleInFlight->Increment(change); }

namespace {

// The fields of /proc/self/stat after the command name, the state first.
std::vector<std::string> processStat() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  const size_t end = line.rfind(')');
  // An unreadable file leaves line empty, so no ')' is found and the result is empty. Callers must
  // check the size before they index.
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  // "42 (a) b) S 1" is read from after the last ')', giving "S" at index 0 and "1" at index 1.
  // Field n of the file, counted from 1, is thus at index n - 3.
  std::istringstream in(line.substr(end + 1));
  for (std::string p; in >> p;) fields.push_back(p);
  return fields;
}

// When the process started, in Unix seconds; 0 when /proc does not say.
double processStart() {
  const std::vector<std::string> fields = processStat();
  std::ifstream f("/proc/stat");
  double bootUnix = 0;
  // The file is read word by word until the label "btime"; the number after it is the boot time in
  // Unix seconds.
  for (std::string word; f >> word;) {
    if (word == "btime") {
      f >> bootUnix;
      break;
    }
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Index 19 is read below, so at least 20 fields are needed. The tick rate is checked because it
  // is the divisor.
  if (fields.size() < 20 || bootUnix == 0 || ticksPerSecond <= 0) return 0;
  // Index 19 is field 22 of the file, the start time in clock ticks since boot. At 100 ticks a
  // second, 5000 ticks put the start 50 seconds after boot.
  return bootUnix + std::strtod(fields[19].c_str(), nullptr) / static_cast<double>(ticksPerSecond);
}

double residentMemory() {
  std::ifstream f("/proc/self/statm");
  double size = 0, resident = 0;
  // The file counts in pages, the total size first and the resident part second. 250 resident
  // pages of 4096 bytes give 1,024,000; a file that cannot be read gives 0.
  f >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double openFiles() {
  std::error_code ec;
  double n = 0;
  // The error_code forms keep the walk from throwing: an error ends it with the count reached so
  // far, 0 if the directory did not open. The count includes the descriptor that the walk itself
  // holds.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

double processThreads() {
  const std::vector<std::string> fields = processStat();
  // Index 17 is field 20 of the file, the number of threads; a shorter record gives 0.
  return fields.size() < 18 ? 0 : std::strtod(fields[17].c_str(), nullptr);
}

// Adds b's counts into a: every kind's fields, as only the family's own kind
// is ever non-zero.
void addTo(prom::ClientMetric& a, const prom::ClientMetric& b) {
  a.counter.value += b.counter.value;
  a.gauge.value += b.gauge.value;
  a.histogram.sample_count += b.histogram.sample_count;
  a.histogram.sample_sum += b.histogram.sample_sum;
  // Cumulative counts can be added bucket by bucket and stay cumulative: 3, 5 and 1, 4 give 4, 9.
  // Both sides must have the same bounds, which are not compared here.
  for (size_t i = 0; i < a.histogram.bucket.size() && i < b.histogram.bucket.size(); ++i)
    a.histogram.bucket[i].cumulative_count += b.histogram.bucket[i].cumulative_count;
}

// The threads' families, each series summed over the threads and the series
// of a family in label order, so that scrapes list them alike.
std::vector<prom::MetricFamily> sum(std::vector<std::vector<prom::MetricFamily>> threads) {
  std::vector<prom::MetricFamily> out;
  // Maps a family's name to its index, which is the same in out and in series.
  std::map<std::string, size_t> families;
  std::vector<std::map<std::vector<prom::ClientMetric::Label>, prom::ClientMetric>> series;
  for (auto& w : threads) {
    for (auto& f : w) {
      // out.size() is the index a new family will get. For a name already seen, emplace changes
      // nothing and returns the index stored earlier, so families keep the order of their first
      // appearance.
      auto [it, fresh] = families.emplace(f.name, out.size());
      if (fresh) {
        series.emplace_back();
        out.push_back({f.name, f.help, f.type, {}});
      }
      auto& s = series[it->second];
      for (auto& m : f.metric) {
        // A label set seen for the first time is stored with its values, so adding m again would
        // count it twice; only later threads' series go through addTo(). A series that just one
        // thread has, such as one for a rare status, passes through unchanged.
        auto [jt, firstAttempt] = s.emplace(m.label, m);
        if (!firstAttempt) addTo(jt->second, m);
      }
    }
  }
  // The metrics are filled in only now, once each series has its total; walking the map gives the
  // label order.
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [labels, m] : series[i]) out[i].metric.push_back(std::move(m));
  return out;
}

}  // namespace

// The process's own figures, read when scraped.
struct Metrics::ProcessStats {
  // Kept apart from the threads' registries, because these figures belong to the process and must
  // not be summed per thread. It comes first, as the gauges below register in it.
  prom::Registry registry;
  prom::Gauge& memory = prom::BuildGauge()
                            .Name("tarvok_mcp_process_resident_memory_bytes")
                            .Help("Resident memory of the process, in bytes.")
                            .Register(registry)
                            .Add({});
  prom::Gauge& files = prom::BuildGauge()
                           .Name("tarvok_mcp_process_open_fds")
                           .Help("File descriptors the process has open.")
                           .Register(registry)
                           .Add({});
  prom::Gauge& threads = prom::BuildGauge()
                           .Name("tarvok_mcp_process_threads")
                           .Help("Threads of the process.")
                           .Register(registry)
                           .Add({});
  prom::Gauge& start = prom::BuildGauge()
                           .Name("tarvok_mcp_process_start_time_seconds")
                           .Help("When the process started, in Unix seconds.")
                           .Register(registry)
                           .Add({});
};

// Builds every series up front and turns an exception from the library into a Status, so a caller
// gets either a complete object or none.
StatusOr<std::unique_ptr<Metrics>> Metrics::create(size_t n,
                                                    const std::vector<std::string>& toolNames) {
  try {
    std::unique_ptr<Metrics> m(new Metrics);
    // At least one thread's set is made, even for n = 0.
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i)
      m->threads_.push_back(std::unique_ptr<ThreadMetrics>(new ThreadMetrics(toolNames)));
    m->process_ = std::make_unique<ProcessStats>();
    // The start time does not change, so it is set once here; collect() refreshes the other three
    // gauges.
    m->process_->start.Set(processStart());
    return m;
  } catch (const std::exception& e) {
    return Status::internal(std::string("metrics: ") + e.what());
  }
}

Metrics::~Metrics() = default;

// Merges the threads' registries into one set of families, refreshes the process gauges and
// returns everything in the Prometheus text format.
StatusOr<std::string> Metrics::collect() const {
  try {
    std::vector<std::vector<prom::MetricFamily>> all;
    // The registries are read one after another, so counts made meanwhile may be in one thread's
    // part and not in another's. The totals are not a picture of a single instant.
    for (const auto& w : threads_) all.push_back(w->s_->registry.Collect());
    std::vector<prom::MetricFamily> families = sum(std::move(all));
    // The gauges must be set before their registry is collected below, or the scrape would show
    // the values of the previous one.
    process_->memory.Set(residentMemory());
    process_->files.Set(openFiles());
    process_->threads.Set(processThreads());
    // Appended after the sum, as these families come from one registry and have nothing to be
    // merged with.
    for (auto& f : process_->registry.Collect()) families.push_back(std::move(f));
    return prom::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return Status::internal(std::string("metrics could not be collected: ") + e.what());
  }
}

}  // namespace tarvok
