// SPDX-License-Identifier: Apache-2.0
// The counting that one tool call costs an I/O thread with metrics on: its
// HTTP request, its message, its tool call, its console request and the
// in-flight gauges, as the service counts them. Each benchmark thread counts
// into a thread's counts of its own, as the I/O threads do; the shared
// variant puts every thread on one, to show what sharing would cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/metrics.h"
#include "mcp/protocol.h"
#include "tools/tools.h"

namespace tarvok {
namespace {

std::unique_ptr<Metrics> shared(size_t n) {
  auto m = Metrics::create(n, nazwyNarzedzi(cloudTools()));
  if (!m) std::abort();
  return std::move(*m);
}

void oneCall(ThreadMetrics& w, const rpcResponse& a, const std::string& tool) {
  w.connections(1);
  w.requests(1);
  w.console(1);
  w.countConsole(ConsoleOutcome::s2xx, std::chrono::microseconds(180));
  w.console(-1);
  w.countMessage("tools/call", &a, &tool, std::chrono::microseconds(250));
  w.requests(-1);
  w.countRequest(Route::mcp, 200, RefusalReason::none, std::chrono::microseconds(300));
  w.connections(-1);
}

const rpcResponse& sampleResponse() {
  static const rpcResponse a = [] {
    rpcResponse r;
    r.ID = "1";
    r.Result = R"({"content":[{"text":"sites","type":"text"}]})";
    return r;
  }();
  return a;
}

void BM_ToolCallCountedOnItsThread(benchmark::State& state) {
  static std::unique_ptr<Metrics> m;
  if (state.thread_index() == 0) m = shared(static_cast<size_t>(state.threads()));
  const std::string tool = "tarvok_sites";
  // Thread 0 made m before the timed loop starts for anyone.
  for (auto _ : state)
    oneCall(m->thread(static_cast<size_t>(state.thread_index())), sampleResponse(), tool);
}
BENCHMARK(BM_ToolCallCountedOnItsThread)->Threads(1)->Threads(2)->UseRealTime();

void BM_ToolCallCountedOnOneShared(benchmark::State& state) {
  static std::unique_ptr<Metrics> m;
  if (state.thread_index() == 0) m = shared(1);
  const std::string tool = "tarvok_sites";
  for (auto _ : state) oneCall(m->thread(0), sampleResponse(), tool);
}
BENCHMARK(BM_ToolCallCountedOnOneShared)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  auto m = shared(4);
  for (size_t i = 0; i < 4; ++i) oneCall(m->thread(i), sampleResponse(), "tarvok_sites");
  for (auto _ : state) benchmark::DoNotOptimize(m->collect());
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tarvok
