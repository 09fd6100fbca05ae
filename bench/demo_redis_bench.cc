// SPDX-License-Identifier: Apache-2.0
// Speed of the demo counter alone: counts per second with Redis against the
// in-process counter, on two I/O threads with 16 counts in flight, as 16
// demo connections would keep them. Run with:
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOK_BENCH=ON
//   cmake --build build-bench -j2 --target demo_redis_bench
//   build-bench/bench/demo_redis_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// It starts a redis-server of its own on loopback. The figure that matters,
// whole demo requests per second through HTTP, is the HTTP benchmark's; this
// one shows what the counter adds to each of them.
#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/demo_redis.h"
#include "redis_server.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;

constexpr int kInFlight = 16;

// Two I/O threads; atOnce sends kInFlight counts spread over them and waits for
// all the answers.
class BenchThreads {
 public:
  BenchThreads() {
    for (int i = 0; i < 2; ++i) t_[i] = std::thread([this, i] { ioc_[i].run(); });
  }
  ~BenchThreads() { stop(); }
  // The counter on these threads goes after this and before the BenchThreads.
  void stop() {
    for (auto& i : ioc_) i.stop();
    for (auto& t : t_)
      if (t.joinable()) t.join();
  }
  std::vector<asio::io_context*> list() { return {&ioc_[0], &ioc_[1]}; }

  template <typename Count>
  void atOnce(Count licz) {
    std::atomic<int> left{kInFlight};
    std::promise<void> end;
    for (int i = 0; i < kInFlight; ++i)
      asio::post(ioc_[i % 2], [&, i] {
        licz(ioc_[i % 2], "198.51.100." + std::to_string(i), [&](bool) {
          if (--left == 0) end.set_value();
        });
      });
    end.get_future().wait();
  }

 private:
  asio::io_context ioc_[2];
  asio::executor_work_guard<asio::io_context::executor_type> work_[2] = {  // never released
      asio::make_work_guard(ioc_[0]), asio::make_work_guard(ioc_[1])};
  std::thread t_[2];
};

void BM_InProcess(benchmark::State& state) {
  BenchThreads w;
  auto l = nowyLicznik(30);
  for (auto _ : state)
    w.atOnce([&](asio::io_context&, std::string k, auto done) { done(l->wolno(k)); });
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_InProcess)->UseRealTime();

void BM_Redis(benchmark::State& state) {
  testing::RedisServer redis;
  if (!redis.start()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  BenchThreads w;
  auto l = std::make_unique<RedisCounter>(*readRedisAddress(redis.url()), 30, w.list(),
                                          nowyLicznik(30), RedisCounter::Options{});
  while (!l->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto _ : state)
    w.atOnce([&](asio::io_context& ioc, std::string k, auto done) {
      l->tally(ioc, std::move(k), std::move(done));
    });
  state.SetItemsProcessed(state.iterations() * kInFlight);
  if (!l->connected()) state.SkipWithError("Redis dropped out during the run");
  w.stop();
  l.reset();
}
BENCHMARK(BM_Redis)->UseRealTime();

}  // namespace
}  // namespace tarvok
