// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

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

#include "protocol.h"

namespace tarvok {

namespace prom = prometheus;

namespace {

// The methods the dispatcher knows; the last is every other one.
constexpr std::array<std::string_view, 10> kMetody = {
    "initialize",   "ping",         "tools/list",
    "tools/call",   "prompts/list", "prompts/get",
    "notifications/initialized", "notifications/cancelled", "server/discover", "unknown"};

// The statuses the MCP listener answers with; any other one is made when
// first seen.
constexpr std::array<int, 12> kStatusy = {200, 202, 204, 400, 401, 403, 404, 405, 413, 429, 431, 503};

// The error codes the dispatcher and the time limit answer messages with;
// -32020 and -32022 are the refusals of revision 2026-07-28.
constexpr std::array<int64_t, 5> kKody = {-32601, -32602, -32005, -32020, -32022};

constexpr std::array<const char*, 2> kTrasy = {"mcp", "health"};  // by Trasa
// The value of an Odmowa is the index here and in Serie::odmowy, so the orders must agree. Entry 0
// gets no series: the constructor starts at 1, which leaves odmowy[0] null, and policzZadanie
// skips Odmowa::zadna before indexing.
constexpr std::array<const char*, 6> kOdmowy = {"",         "demo_limit", "batch_bound",
                                                "per_caller_bound", "overload", "rebinding"};
// Indexed by the value of a KoniecKonsoli: a reordering of that enum must be repeated here, or
// outcomes are counted under the wrong label.
constexpr std::array<const char*, 8> kKonsola = {"1xx",         "2xx",     "3xx",      "4xx",
                                                 "5xx", "unreachable", "timeout", "cancelled"};
// A plain enum, so that its values index kWywolania and the arrays in Serie::wywolania without a
// cast.
enum { kOk, kIsError, kBlad };  // a tool call's outcomes
constexpr std::array<const char*, 3> kWywolania = {"ok", "isError", "error"};

// Seconds, from a millisecond to the console client's time limit and past.
const prom::Histogram::BucketBoundaries& progi() {
  // Upper bounds, which must ascend; the library adds the bucket above 60 itself. A time of 0.003
  // falls in the bucket bounded by 0.005. All threads' histograms use this one list, which lets
  // dodajDo add buckets by position.
  static const prom::Histogram::BucketBoundaries p = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  0.5,  1,
                                                      2.5,   5,      10,    30,   60};
  return p;
}

// The search stops before the last entry, so a name that is not found yields N - 1, the entry for
// everything else: with kMetody, "tools/call" gives 3 and "foo" gives 9. The result is a valid
// index for any name, provided N is at least 1.
template <size_t N>
size_t indeks(const std::array<std::string_view, N>& nazwy, std::string_view nazwa) {
  const auto it = std::find(nazwy.begin(), nazwy.end() - 1, nazwa);
  return static_cast<size_t>(it - nazwy.begin());
}

// Microseconds convert to nanoseconds without loss on the way in, so both clocks' callers can use
// this: 1500 microseconds give 0.0015.
double sekundy(std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); }

// The series of a label set not made at start; null when the library
// refuses it, and then nothing is counted.
template <typename T, typename... Args>
T* dodaj(prom::Family<T>& f, const prom::Labels& l, Args&&... args) {
  // Add returns the existing series when the label set is already there, so repeated calls with
  // one unlisted status count into the same counter. Catching the exception here keeps it out of
  // the request path.
  try {
    return &f.Add(l, std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Every series of one thread, made at start and then only counted into.
struct metrykiWatku::Serie {
  // The tools a tools/call may name, in list order; any other name is the
  // last entry.
  std::vector<std::string> tools;
  // Declared before the family references and the series pointers, whose initializers register
  // with it: members are initialized in declaration order. The registry owns the families and
  // their series, so those references and pointers hold as long as this object lives.
  prom::Registry rej;

  prom::Family<prom::Counter>& zadaniaF =
      prom::BuildCounter()
          .Name("tarvok_mcp_http_requests_total")
          .Help("HTTP requests answered by the MCP listener, by route and status.")
          .Register(rej);
  // First index the route, second the position in kStatusy: zadania[0][5] is route "mcp" with
  // status 403.
  std::array<std::array<prom::Counter*, kStatusy.size()>, kTrasy.size()> zadania{};
  prom::Family<prom::Histogram>& czasZadaniaF =
      prom::BuildHistogram()
          .Name("tarvok_mcp_http_request_duration_seconds")
          .Help("Time from the start of an HTTP request to its answer, by route.")
          .Register(rej);
  std::array<prom::Histogram*, kTrasy.size()> czasZadania{};

  prom::Family<prom::Counter>& wiadomosciF =
      prom::BuildCounter()
          .Name("tarvok_mcp_rpc_messages_total")
          .Help("JSON-RPC messages answered, by method and outcome (ok, or the error code).")
          .Register(rej);
  // Column 0 is "ok" and column k + 1 is kKody[k], so -32602 sits in column 2.
  std::array<std::array<prom::Counter*, 1 + kKody.size()>, kMetody.size()> wiadomosci{};

  prom::Family<prom::Counter>& wywolaniaF =
      prom::BuildCounter()
          .Name("tarvok_mcp_tool_calls_total")
          .Help("Tool calls, by tool and outcome (ok; isError: a tool result that is an error; "
                "error: a JSON-RPC error).")
          .Register(rej);
  // Runs parallel to tools, as czasWywolania does: entry i belongs to tools[i].
  std::vector<std::array<prom::Counter*, kWywolania.size()>> wywolania;
  prom::Family<prom::Histogram>& czasWywolaniaF =
      prom::BuildHistogram()
          .Name("tarvok_mcp_tool_call_duration_seconds")
          .Help("Time to answer a tool call, console request and rendering included, by tool.")
          .Register(rej);
  std::vector<prom::Histogram*> czasWywolania;

  prom::Family<prom::Counter>& konsolaF =
      prom::BuildCounter()
          .Name("tarvok_mcp_console_requests_total")
          .Help("Console requests ended, by outcome (status class, unreachable, timeout, "
                "cancelled).")
          .Register(rej);
  std::array<prom::Counter*, kKonsola.size()> konsola{};
  prom::Histogram* czasKonsoli =
      &prom::BuildHistogram()
           .Name("tarvok_mcp_console_request_duration_seconds")
           .Help("Time on the wire of a console request that ended (not cancelled).")
           .Register(rej)
           .Add({}, progi());

  prom::Family<prom::Counter>& odmowyF =
      prom::BuildCounter()
          .Name("tarvok_mcp_refusals_total")
          .Help("Requests turned away by a bound before their messages were answered, by reason.")
          .Register(rej);
  std::array<prom::Counter*, kOdmowy.size()> odmowy{};

  prom::Gauge* polaczenia = &prom::BuildGauge()
                                 .Name("tarvok_mcp_connections")
                                 .Help("Open connections of the MCP listener.")
                                 .Register(rej)
                                 .Add({});
  prom::Gauge* zadaniaWToku = &prom::BuildGauge()
                                   .Name("tarvok_mcp_requests_in_flight")
                                   .Help("Requests admitted and not yet answered.")
                                   .Register(rej)
                                   .Add({});
  prom::Gauge* konsolaWToku = &prom::BuildGauge()
                                   .Name("tarvok_mcp_console_requests_in_flight")
                                   .Help("Console requests started and not yet ended.")
                                   .Register(rej)
                                   .Add({});

  // Whatever Add throws in here leaves the constructor and is turned into a Status by
  // metryki::utworz. "unknown" is appended before the loop over tools so that it gets series too,
  // and it must stay last, since policzWiadomosc falls back on the last position.
  explicit Serie(std::vector<std::string> toolNames) : tools(std::move(toolNames)) {
    tools.push_back("unknown");
    // Series made up front show in a scrape at zero before their first event. Here 2 routes by 12
    // statuses make 24 counters per thread.
    for (size_t t = 0; t < kTrasy.size(); ++t) {
      for (size_t i = 0; i < kStatusy.size(); ++i)
        zadania[t][i] =
            &zadaniaF.Add({{"route", kTrasy[t]}, {"status", std::to_string(kStatusy[i])}});
      czasZadania[t] = &czasZadaniaF.Add({{"route", kTrasy[t]}}, progi());
    }
    for (size_t m = 0; m < kMetody.size(); ++m) {
      const std::string metoda(kMetody[m]);
      wiadomosci[m][0] = &wiadomosciF.Add({{"method", metoda}, {"outcome", "ok"}});
      for (size_t k = 0; k < kKody.size(); ++k)
        wiadomosci[m][k + 1] =
            &wiadomosciF.Add({{"method", metoda}, {"outcome", std::to_string(kKody[k])}});
    }
    for (const std::string& n : tools) {
      auto& w = wywolania.emplace_back();
      for (size_t i = 0; i < kWywolania.size(); ++i)
        w[i] = &wywolaniaF.Add({{"tool", n}, {"outcome", kWywolania[i]}});
      czasWywolania.push_back(&czasWywolaniaF.Add({{"tool", n}}, progi()));
    }
    for (size_t i = 0; i < kKonsola.size(); ++i) konsola[i] = &konsolaF.Add({{"outcome", kKonsola[i]}});
    for (size_t i = 1; i < kOdmowy.size(); ++i) odmowy[i] = &odmowyF.Add({{"reason", kOdmowy[i]}});
  }

  // A listed status costs a short search and no library call. Another one, such as 500, goes
  // through dodaj each time, which may return null, so the caller must check the result.
  prom::Counter* zadanie(size_t t, int status) {
    const auto it = std::find(kStatusy.begin(), kStatusy.end(), status);
    if (it != kStatusy.end()) return zadania[t][static_cast<size_t>(it - kStatusy.begin())];
    return dodaj(zadaniaF, {{"route", kTrasy[t]}, {"status", std::to_string(status)}});
  }

  // A null e is counted as "ok", which includes a message that got no answer. As in zadanie, a
  // code outside kKody gets its series on first use, and the result may be null.
  prom::Counter* wiadomosc(size_t m, const rpcError* e) {
    if (e == nullptr) return wiadomosci[m][0];
    const auto it = std::find(kKody.begin(), kKody.end(), e->Code);
    if (it != kKody.end()) return wiadomosci[m][1 + static_cast<size_t>(it - kKody.begin())];
    return dodaj(wiadomosciF, {{"method", std::string(kMetody[m])}, {"outcome", std::to_string(e->Code)}});
  }
};

metrykiWatku::metrykiWatku(const std::vector<std::string>& toolNames)
    : s_(std::make_unique<Serie>(toolNames)) {}
// Defined here, where Serie is complete: unique_ptr needs the full type to delete it, and the
// header only declares it.
metrykiWatku::~metrykiWatku() = default;

void metrykiWatku::policzZadanie(Trasa t, int status, Odmowa o, std::chrono::nanoseconds czas) {
  const auto r = static_cast<size_t>(t);
  // The status counter can be null for an unlisted status. The histogram and the refusal counter
  // below need no such check, as the constructor made them for each route and reason.
  if (prom::Counter* c = s_->zadanie(r, status)) c->Increment();
  s_->czasZadania[r]->Observe(sekundy(czas));
  if (o != Odmowa::zadna) s_->odmowy[static_cast<size_t>(o)]->Increment();
}

void metrykiWatku::policzWiadomosc(std::string_view metoda, const rpcResponse* a,
                                   const std::string* narzedzie, std::chrono::nanoseconds czas) {
  // Points into the caller's answer, so it is used within this call and not kept.
  const rpcError* e = a != nullptr && a->Error ? &*a->Error : nullptr;
  const size_t m = indeks(kMetody, metoda);
  if (prom::Counter* c = s_->wiadomosc(m, e)) c->Increment();
  // The message itself is counted by now; what follows is for tool calls alone. A tools/call cut
  // short before dispatch comes with a null narzedzie and so adds to the message counter but not
  // to the tool series.
  if (narzedzie == nullptr || kMetody[m] != "tools/call") return;
  const auto& n = s_->tools;
  // Same fallback as indeks: the search leaves out the final "unknown", and a miss ends on its
  // position. With tools {"a", "b", "unknown"}, the name "x" gives 2.
  const auto it = std::find(n.begin(), n.end() - 1, *narzedzie);
  const auto i = static_cast<size_t>(it - n.begin());
  const bool toolError = a != nullptr && a->ToolError;
  // A JSON-RPC error wins over the ToolError flag, so a call is counted under exactly one outcome.
  s_->wywolania[i][e != nullptr ? kBlad : toolError ? kIsError : kOk]->Increment();
  s_->czasWywolania[i]->Observe(sekundy(czas));
}

void metrykiWatku::policzKonsole(KoniecKonsoli k, std::chrono::microseconds czas) {
  s_->konsola[static_cast<size_t>(k)]->Increment();
  // A cancelled request has no time on the wire; observing it would pull the histogram towards
  // zero.
  if (k != KoniecKonsoli::anulowana) s_->czasKonsoli->Observe(sekundy(czas));
}

// The change may be negative, which a gauge accepts. Each thread's gauge holds its own share, and
// zsumuj adds the shares into the total.
void metrykiWatku::polaczenia(int zmiana) { s_->polaczenia->Increment(zmiana); }
void metrykiWatku::zadania(int zmiana) { s_->zadaniaWToku->Increment(zmiana); }
void metrykiWatku::konsola(int zmiana) { s_->konsolaWToku->Increment(zmiana); }

namespace {

// The fields of /proc/self/stat after the command name, the state first.
std::vector<std::string> statProcesu() {
  // Numbering shifts by three against the kernel's field numbers, which start at 1 with the pid:
  // the state, field 3, is pola[0], so field n is pola[n - 3]. A file that cannot be read gives an
  // empty vector, so callers check the size before indexing.
  std::ifstream f("/proc/self/stat");
  std::string linia;
  std::getline(f, linia);
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  const size_t koniec = linia.rfind(')');
  std::vector<std::string> pola;
  if (koniec == std::string::npos) return pola;
  std::istringstream in(linia.substr(koniec + 1));
  for (std::string p; in >> p;) pola.push_back(p);
  return pola;
}

// When the process started, in Unix seconds; 0 when /proc does not say.
double startProcesu() {
  const std::vector<std::string> pola = statProcesu();
  std::ifstream f("/proc/stat");
  double bootUnix = 0;
  // Reads word by word until the "btime" label; the word after it is the boot time in Unix
  // seconds.
  for (std::string slowo; f >> slowo;) {
    if (slowo == "btime") {
      f >> bootUnix;
      break;
    }
  }
  const long tyknieciaNaSek = sysconf(_SC_CLK_TCK);
  if (pola.size() < 20 || bootUnix == 0 || tyknieciaNaSek <= 0) return 0;
  // pola[19] is field 22, the start time in clock ticks since boot. With a boot time of
  // 1700000000, 12345 ticks and 100 ticks a second, the result is 1700000123.45.
  return bootUnix + std::strtod(pola[19].c_str(), nullptr) / static_cast<double>(tyknieciaNaSek);
}

// The second number of statm is the resident size in pages: 2560 pages of 4096 bytes give
// 10485760. If the file cannot be read, both numbers stay 0 and so does the result.
double pamiecRezydentna() {
  std::ifstream f("/proc/self/statm");
  double rozmiar = 0, rezydentne = 0;
  f >> rozmiar >> rezydentne;
  return rezydentne * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The error_code overloads keep a failing directory read from throwing; the loop then ends with
// the count so far, 0 if the directory did not open. The descriptor that the iteration itself
// holds open is among those counted.
double otwartePliki() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// pola[17] is field 20, the number of threads; 0 when the line is too short to hold it.
double watkiProcesu() {
  const std::vector<std::string> pola = statProcesu();
  return pola.size() < 18 ? 0 : std::strtod(pola[17].c_str(), nullptr);
}

// Adds b's counts into a: every kind's fields, as only the family's own kind
// is ever non-zero.
void dodajDo(prom::ClientMetric& a, const prom::ClientMetric& b) {
  a.counter.value += b.counter.value;
  a.gauge.value += b.gauge.value;
  a.histogram.sample_count += b.histogram.sample_count;
  a.histogram.sample_sum += b.histogram.sample_sum;
  // Cumulative counts over the same bounds can be added place by place: {2, 5} and {1, 4} give {3,
  // 9}. The double limit keeps the loop inside both vectors, which are empty for counters and
  // gauges.
  for (size_t i = 0; i < a.histogram.bucket.size() && i < b.histogram.bucket.size(); ++i)
    a.histogram.bucket[i].cumulative_count += b.histogram.bucket[i].cumulative_count;
}

// The threads' families, each series summed over the threads and the series
// of a family in label order, so that scrapes list them alike.
std::vector<prom::MetricFamily> zsumuj(std::vector<std::vector<prom::MetricFamily>> watki) {
  std::vector<prom::MetricFamily> out;
  std::map<std::string, size_t> rodziny;
  std::vector<std::map<std::vector<prom::ClientMetric::Label>, prom::ClientMetric>> serie;
  for (auto& w : watki) {
    for (auto& f : w) {
      // rodziny maps a family's name to its index in both out and serie, which grow together just
      // below. Families therefore keep the order in which they are first met, while the series
      // inside each are sorted by the map's key.
      auto [it, nowa] = rodziny.emplace(f.name, out.size());
      if (nowa) {
        serie.emplace_back();
        out.push_back({f.name, f.help, f.type, {}});
      }
      auto& s = serie[it->second];
      for (auto& m : f.metric) {
        // The first thread to bring a label set stores its metric whole; a later one fails to
        // insert and is added to the stored one. A series that only one thread has made, such as
        // an unlisted status, comes through unchanged.
        auto [jt, pierwsza] = s.emplace(m.label, m);
        if (!pierwsza) dodajDo(jt->second, m);
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [etykiety, m] : serie[i]) out[i].metric.push_back(std::move(m));
  return out;
}

}  // namespace

// The process's own figures, read when scraped.
struct metryki::Proces {
  // First for the same reason as in Serie: the gauges below are registered with it while the
  // members are initialized.
  prom::Registry rej;
  prom::Gauge& pamiec = prom::BuildGauge()
                            .Name("tarvok_mcp_process_resident_memory_bytes")
                            .Help("Resident memory of the process, in bytes.")
                            .Register(rej)
                            .Add({});
  prom::Gauge& pliki = prom::BuildGauge()
                           .Name("tarvok_mcp_process_open_fds")
                           .Help("File descriptors the process has open.")
                           .Register(rej)
                           .Add({});
  prom::Gauge& watki = prom::BuildGauge()
                           .Name("tarvok_mcp_process_threads")
                           .Help("Threads of the process.")
                           .Register(rej)
                           .Add({});
  prom::Gauge& start = prom::BuildGauge()
                           .Name("tarvok_mcp_process_start_time_seconds")
                           .Help("When the process started, in Unix seconds.")
                           .Register(rej)
                           .Add({});
};

StatusOr<std::unique_ptr<metryki>> metryki::utworz(size_t n,
                                                    const std::vector<std::string>& toolNames) {
  try {
    std::unique_ptr<metryki> m(new metryki);
    // At least one set is made even for n = 0, so a scrape still lists the series. Plain new is
    // used because the constructors are private and make_unique could not reach them.
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i)
      m->watki_.push_back(std::unique_ptr<metrykiWatku>(new metrykiWatku(toolNames)));
    m->proces_ = std::make_unique<Proces>();
    // Set once, as the start time does not change; the other three gauges are refreshed by zbierz.
    m->proces_->start.Set(startProcesu());
    return m;
  } catch (const std::exception& e) {
    return Status::internal(std::string("metrics: ") + e.what());
  }
}

metryki::~metryki() = default;

std::string metryki::zbierz() const {
  try {
    std::vector<std::vector<prom::MetricFamily>> wszystkie;
    // The threads are collected one after another while they go on counting, so the sum is not a
    // snapshot of a single instant.
    for (const auto& w : watki_) wszystkie.push_back(w->s_->rej.Collect());
    std::vector<prom::MetricFamily> rodziny = zsumuj(std::move(wszystkie));
    // These must be set before proces_->rej is collected below, or the scrape would carry the
    // figures of the previous one.
    proces_->pamiec.Set(pamiecRezydentna());
    proces_->pliki.Set(otwartePliki());
    proces_->watki.Set(watkiProcesu());
    for (auto& f : proces_->rej.Collect()) rodziny.push_back(std::move(f));
    return prom::TextSerializer().Serialize(rodziny);
  } catch (const std::exception& e) {
    // A line starting with "# " and no HELP or TYPE keyword is a comment in the text format, so
    // the scraper gets a readable body without samples.
    return "# metrics could not be collected: " + std::string(e.what()) + "\n";
  }
}

}  // namespace tarvok
