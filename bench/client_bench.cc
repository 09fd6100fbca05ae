// SPDX-License-Identifier: Apache-2.0
// Speed of the backend client and of ladnie. Run with:
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOK_BENCH=ON
//   cmake --build build-bench -j2 --target client_bench
//   build-bench/bench/client_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//
// BM_PrettyJson indents a realistic answer of about 6 MiB. BM_Ask runs
// sequential requests against a local fake service on one asynchronous
// client, reusing its connection. BM_CurlFloor makes the same request on one
// libcurl easy handle set up once, over its kept connection: what libcurl
// alone costs a request, the floor under BM_Ask. BM_FreshConnection makes it
// with a new libcurl handle each time, so every call pays for a new
// connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <optional>
#include <string>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_info.h"
#include "console/client_async.h"
#include "console/transfer.h"
#include "fake_service.h"
#include "reports/pretty.h"

namespace tarvok {
namespace {

constexpr const char* kQuery =
    R"({"sql":"SELECT p.id, p.title, m.meta_value FROM wp_posts p JOIN wp_postmeta m )"
    R"(ON m.post_id = p.id WHERE p.id = ? AND m.meta_key = ?","ms":)";

// One request as the service lists it, with five of its queries.
std::string trace(int i) {
  const auto n = [](int v) { return std::to_string(v); };
  std::string s = R"({"id":)" + n(1000000 + i);
  s += R"(,"uri":"/shop/product/)" + n(i % 977) + R"(?ref=mail&utm_source=news")";
  s += R"(,"status":)" + n(i % 17 == 0 ? 500 : 200);
  s += R"(,"duration_ms":)" + n(i % 3000) + "." + n(i % 100);
  s += R"(,"cpu_ms":)" + n(i % 900) + R"(,"memory_kb":)" + n(20480 + i % 4096);
  s += R"(,"ts":"2025-03-14T09:26:53Z","record":{"method":"GET","php_ver":"8.2.14")";
  s += R"(,"server":"web-)" + n(i % 4) + R"(","queries":[)";
  for (int q = 0; q < 5; ++q) {
    if (q > 0) s.push_back(',');
    s += kQuery + n(q) + ".25" + R"(,"rows":)" + n(q * 3) + "}";
  }
  s += R"(],"errors":[],"tags":{"route":"product","cache":"miss"}}})";
  return s;
}

std::string bigAnswer(size_t target) {
  std::string s = R"({"count":0,"traces":[)";
  for (int i = 0; s.size() < target; ++i) {
    if (i > 0) s.push_back(',');
    s += trace(i);
  }
  s += "]}";
  return s;
}

void BM_PrettyJson(benchmark::State& state) {
  const std::string body = bigAnswer(6 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(ladnie(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PrettyJson)->Unit(benchmark::kMillisecond);

const char* kAnswer =
    R"({"sites":[{"site":{"id":"s1","host":"shop.example"},"server_name":"web1"}]})";

void BM_Ask(benchmark::State& state) {
  testing::FakeService service;
  service.on("/console/v1/sites", testing::Reply{200, kAnswer});
  boost::asio::io_context ioc(1);
  AsyncClient client(ioc, service.url());
  // The client leaves the loop with nothing to wait for between some steps
  // of a request, and a loop that runs out of work stops for good (until a
  // restart). The I/O threads keep theirs busy with a work guard for their
  // whole life; so does this. One guard a request would not do: its reset
  // after the answer can be the loop's last work, and stop it.
  const auto busy = boost::asio::make_work_guard(ioc);
  const ConsoleRequest p{"GET", "/console/v1/sites", {{"from", {"1"}}, {"to", {"2"}}}, std::nullopt};
  for (auto _ : state) {
    std::optional<StatusOr<std::string>> w;
    client.send(p, "token", [&w](StatusOr<std::string> got) { w = std::move(got); });
    while (!w && ioc.run_one() > 0) {
    }
    if (!w) {
      state.SkipWithError("the loop stopped before the answer");
      break;
    }
    if (!*w) {
      state.SkipWithError(w->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Ask)->Unit(benchmark::kMicrosecond);

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_CurlFloor(benchmark::State& state) {
  testing::FakeService service;
  service.on("/console/v1/sites", testing::Reply{200, kAnswer});
  const std::string url = service.url() + "/console/v1/sites?from=1&to=2";
  const std::string userAgent = std::string("tarvok-mcp/") + wersja;
  curlGlobalInit();
  // The request as AsyncClient sends it: its headers, HTTP/1.1, no signals.
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer token");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long connects = 0;
  for (auto _ : state) {
    body.clear();
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      const std::string why = rc != CURLE_OK
                                  ? std::string(*errbuf != '\0' ? errbuf : curl_easy_strerror(rc))
                                  : "status " + std::to_string(status);
      state.SkipWithError(why.c_str());
      break;
    }
    long made = 0;  // connections this request had to open
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made);
    connects += made;
    benchmark::DoNotOptimize(body);
  }
  // 1 when the connection was kept throughout; more and the floor would
  // include connecting.
  state.counters["connects"] = static_cast<double>(connects);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_CurlFloor)->Unit(benchmark::kMicrosecond);

void BM_FreshConnection(benchmark::State& state) {
  testing::FakeService service;
  service.on("/console/v1/sites", testing::Reply{200, kAnswer});
  const std::string url = service.url() + "/console/v1/sites?from=1&to=2";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer token");
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_FreshConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvok
