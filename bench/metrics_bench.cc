// SPDX-License-Identifier: Apache-2.0
// The counting that one tool call costs an I/O thread with metrics on: its
// HTTP request, its message, its tool call, its console request and the
// in-flight gauges, as the service counts them. Each benchmark thread counts
// into a thread's counts of its own, as the I/O threads do; the shared
// variant puts every thread on one, to show what sharing would cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "metrics.h"
#include "protocol.h"
#include "tools.h"

namespace tarvok {
namespace {

std::unique_ptr<metryki> wspolne(size_t n) {
  auto m = metryki::utworz(n, nazwyNarzedzi(narzedziaChmury()));
  if (!m) std::abort();
  return std::move(*m);
}

void jednoWywolanie(metrykiWatku& w, const rpcResponse& a, const std::string& narzedzie) {
  w.polaczenia(1);
  w.zadania(1);
  w.konsola(1);
  w.policzKonsole(KoniecKonsoli::s2xx, std::chrono::microseconds(180));
  w.konsola(-1);
  w.policzWiadomosc("tools/call", &a, &narzedzie, std::chrono::microseconds(250));
  w.zadania(-1);
  w.policzZadanie(Trasa::mcp, 200, Odmowa::zadna, std::chrono::microseconds(300));
  w.polaczenia(-1);
}

const rpcResponse& odpowiedz() {
  static const rpcResponse a = [] {
    rpcResponse r;
    r.ID = "1";
    r.Result = R"({"content":[{"text":"sites","type":"text"}]})";
    return r;
  }();
  return a;
}

void BM_ToolCallCountedOnItsThread(benchmark::State& state) {
  static std::unique_ptr<metryki> m;
  if (state.thread_index() == 0) m = wspolne(static_cast<size_t>(state.threads()));
  const std::string narzedzie = "tarvok_sites";
  // Thread 0 made m before the timed loop starts for anyone.
  for (auto _ : state)
    jednoWywolanie(m->watek(static_cast<size_t>(state.thread_index())), odpowiedz(), narzedzie);
}
BENCHMARK(BM_ToolCallCountedOnItsThread)->Threads(1)->Threads(2)->UseRealTime();

void BM_ToolCallCountedOnOneShared(benchmark::State& state) {
  static std::unique_ptr<metryki> m;
  if (state.thread_index() == 0) m = wspolne(1);
  const std::string narzedzie = "tarvok_sites";
  for (auto _ : state) jednoWywolanie(m->watek(0), odpowiedz(), narzedzie);
}
BENCHMARK(BM_ToolCallCountedOnOneShared)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  auto m = wspolne(4);
  for (size_t i = 0; i < 4; ++i) jednoWywolanie(m->watek(i), odpowiedz(), "tarvok_sites");
  for (auto _ : state) benchmark::DoNotOptimize(m->zbierz());
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tarvok
