// SPDX-License-Identifier: Apache-2.0
// Decoding and rendering of the largest answers the reports see.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOK_BENCH=ON
//   cmake --build build-bench -j2 --target reports_bench
//   build-bench/bench/reports_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Goal: the 6 MiB slow-queries answer (20,000 fingerprints) decoded and
// rendered in under 15 ms median, that is at least 400 MB/s.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "reports/reply.h"
#include "reports/reports.h"
#include "reports/text_format.h"

namespace tarvok {
namespace {

// A small deterministic generator, so every run measures the same bytes.
struct RandomAnswers {
  uint64_t s = 0x9E3779B97F4A7C15u;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int64_t upTo(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
};

const char* kTables[] = {
    "wp_posts",    "wp_postmeta",           "wp_options",                 "wp_users",    "wp_usermeta",
    "wp_terms",    "wp_term_relationships", "wp_woocommerce_order_items", "wp_comments", "wp_actionscheduler_actions"};
const char* kColumns[] = {
    "ID",      "post_status", "meta_key",  "meta_value",      "option_name",     "autoload", "user_login",
    "term_id", "object_id",   "order_item_type", "comment_post_ID", "status", "scheduled_date_gmt"};

// One masked SQL fingerprint of realistic shape: a multi-line SELECT with a
// join, a few conditions and an IN list, about 160 bytes.
std::string fingerprint(RandomAnswers& r, int i) {
  const auto t = [&] { return kTables[r.upTo(10)]; };
  const auto c = [&] { return kColumns[r.upTo(13)]; };
  std::string sql = formatText("SELECT t%d.%s, m.%s\\n  FROM %s AS t%d\\n", {i, c(), c(), t(), i});
  sql += formatText("  JOIN %s AS m ON (t%d.ID = m.%s)\\n  WHERE t%d.%s = ? AND m.%s IN (?, ?, ?)",
                    {t(), i, c(), i, c(), c()});
  return sql;
}

std::string slowQueriesAnswer(int entries) {
  RandomAnswers r;
  std::string body = "{\"queries\":[";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    const std::string sql = fingerprint(r, i);
    const int64_t count = 1 + r.upTo(5000);
    const double avg = static_cast<double>(r.upTo(500000)) / 1000;
    const double max = static_cast<double>(r.upTo(9000000)) / 1000;
    const int64_t minute = 10 + r.upTo(50), second = 10 + r.upTo(50);
    const std::string caller =
        r.upTo(3) == 0 ? std::string() : formatText("wp-content/plugins/p%d/query.php:%d", {r.upTo(200), r.upTo(2000)});
    body += formatText(
        R"({"sql":"%s","count":%d,"avg_ms":%.3f,"max_ms":%.3f,"last_seen":"2024-05-01T10:%d:%dZ","caller":"%s"})",
        {sql, count, avg, max, minute, second, caller});
  }
  body += "]}";
  return body;
}

std::string tracesAnswer(int entries) {
  RandomAnswers r;
  std::string body = "{\"traces\":[";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += formatText(
        R"({"id":%d,"ts":"2024-05-01T10:%d:%dZ","uri":"/shop/category/product-%d/?add-to-cart=%d&quantity=%d",)"
        R"("status":%d,"duration_ms":%.2f,"db_count":%d,"n1":%s,"profiled":false,)"
        R"("level":"","error_file":"","error_line":0,"error_message":""})",
        {1000000 + i, 10 + r.upTo(50), 10 + r.upTo(50), r.upTo(100000), r.upTo(1000), 1 + r.upTo(9),
         r.upTo(10) == 0 ? 500 : 200, static_cast<double>(r.upTo(3000000)) / 100, r.upTo(400),
         r.upTo(7) == 0 ? "true" : "false"});
  }
  body += "]}";
  return body;
}

void BM_QueryTable(benchmark::State& state) {
  const std::string body = slowQueriesAnswer(20000);
  for (auto _ : state) benchmark::DoNotOptimize(tabelaZapytan(body, 20));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_QueryTable)->Unit(benchmark::kMillisecond);

// The parse alone, to tell the parser's share from the decoder's.
void BM_ParseSlowQueries(benchmark::State& state) {
  const std::string body = slowQueriesAnswer(20000);
  for (auto _ : state) {
    Document doc;
    benchmark::DoNotOptimize(doc.parse(body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseSlowQueries)->Unit(benchmark::kMillisecond);

void BM_TraceTable(benchmark::State& state) {
  const std::string body = tracesAnswer(5000);
  const int64_t limit = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(tabelaSladow(body, limit));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_TraceTable)->Arg(50)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvok
