// SPDX-License-Identifier: Apache-2.0
// The answers both console stand-ins serve (fake_console, delay_console): a
// one-site sites list, and a slow-queries answer of N masked fingerprints of
// realistic shape (a multi-line SELECT with a join and an IN list, about 300
// bytes each), the same bytes on every start.
#ifndef TARVOK_BENCH_SAMPLE_ANSWERS_H_
#define TARVOK_BENCH_SAMPLE_ANSWERS_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

const char* const kSites =
    R"({"sites":[{"site":{"id":"s-1","host":"shop.example","app":"woocommerce"},)"
    R"("server_name":"web-1","last_seen_at":"2025-01-01T00:00:00Z",)"
    R"("stats":{"requests":1200,"p95_ms":340.5,"avg_ms":120,"error_rate":0.01,"db_share":0.4}}]})";

std::string slowQueries(int n) {
  static const char* const tables[] = {"wp_posts",    "wp_postmeta", "wp_options",
                                       "wp_usermeta", "wp_terms",    "wp_woocommerce_order_items"};
  static const char* const columns[] = {"ID",       "post_status", "meta_key", "meta_value",
                                        "autoload", "object_id",   "status"};
  uint32_t s = 2463534242u;
  const auto next = [&](uint32_t m) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s % m;
  };
  std::string body = R"({"queries":[)";
  char item[1024];
  for (int i = 0; i < n; ++i) {
    const int len = std::snprintf(
        item, sizeof item,
        R"j(%s{"sql":"SELECT t.%s, m.%s\n  FROM %s AS t\n  JOIN %s AS m ON (t.ID = m.%s)\n)j"
        R"j(  WHERE t.%s = ? AND m.%s IN (?, ?, ?)","count":%u,"avg_ms":%u.%03u,"max_ms":%u.%03u,)j"
        R"j("last_seen":"2025-01-01T10:%02u:%02uZ","caller":"wp-content/plugins/p%u/query.php:%u"})j",
        i > 0 ? "," : "", columns[next(7)], columns[next(7)], tables[next(6)], tables[next(6)],
        columns[next(7)], columns[next(7)], columns[next(7)], 1 + next(5000), next(500), next(1000),
        next(9000), next(1000), next(60), next(60), next(200), next(2000));
    body.append(item, static_cast<size_t>(len));
  }
  body += "]}";
  return body;
}

}  // namespace

#endif  // TARVOK_BENCH_SAMPLE_ANSWERS_H_
