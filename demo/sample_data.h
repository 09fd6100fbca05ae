// SPDX-License-Identifier: Apache-2.0
// Sample answers of the demo tracing service: one day of traffic on four made-up
// sites (two WooCommerce shops, a WordPress blog and a Laravel API) as the cloud
// console reports them, and the view of the collector on the machine web-01.
//
// The story the numbers tell: yesterday an update of the Smart Coupons plugin
// added an unindexed meta lookup and a fatal error on checkout, so the shop's
// p95 and error rate went up; the API has an N+1 pattern in one endpoint; the
// second shop stopped reporting three days ago.
//
// Answers that are kept per site are JSON objects keyed by site id (console) or
// by host (collector). demo_service.cc serves them; every JSON value here must
// keep the types the reports decode (integers stay integers, n1 and profiled
// are booleans in request lists and integers in a single trace).
#ifndef TARVOK_DEMO_SAMPLE_DATA_H_
#define TARVOK_DEMO_SAMPLE_DATA_H_

#include <string_view>

namespace tarvok::demo {

// The instant the sample was taken. The service moves every timestamp in the
// data by the time between this and its own start, so the sample always reads
// as the last day's traffic.
inline constexpr std::string_view kRecordedAt = "2025-06-11T14:31:30Z";

// GET /console/v1/sites sends this whole, with times shifted. Dane also builds siteIds and
// siteByHost from it, so each entry needs a string id and host. An id absent here gets a 404 on
// the per-site routes; one present needs a kOverviews entry, because that route indexes without a
// contains() test. Collector lists join on host: staging.brightkettle.example is in kDomains but
// not here, so zKolektora() skips it. Times must keep the 20-character form ending in Z, or
// przesunCzas() leaves them unshifted. The last site was seen 3 days 5:18:46 before kRecordedAt
// and keeps that distance from the service's start; its stats are null.
inline constexpr std::string_view kSites = R"json({
  "sites": [
    {
      "site": {"id": "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63", "host": "shop.brightkettle.example", "app": "woocommerce"},
      "server_name": "web-01",
      "last_seen_at": "2025-06-11T14:31:08Z",
      "stats": {"requests": 48213, "p95_ms": 1843.2, "avg_ms": 412.7, "error_rate": 0.0121, "db_ms_share": 0.58}
    },
    {
      "site": {"id": "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048", "host": "api.quarrystack.example", "app": "laravel"},
      "server_name": "app-02",
      "last_seen_at": "2025-06-11T14:31:11Z",
      "stats": {"requests": 213877, "p95_ms": 286.4, "avg_ms": 74.9, "error_rate": 0.0034, "db_ms_share": 0.41}
    },
    {
      "site": {"id": "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82", "host": "blog.fernhill.example", "app": "wordpress"},
      "server_name": "web-01",
      "last_seen_at": "2025-06-11T14:30:52Z",
      "stats": {"requests": 9312, "p95_ms": 612.5, "avg_ms": 188.3, "error_rate": 0.0008, "db_ms_share": 0.33}
    },
    {
      "site": {"id": "5e91a7c3-d4f2-4b80-9a6c-e3b2f1078d54", "host": "store.lumenbay.example", "app": "woocommerce"},
      "server_name": "web-03",
      "last_seen_at": "2025-06-08T09:12:44Z",
      "stats": null
    }
  ]
})json";

// GET /console/v1/sites/{site}/overview, for the last hour.
inline constexpr std::string_view kOverviews = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {
    "site": {"host": "shop.brightkettle.example", "app": "woocommerce"},
    "server_name": "web-01",
    "last_seen_at": "2025-06-11T14:31:08Z",
    "stats": {
      "requests": 2140, "errors_5xx": 9, "errors_php": 17, "profiled": 64,
      "avg_ms": 431.6, "p95_ms": 1907.4, "db_ms": 535712.4, "http_ms": 98211.5,
      "error_rate": 0.0121, "db_ms_share": 0.58
    },
    "top_uris": [
      {"uri": "/?wc-ajax=get_refreshed_fragments", "requests": 602, "p95_ms": 388.1},
      {"uri": "/?wc-ajax=update_order_review", "requests": 544, "p95_ms": 1488.2},
      {"uri": "/product/cast-iron-kettle-2l/", "requests": 389, "p95_ms": 702.4},
      {"uri": "/checkout/", "requests": 312, "p95_ms": 3120.5},
      {"uri": "/cart/", "requests": 268, "p95_ms": 951.3},
      {"uri": "/wp-json/wc/store/v1/cart", "requests": 211, "p95_ms": 540.6},
      {"uri": "/shop/", "requests": 201, "p95_ms": 820.7},
      {"uri": "/", "requests": 180, "p95_ms": 455.0},
      {"uri": "/wp-admin/admin-ajax.php", "requests": 140, "p95_ms": 1204.9},
      {"uri": "/product-category/kettles/", "requests": 97, "p95_ms": 690.2},
      {"uri": "/my-account/orders/", "requests": 48, "p95_ms": 1350.0},
      {"uri": "/wp-cron.php", "requests": 30, "p95_ms": 2890.4},
      {"uri": "/feed/", "requests": 12, "p95_ms": 210.3},
      {"uri": "/checkout/order-received/", "requests": 41, "p95_ms": 1180.6}
    ],
    "components": [
      {"name": "plugins/woocommerce", "self_ms": 38410.2, "incl_ms": 90512.8, "calls": 1830112, "profiled": 64, "avg_self_ms": 600.16},
      {"name": "plugins/smart-coupons", "self_ms": 28803.9, "incl_ms": 42480.3, "calls": 263511, "profiled": 64, "avg_self_ms": 450.06},
      {"name": "wp-includes (core)", "self_ms": 21290.7, "incl_ms": 120340.5, "calls": 2967120, "profiled": 64, "avg_self_ms": 332.67},
      {"name": "plugins/elementor-pro", "self_ms": 11402.5, "incl_ms": 18040.1, "calls": 419330, "profiled": 64, "avg_self_ms": 178.16},
      {"name": "plugins/wordfence", "self_ms": 5648.4, "incl_ms": 6703.9, "calls": 153220, "profiled": 64, "avg_self_ms": 88.26},
      {"name": "plugins/woocommerce-payments", "self_ms": 6450.3, "incl_ms": 26441.0, "calls": 26950, "profiled": 35, "avg_self_ms": 184.29},
      {"name": "themes/storefront-child", "self_ms": 3602.1, "incl_ms": 12030.4, "calls": 120310, "profiled": 64, "avg_self_ms": 56.28},
      {"name": "plugins/wordpress-seo", "self_ms": 2728.0, "incl_ms": 4675.6, "calls": 116072, "profiled": 64, "avg_self_ms": 42.63},
      {"name": "plugins/facebook-for-woocommerce", "self_ms": 2341.8, "incl_ms": 9338.7, "calls": 18004, "profiled": 64, "avg_self_ms": 36.59},
      {"name": "plugins/mailpoet", "self_ms": 1318.9, "incl_ms": 2303.5, "calls": 26980, "profiled": 64, "avg_self_ms": 20.61},
      {"name": "plugins/kettle-size-guide", "self_ms": 360.2, "incl_ms": 566.1, "calls": 7184, "profiled": 29, "avg_self_ms": 12.42}
    ],
    "php_versions": ["8.2.18"]
  },
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {
    "site": {"host": "api.quarrystack.example", "app": "laravel"},
    "server_name": "app-02",
    "last_seen_at": "2025-06-11T14:31:11Z",
    "stats": {
      "requests": 9120, "errors_5xx": 24, "errors_php": 7, "profiled": 180,
      "avg_ms": 76.3, "p95_ms": 291.8, "db_ms": 285310.6, "http_ms": 41220.9,
      "error_rate": 0.0034, "db_ms_share": 0.41
    },
    "top_uris": [
      {"uri": "/api/v2/auth/token", "requests": 2410, "p95_ms": 61.2},
      {"uri": "/api/v2/customers/{id}", "requests": 2180, "p95_ms": 88.4},
      {"uri": "/api/v2/customers/{id}/orders", "requests": 1322, "p95_ms": 1604.7},
      {"uri": "/api/v2/invoices", "requests": 1810, "p95_ms": 412.9},
      {"uri": "/api/v2/products/sync", "requests": 96, "p95_ms": 3380.2},
      {"uri": "/api/v2/webhooks/paygate", "requests": 1290, "p95_ms": 140.5},
      {"uri": "/api/v2/reports/monthly", "requests": 12, "p95_ms": 5420.0}
    ],
    "components": [
      {"name": "vendor/laravel/framework", "self_ms": 4120.6, "incl_ms": 13302.9, "calls": 2201840, "profiled": 180, "avg_self_ms": 22.89},
      {"name": "app/Http/Controllers", "self_ms": 2980.4, "incl_ms": 11840.2, "calls": 30110, "profiled": 180, "avg_self_ms": 16.56},
      {"name": "app/Models", "self_ms": 1911.0, "incl_ms": 7702.5, "calls": 402113, "profiled": 180, "avg_self_ms": 10.62},
      {"name": "vendor/spatie/laravel-permission", "self_ms": 1204.7, "incl_ms": 2410.3, "calls": 120440, "profiled": 180, "avg_self_ms": 6.69},
      {"name": "vendor/guzzlehttp/guzzle", "self_ms": 310.2, "incl_ms": 6120.8, "calls": 4102, "profiled": 61, "avg_self_ms": 5.09}
    ],
    "php_versions": ["8.3.7"]
  },
  "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82": {
    "site": {"host": "blog.fernhill.example", "app": "wordpress"},
    "server_name": "web-01",
    "last_seen_at": "2025-06-11T14:30:52Z",
    "stats": {
      "requests": 402, "errors_5xx": 0, "errors_php": 1, "profiled": 0,
      "avg_ms": 191.2, "p95_ms": 598.3, "db_ms": 25360.1, "http_ms": 0,
      "error_rate": 0.0025, "db_ms_share": 0.33
    },
    "top_uris": [
      {"uri": "/", "requests": 120, "p95_ms": 402.1},
      {"uri": "/2025/05/brewing-with-hard-water/", "requests": 88, "p95_ms": 512.6},
      {"uri": "/?s=descaling", "requests": 31, "p95_ms": 1210.4},
      {"uri": "/feed/", "requests": 64, "p95_ms": 140.0}
    ],
    "components": [],
    "php_versions": ["8.1.27", "8.2.18"]
  },
  "5e91a7c3-d4f2-4b80-9a6c-e3b2f1078d54": {
    "site": {"host": "store.lumenbay.example", "app": "woocommerce"},
    "server_name": "web-03",
    "last_seen_at": "2025-06-08T09:12:44Z",
    "stats": null,
    "top_uris": [],
    "components": [],
    "php_versions": []
  }
})json";

// GET /console/v1/sites/{site}/queries/slow, for the last day.
inline constexpr std::string_view kSlowQueries = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {"queries": [
    {"sql": "SELECT option_name, option_value FROM wp_options WHERE autoload IN (?)", "count": 48213, "avg_ms": 6.8, "max_ms": 212.7, "last_seen": "2025-06-11T14:31:08Z", "caller": "wp_load_alloptions()"},
    {"sql": "SELECT p.ID FROM wp_posts p\n  INNER JOIN wp_postmeta pm ON pm.post_id = p.ID\n  WHERE p.post_type = ?\n    AND p.post_status = ?\n    AND pm.meta_key = ?\n    AND pm.meta_value LIKE ?", "count": 3610, "avg_ms": 118.6, "max_ms": 904.3, "last_seen": "2025-06-11T14:30:41Z", "caller": "WC_SC_Coupon_Actions->get_auto_apply_coupons()"},
    {"sql": "SELECT post_id, meta_key, meta_value FROM wp_postmeta WHERE post_id IN (?) ORDER BY meta_id ASC", "count": 396410, "avg_ms": 0.6, "max_ms": 44.1, "last_seen": "2025-06-11T14:31:08Z", "caller": "update_meta_cache()"},
    {"sql": "SELECT * FROM wp_woocommerce_sessions WHERE session_key = ? LIMIT ?", "count": 41820, "avg_ms": 1.2, "max_ms": 63.0, "last_seen": "2025-06-11T14:31:07Z", "caller": "WC_Session_Handler->get_session()"},
    {"sql": "INSERT INTO wp_woocommerce_sessions (session_key, session_value, session_expiry) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE session_value = VALUES(session_value), session_expiry = VALUES(session_expiry)", "count": 19120, "avg_ms": 3.8, "max_ms": 95.4, "last_seen": "2025-06-11T14:31:07Z", "caller": "WC_Session_Handler->save_data()"},
    {"sql": "SELECT t.*, tt.*, tr.object_id FROM wp_terms AS t INNER JOIN wp_term_taxonomy AS tt ON t.term_id = tt.term_id INNER JOIN wp_term_relationships AS tr ON tr.term_taxonomy_id = tt.term_taxonomy_id WHERE tt.taxonomy IN (?) AND tr.object_id IN (?) ORDER BY t.name ASC", "count": 130115, "avg_ms": 0.8, "max_ms": 31.9, "last_seen": "2025-06-11T14:31:08Z", "caller": "wp_get_object_terms()"},
    {"sql": "SELECT SQL_CALC_FOUND_ROWS wp_posts.ID\n    FROM wp_posts\n    LEFT JOIN wp_wc_product_meta_lookup wc_product_meta_lookup ON wp_posts.ID = wc_product_meta_lookup.product_id\n    WHERE 1=1 AND wp_posts.post_type = ? AND (wp_posts.post_status = ?)\n    ORDER BY wc_product_meta_lookup.min_price ASC, wc_product_meta_lookup.product_id ASC\n    LIMIT ?, ?", "count": 5230, "avg_ms": 14.2, "max_ms": 188.6, "last_seen": "2025-06-11T14:29:55Z", "caller": "WP_Query->get_posts()"},
    {"sql": "SELECT a.action_id FROM wp_actionscheduler_actions a WHERE 1=1 AND a.hook = ? AND a.status = ? AND a.scheduled_date_gmt <= ? ORDER BY a.scheduled_date_gmt ASC LIMIT ?", "count": 1440, "avg_ms": 24.1, "max_ms": 402.8, "last_seen": "2025-06-11T14:30:00Z", "caller": "ActionScheduler_DBStore->query_actions()"},
    {"sql": "SELECT COUNT(*) FROM wp_wc_orders WHERE customer_id = ? AND status IN (?)", "count": 2804, "avg_ms": 9.7, "max_ms": 120.2, "last_seen": "2025-06-11T14:30:12Z", "caller": "wc_get_customer_order_count()"},
    {"sql": "SHOW FULL COLUMNS FROM `wp_options`", "count": 611, "avg_ms": 2.1, "max_ms": 18.4, "last_seen": "2025-06-11T14:28:40Z", "caller": ""}
  ]},
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {"queries": [
    {"sql": "select * from `orders` where `orders`.`customer_id` = ? and `orders`.`customer_id` is not null", "count": 512440, "avg_ms": 0.9, "max_ms": 38.2, "last_seen": "2025-06-11T14:31:10Z", "caller": "App\\Http\\Controllers\\Api\\CustomerOrderController@index"},
    {"sql": "select * from `order_items` where `order_items`.`order_id` = ? and `order_items`.`order_id` is not null", "count": 1802310, "avg_ms": 0.4, "max_ms": 22.7, "last_seen": "2025-06-11T14:31:10Z", "caller": "App\\Http\\Controllers\\Api\\CustomerOrderController@index"},
    {"sql": "select count(*) as aggregate from `invoices` where `tenant_id` = ? and `status` = ? and `deleted_at` is null", "count": 43110, "avg_ms": 7.9, "max_ms": 240.6, "last_seen": "2025-06-11T14:31:02Z", "caller": "App\\Http\\Controllers\\Api\\InvoiceController@index"},
    {"sql": "select * from `products` where `sku` in (?)", "count": 2304, "avg_ms": 41.3, "max_ms": 611.0, "last_seen": "2025-06-11T13:00:04Z", "caller": "App\\Jobs\\SyncCatalogue@handle"},
    {"sql": "select * from `personal_access_tokens` where `token` = ? limit 1", "count": 57840, "avg_ms": 0.7, "max_ms": 12.1, "last_seen": "2025-06-11T14:31:11Z", "caller": "Laravel\\Sanctum\\Guard@__invoke"},
    {"sql": "insert into `jobs` (`queue`, `attempts`, `reserved_at`, `available_at`, `created_at`, `payload`) values (?, ?, ?, ?, ?, ?)", "count": 30112, "avg_ms": 1.6, "max_ms": 44.9, "last_seen": "2025-06-11T14:31:09Z", "caller": "Illuminate\\Queue\\DatabaseQueue@push"}
  ]},
  "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82": {"queries": [
    {"sql": "SELECT wp_posts.ID FROM wp_posts WHERE 1=1 AND (((wp_posts.post_title LIKE ?) OR (wp_posts.post_excerpt LIKE ?) OR (wp_posts.post_content LIKE ?))) AND wp_posts.post_type IN (?) ORDER BY wp_posts.post_title LIKE ? DESC, wp_posts.post_date DESC LIMIT ?, ?", "count": 734, "avg_ms": 96.4, "max_ms": 1180.2, "last_seen": "2025-06-11T14:22:31Z", "caller": "WP_Query->get_posts()"},
    {"sql": "SELECT option_name, option_value FROM wp_options WHERE autoload IN (?)", "count": 9312, "avg_ms": 2.2, "max_ms": 40.3, "last_seen": "2025-06-11T14:30:52Z", "caller": "wp_load_alloptions()"},
    {"sql": "SELECT * FROM wp_comments WHERE comment_approved = ? AND comment_post_ID = ? ORDER BY comment_date_gmt ASC", "count": 6120, "avg_ms": 1.9, "max_ms": 28.8, "last_seen": "2025-06-11T14:30:40Z", "caller": "get_comments()"}
  ]}
})json";

// GET /console/v1/sites/{site}/components, for the last day.
inline constexpr std::string_view kComponents = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {"components": [
    {"name": "plugins/woocommerce", "self_ms": 128410.6, "incl_ms": 301882.4, "calls": 6120448, "profiled": 214, "avg_self_ms": 600.05},
    {"name": "wp-includes (core)", "self_ms": 71220.4, "incl_ms": 402113.9, "calls": 9921833, "profiled": 214, "avg_self_ms": 332.81},
    {"name": "plugins/smart-coupons", "self_ms": 96233.1, "incl_ms": 141920.7, "calls": 881204, "profiled": 214, "avg_self_ms": 449.69},
    {"name": "plugins/elementor-pro", "self_ms": 38104.2, "incl_ms": 60288.0, "calls": 1402211, "profiled": 214, "avg_self_ms": 178.06},
    {"name": "plugins/woocommerce-payments", "self_ms": 21560.8, "incl_ms": 88410.3, "calls": 90122, "profiled": 118, "avg_self_ms": 182.72},
    {"name": "plugins/wordfence", "self_ms": 18880.3, "incl_ms": 22410.9, "calls": 512300, "profiled": 214, "avg_self_ms": 88.23},
    {"name": "themes/storefront-child", "self_ms": 12044.9, "incl_ms": 40233.1, "calls": 402288, "profiled": 214, "avg_self_ms": 56.28},
    {"name": "plugins/wordpress-seo", "self_ms": 9120.7, "incl_ms": 15633.2, "calls": 388120, "profiled": 214, "avg_self_ms": 42.62},
    {"name": "plugins/facebook-for-woocommerce", "self_ms": 7830.5, "incl_ms": 31220.4, "calls": 60211, "profiled": 214, "avg_self_ms": 36.59},
    {"name": "plugins/mailpoet", "self_ms": 4410.2, "incl_ms": 7702.8, "calls": 90211, "profiled": 214, "avg_self_ms": 20.61},
    {"name": "plugins/kettle-size-guide", "self_ms": 1204.3, "incl_ms": 1893.0, "calls": 24022, "profiled": 96, "avg_self_ms": 12.54}
  ]},
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {"components": [
    {"name": "vendor/laravel/framework", "self_ms": 98890.4, "incl_ms": 319270.2, "calls": 52844160, "profiled": 4320, "avg_self_ms": 22.89},
    {"name": "app/Http/Controllers", "self_ms": 71529.6, "incl_ms": 284164.8, "calls": 722640, "profiled": 4320, "avg_self_ms": 16.56},
    {"name": "app/Models", "self_ms": 45864.0, "incl_ms": 184860.0, "calls": 9650712, "profiled": 4320, "avg_self_ms": 10.62},
    {"name": "vendor/spatie/laravel-permission", "self_ms": 28912.8, "incl_ms": 57847.2, "calls": 2890560, "profiled": 4320, "avg_self_ms": 6.69},
    {"name": "vendor/guzzlehttp/guzzle", "self_ms": 7444.8, "incl_ms": 146899.2, "calls": 98448, "profiled": 1464, "avg_self_ms": 5.09},
    {"name": "vendor/league/flysystem", "self_ms": 2201.1, "incl_ms": 9830.5, "calls": 8120, "profiled": 402, "avg_self_ms": 5.48}
  ]}
})json";

// GET /console/v1/sites/{site}/traces, newest first, for the last day.
inline constexpr std::string_view kTraces = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {"traces": [
    {"id": 918344, "ts": "2025-06-11T14:30:41Z", "uri": "/product/copper-pour-over-set/", "status": 200, "duration_ms": 540.2, "db_count": 88, "n1": false, "profiled": false},
    {"id": 918327, "ts": "2025-06-11T14:24:03Z", "uri": "/checkout/", "status": 500, "duration_ms": 1890.2, "db_count": 176, "n1": false, "profiled": false},
    {"id": 918319, "ts": "2025-06-11T14:19:40Z", "uri": "/checkout/", "status": 502, "duration_ms": 61.4, "db_count": 3, "n1": false, "profiled": false},
    {"id": 918312, "ts": "2025-06-11T14:15:22Z", "uri": "/checkout/order-received/28311/?key=wc_order_8fK2pQxZ41mVb", "status": 200, "duration_ms": 1120.4, "db_count": 143, "n1": false, "profiled": true},
    {"id": 918310, "ts": "2025-06-11T14:14:58Z", "uri": "/product-category/kettles/?filter_colour=copper&orderby=price", "status": 200, "duration_ms": 733.5, "db_count": 108, "n1": false, "profiled": false},
    {"id": 918305, "ts": "2025-06-11T14:12:31Z", "uri": "/", "status": 200, "duration_ms": 421.9, "db_count": 54, "n1": false, "profiled": false},
    {"id": 918301, "ts": "2025-06-11T14:05:12Z", "uri": "/checkout/", "status": 500, "duration_ms": 2210.4, "db_count": 188, "n1": false, "profiled": true},
    {"id": 918299, "ts": "2025-06-11T14:04:47Z", "uri": "/wp-json/wc/store/v1/cart", "status": 200, "duration_ms": 498.6, "db_count": 61, "n1": false, "profiled": false},
    {"id": 918295, "ts": "2025-06-11T14:03:55Z", "uri": "/wp-admin/admin-ajax.php", "status": 504, "duration_ms": 30012.3, "db_count": 35, "n1": false, "profiled": false},
    {"id": 918290, "ts": "2025-06-11T14:03:20Z", "uri": "/wp-cron.php?doing_wp_cron=1749650600.6123409271", "status": 200, "duration_ms": 2950.2, "db_count": 318, "n1": false, "profiled": false},
    {"id": 918288, "ts": "2025-06-11T14:02:58Z", "uri": "/?wc-ajax=update_order_review", "status": 200, "duration_ms": 1702.3, "db_count": 236, "n1": true, "profiled": false},
    {"id": 918281, "ts": "2025-06-11T14:02:44Z", "uri": "/my-account/orders/", "status": 200, "duration_ms": 1388.0, "db_count": 204, "n1": true, "profiled": false},
    {"id": 918274, "ts": "2025-06-11T14:02:37Z", "uri": "/checkout/", "status": 200, "duration_ms": 4812.6, "db_count": 412, "n1": true, "profiled": true},
    {"id": 918270, "ts": "2025-06-11T14:02:30Z", "uri": "/?wc-ajax=get_refreshed_fragments", "status": 200, "duration_ms": 302.4, "db_count": 28, "n1": false, "profiled": false},
    {"id": 918262, "ts": "2025-06-11T14:01:49Z", "uri": "/cart/", "status": 200, "duration_ms": 912.7, "db_count": 141, "n1": true, "profiled": false},
    {"id": 918240, "ts": "2025-06-11T14:00:12Z", "uri": "/product/cast-iron-kettle-2l/", "status": 200, "duration_ms": 688.1, "db_count": 96, "n1": false, "profiled": false}
  ]},
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {"traces": [
    {"id": 4471962, "ts": "2025-06-11T14:29:30Z", "uri": "/api/v2/reports/monthly?period=last-month", "status": 504, "duration_ms": 30001.2, "db_count": 41, "n1": false, "profiled": false},
    {"id": 4471950, "ts": "2025-06-11T14:28:02Z", "uri": "/api/v2/customers/1204", "status": 200, "duration_ms": 64.0, "db_count": 4, "n1": false, "profiled": false},
    {"id": 4471941, "ts": "2025-06-11T14:27:15Z", "uri": "/api/v2/reports/monthly?period=this-month", "status": 200, "duration_ms": 5210.7, "db_count": 88, "n1": false, "profiled": true},
    {"id": 4471930, "ts": "2025-06-11T14:26:44Z", "uri": "/api/v2/auth/token", "status": 200, "duration_ms": 48.2, "db_count": 3, "n1": false, "profiled": false},
    {"id": 4471925, "ts": "2025-06-11T14:26:01Z", "uri": "/api/v2/webhooks/paygate", "status": 500, "duration_ms": 122.4, "db_count": 6, "n1": false, "profiled": false},
    {"id": 4471911, "ts": "2025-06-11T14:25:12Z", "uri": "/api/v2/products/sync", "status": 200, "duration_ms": 3120.8, "db_count": 1840, "n1": true, "profiled": false},
    {"id": 4471902, "ts": "2025-06-11T14:24:50Z", "uri": "/api/v2/customers/8812/orders?include=items", "status": 200, "duration_ms": 1933.4, "db_count": 614, "n1": true, "profiled": true},
    {"id": 4471877, "ts": "2025-06-11T14:23:05Z", "uri": "/api/v2/invoices?status=open&page=3", "status": 200, "duration_ms": 842.1, "db_count": 12, "n1": false, "profiled": false}
  ]},
  "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82": {"traces": [
    {"id": 770412, "ts": "2025-06-11T14:22:31Z", "uri": "/?s=descaling", "status": 200, "duration_ms": 1210.4, "db_count": 31, "n1": false, "profiled": false},
    {"id": 770398, "ts": "2025-06-11T14:18:09Z", "uri": "/2025/05/brewing-with-hard-water/", "status": 200, "duration_ms": 377.6, "db_count": 42, "n1": false, "profiled": false},
    {"id": 770377, "ts": "2025-06-11T14:11:47Z", "uri": "/", "status": 200, "duration_ms": 215.3, "db_count": 27, "n1": false, "profiled": false},
    {"id": 770360, "ts": "2025-06-11T14:06:30Z", "uri": "/feed/", "status": 200, "duration_ms": 96.8, "db_count": 12, "n1": false, "profiled": false}
  ]}
})json";

// GET /console/v1/sites/{site}/errors: requests that raised a PHP error, and
// 5xx responses without one (empty error_message).
inline constexpr std::string_view kErrors = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {"errors": [
    {"id": 918344, "ts": "2025-06-11T14:30:41Z", "uri": "/product/copper-pour-over-set/", "status": 200, "duration_ms": 540.2, "db_count": 88, "n1": false, "profiled": false,
     "level": "deprecated", "error_file": "plugins/kettle-size-guide/size-guide.php", "error_line": 23,
     "error_message": "Creation of dynamic property Kettle_Size_Guide::$table is deprecated"},
    {"id": 918327, "ts": "2025-06-11T14:24:03Z", "uri": "/checkout/", "status": 500, "duration_ms": 1890.2, "db_count": 176, "n1": false, "profiled": false,
     "level": "fatal", "error_file": "plugins/smart-coupons/class-wc-sc-coupon-actions.php", "error_line": 418,
     "error_message": "Uncaught TypeError: WC_SC_Coupon_Actions::get_auto_apply_coupons(): Return value must be of type array, null returned"},
    {"id": 918319, "ts": "2025-06-11T14:19:40Z", "uri": "/checkout/", "status": 502, "duration_ms": 61.4, "db_count": 3, "n1": false, "profiled": false,
     "level": "", "error_file": "", "error_line": 0, "error_message": ""},
    {"id": 918301, "ts": "2025-06-11T14:05:12Z", "uri": "/checkout/", "status": 500, "duration_ms": 2210.4, "db_count": 188, "n1": false, "profiled": true,
     "level": "fatal", "error_file": "plugins/smart-coupons/class-wc-sc-coupon-actions.php", "error_line": 418,
     "error_message": "Uncaught TypeError: WC_SC_Coupon_Actions::get_auto_apply_coupons(): Return value must be of type array, null returned"},
    {"id": 918295, "ts": "2025-06-11T14:03:55Z", "uri": "/wp-admin/admin-ajax.php", "status": 504, "duration_ms": 30012.3, "db_count": 35, "n1": false, "profiled": false,
     "level": "", "error_file": "", "error_line": 0, "error_message": ""},
    {"id": 918288, "ts": "2025-06-11T14:02:58Z", "uri": "/?wc-ajax=update_order_review", "status": 200, "duration_ms": 1702.3, "db_count": 236, "n1": true, "profiled": false,
     "level": "warning", "error_file": "themes/storefront-child/functions.php", "error_line": 87,
     "error_message": "Undefined array key \"billing_phone\""}
  ]},
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {"errors": [
    {"id": 4471962, "ts": "2025-06-11T14:29:30Z", "uri": "/api/v2/reports/monthly?period=last-month", "status": 504, "duration_ms": 30001.2, "db_count": 41, "n1": false, "profiled": false,
     "level": "", "error_file": "", "error_line": 0, "error_message": ""},
    {"id": 4471925, "ts": "2025-06-11T14:26:01Z", "uri": "/api/v2/webhooks/paygate", "status": 500, "duration_ms": 122.4, "db_count": 6, "n1": false, "profiled": false,
     "level": "error", "error_file": "app/Http/Controllers/Webhooks/PaygateController.php", "error_line": 57,
     "error_message": "Illuminate\\Database\\UniqueConstraintViolationException: SQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry 'evt_3PfX9k2Lq' for key 'webhook_events_event_id_unique'"}
  ]}
})json";

// GET /console/v1/traces/{trace}: the requests recorded in full. Other ids
// from the lists above are answered with a card built from their list entry.
inline constexpr std::string_view kTraceDetails = R"json({
  "918274": {
    "id": 918274, "ts": "2025-06-11T14:02:37Z", "uri": "/checkout/", "status": 200, "duration_ms": 4812.6,
    "record": {
      "method": "POST", "host": "shop.brightkettle.example", "php_ver": "8.2.18",
      "duration_ms": 4812.6, "db_ms": 1630.2, "db_count": 412, "file_ms": 38.4,
      "cpu_user_ms": 1210.5, "cpu_sys_ms": 96.2, "memory_peak_mb": 118.4, "n1": 1, "profiled": 1,
      "queries": [
        {"ms": 904.3, "sql": "SELECT p.ID FROM wp_posts p\n  INNER JOIN wp_postmeta pm ON pm.post_id = p.ID\n  WHERE p.post_type = ?\n    AND p.post_status = ?\n    AND pm.meta_key = ?\n    AND pm.meta_value LIKE ?"},
        {"ms": 212.7, "sql": "SELECT option_name, option_value FROM wp_options WHERE autoload IN (?)"},
        {"ms": 61.8, "sql": "SELECT COUNT(*) FROM wp_wc_orders WHERE customer_id = ? AND status IN (?)"},
        {"ms": 44.1, "sql": "SELECT post_id, meta_key, meta_value FROM wp_postmeta WHERE post_id IN (?) ORDER BY meta_id ASC"},
        {"ms": 31.2, "sql": "INSERT INTO wp_woocommerce_sessions (session_key, session_value, session_expiry) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE session_value = VALUES(session_value), session_expiry = VALUES(session_expiry)"},
        {"ms": 18.9, "sql": "INSERT INTO wp_wc_orders (id, status, currency, type, tax_amount, total_amount, customer_id, billing_email, date_created_gmt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"ms": 12.4, "sql": "SELECT * FROM wp_woocommerce_sessions WHERE session_key = ? LIMIT ?"},
        {"ms": 9.6, "sql": "SELECT t.*, tt.*, tr.object_id FROM wp_terms AS t INNER JOIN wp_term_taxonomy AS tt ON t.term_id = tt.term_id INNER JOIN wp_term_relationships AS tr ON tr.term_taxonomy_id = tt.term_taxonomy_id WHERE tt.taxonomy IN (?) AND tr.object_id IN (?) ORDER BY t.name ASC"},
        {"ms": 4.2, "sql": "SELECT meta_value FROM wp_postmeta WHERE post_id = ? AND meta_key = ? LIMIT ?"},
        {"ms": 3.9, "sql": "UPDATE wp_wc_product_meta_lookup SET stock_quantity = ?, stock_status = ? WHERE product_id = ?"}
      ],
      "components": [
        {"name": "plugins/smart-coupons", "ms": 1288.4, "pct": 26.8},
        {"name": "plugins/woocommerce-payments", "ms": 1104.9, "pct": 23.0},
        {"name": "plugins/woocommerce", "ms": 902.3, "pct": 18.7},
        {"name": "wp-includes (core)", "ms": 611.0, "pct": 12.7},
        {"name": "plugins/facebook-for-woocommerce", "ms": 402.6, "pct": 8.4},
        {"name": "plugins/elementor-pro", "ms": 190.2, "pct": 4.0},
        {"name": "plugins/wordfence", "ms": 120.7, "pct": 2.5},
        {"name": "themes/storefront-child", "ms": 88.1, "pct": 1.8},
        {"name": "plugins/mailpoet", "ms": 52.6, "pct": 1.1},
        {"name": "plugins/wordpress-seo", "ms": 31.8, "pct": 0.7}
      ],
      "errors": [
        {"message": "Undefined array key \"billing_phone\"", "file": "themes/storefront-child/functions.php", "line": 87}
      ],
      "http": [
        {"ms": 88.2, "url": "https://hooks.crmflow.example/v1/events"},
        {"ms": 1012.6, "url": "https://api.paygate.example/v1/payment_intents"},
        {"ms": 342.9, "url": "https://graph.socialads.example/v19.0/1187732/events"},
        {"ms": 241.0, "url": "https://rates.shipfast.example/v2/quote?postcode=EH1%201YZ&weight=2.4"},
        {"ms": 118.5, "url": "https://api.paygate.example/v1/payment_intents/pi_3PfX9k2Lq/confirm"},
        {"ms": 40.3, "url": "https://tax.ledgerly.example/v1/rates?country=GB"}
      ]
    }
  },
  "918301": {
    "id": 918301, "ts": "2025-06-11T14:05:12Z", "uri": "/checkout/", "status": 500, "duration_ms": 2210.4,
    "record": {
      "method": "POST", "host": "shop.brightkettle.example", "php_ver": "8.2.18",
      "duration_ms": 2210.4, "db_ms": 1188.0, "db_count": 188, "file_ms": 22.1,
      "cpu_user_ms": 702.3, "cpu_sys_ms": 51.0, "memory_peak_mb": 96.2, "n1": 0, "profiled": 1,
      "queries": [
        {"ms": 871.5, "sql": "SELECT p.ID FROM wp_posts p INNER JOIN wp_postmeta pm ON pm.post_id = p.ID WHERE p.post_type = ? AND p.post_status = ? AND pm.meta_key = ? AND pm.meta_value LIKE ?"},
        {"ms": 198.0, "sql": "SELECT option_name, option_value FROM wp_options WHERE autoload IN (?)"},
        {"ms": 40.2, "sql": "SELECT post_id, meta_key, meta_value FROM wp_postmeta WHERE post_id IN (?) ORDER BY meta_id ASC"}
      ],
      "components": [
        {"name": "plugins/smart-coupons", "ms": 1102.8, "pct": 49.9},
        {"name": "plugins/woocommerce", "ms": 610.4, "pct": 27.6},
        {"name": "wp-includes (core)", "ms": 388.9, "pct": 17.6},
        {"name": "plugins/wordfence", "ms": 108.3, "pct": 4.9}
      ],
      "errors": [
        {"message": "Uncaught TypeError: WC_SC_Coupon_Actions::get_auto_apply_coupons(): Return value must be of type array, null returned", "file": "plugins/smart-coupons/class-wc-sc-coupon-actions.php", "line": 418}
      ],
      "http": []
    }
  },
  "4471902": {
    "id": 4471902, "ts": "2025-06-11T14:24:50Z", "uri": "/api/v2/customers/8812/orders?include=items", "status": 200, "duration_ms": 1933.4,
    "record": {
      "method": "GET", "host": "api.quarrystack.example", "php_ver": "8.3.7",
      "duration_ms": 1933.4, "db_ms": 1402.6, "db_count": 614, "file_ms": 3.2,
      "cpu_user_ms": 388.0, "cpu_sys_ms": 40.9, "memory_peak_mb": 64.8, "n1": 1, "profiled": 1,
      "queries": [
        {"ms": 14.8, "sql": "select * from `orders` where `orders`.`customer_id` = ? and `orders`.`customer_id` is not null"},
        {"ms": 6.1, "sql": "select * from `order_items` where `order_items`.`order_id` = ? and `order_items`.`order_id` is not null"},
        {"ms": 5.9, "sql": "select * from `order_items` where `order_items`.`order_id` = ? and `order_items`.`order_id` is not null"},
        {"ms": 2.3, "sql": "select * from `personal_access_tokens` where `token` = ? limit 1"},
        {"ms": 1.1, "sql": "select * from `customers` where `customers`.`id` = ? limit 1"}
      ],
      "components": [
        {"name": "app/Http/Controllers", "ms": 1490.2, "pct": 77.1},
        {"name": "vendor/laravel/framework", "ms": 301.7, "pct": 15.6},
        {"name": "app/Models", "ms": 98.4, "pct": 5.1},
        {"name": "vendor/spatie/laravel-permission", "ms": 43.1, "pct": 2.2}
      ],
      "errors": [],
      "http": [
        {"ms": 120.4, "url": "https://api.paygate.example/v1/customers/cus_88120/payment_methods"}
      ]
    }
  }
})json";

// GET /console/v1/sites/{site}/compare: the day before yesterday against the
// last day. The service echoes the requested ranges; only the numbers live here.
inline constexpr std::string_view kCompare = R"json({
  "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63": {
    "a_stats": {"requests": 45120, "avg_ms": 358.2, "p95_ms": 1320.4, "error_rate": 0.0062, "errors_5xx": 118, "errors_php": 162, "db_ms_share": 0.49},
    "b_stats": {"requests": 48213, "avg_ms": 412.7, "p95_ms": 1843.2, "error_rate": 0.0121, "errors_5xx": 241, "errors_php": 342, "db_ms_share": 0.58}
  },
  "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048": {
    "a_stats": {"requests": 208410, "avg_ms": 79.8, "p95_ms": 301.2, "error_rate": 0.0036, "errors_5xx": 612, "errors_php": 138, "db_ms_share": 0.42},
    "b_stats": {"requests": 213877, "avg_ms": 74.9, "p95_ms": 286.4, "error_rate": 0.0034, "errors_5xx": 588, "errors_php": 139, "db_ms_share": 0.41}
  },
  "c2b5e8f1-6a3d-4c97-b0e4-5f7a1d3c9e82": {
    "a_stats": {"requests": 9120, "avg_ms": 186.0, "p95_ms": 604.9, "error_rate": 0.0009, "errors_5xx": 2, "errors_php": 6, "db_ms_share": 0.33},
    "b_stats": {"requests": 9312, "avg_ms": 188.3, "p95_ms": 612.5, "error_rate": 0.0008, "errors_5xx": 1, "errors_php": 7, "db_ms_share": 0.33}
  }
})json";

// GET /console/v1/alerts.
inline constexpr std::string_view kAlerts = R"json({
  "alerts": [
    {"host": "shop.brightkettle.example", "site_id": "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63", "rule": "p95_ms", "value": 1843.2, "threshold": 1200},
    {"host": "shop.brightkettle.example", "site_id": "3f8e2b71-9c4d-4a6e-b5f2-0d1c7a9e4b63", "rule": "error_rate", "value": 0.0121, "threshold": 0.01},
    {"host": "api.quarrystack.example", "site_id": "a6d0c94e-27b8-4f13-8e5a-91c3f2d7b048", "rule": "n1_requests", "value": 412, "threshold": 100},
    {"host": "store.lumenbay.example", "site_id": "5e91a7c3-d4f2-4b80-9a6c-e3b2f1078d54", "rule": "silent_minutes", "value": 4518, "threshold": 60}
  ]
})json";

// The collector on web-01: GET /api/v1/domains.
inline constexpr std::string_view kDomains = R"json({
  "count": 3,
  "domains": [
    {"host": "blog.fernhill.example", "app": "wordpress", "owner": "fernhill", "requests": 9312, "errors": 8, "avg_duration_ms": 188.3, "max_duration_ms": 1210.4, "n1_count": 0, "total_queries": 251420},
    {"host": "shop.brightkettle.example", "app": "woocommerce", "owner": "kettle", "requests": 48213, "errors": 583, "avg_duration_ms": 412.7, "max_duration_ms": 30012.3, "n1_count": 1904, "total_queries": 5612904},
    {"host": "staging.brightkettle.example", "app": "woocommerce", "owner": "kettle", "requests": 311, "errors": 2, "avg_duration_ms": 655.0, "max_duration_ms": 3981.7, "n1_count": 40, "total_queries": 39812}
  ]
})json";

// GET /api/v1/domains/{domain}/stats.
inline constexpr std::string_view kDomainStats = R"json({
  "shop.brightkettle.example": {
    "domain": "shop.brightkettle.example", "requests": 48213, "errors": 583, "errors_5xx": 241, "errors_php": 342,
    "p50_ms": 188.0, "p95_ms": 1843.2, "p99_ms": 4410.9, "avg_ms": 412.7, "db_ms_share": 0.58, "n1_requests": 1904
  },
  "blog.fernhill.example": {
    "domain": "blog.fernhill.example", "requests": 9312, "errors": 8, "errors_5xx": 1, "errors_php": 7,
    "p50_ms": 140.2, "p95_ms": 612.5, "p99_ms": 1102.8, "avg_ms": 188.3, "db_ms_share": 0.33, "n1_requests": 0
  },
  "staging.brightkettle.example": {
    "domain": "staging.brightkettle.example", "requests": 311, "errors": 2, "errors_5xx": 0, "errors_php": 2,
    "p50_ms": 402.6, "p95_ms": 2210.0, "p99_ms": 3981.7, "avg_ms": 655.0, "db_ms_share": 0.61, "n1_requests": 40
  }
})json";

// GET /api/v1/diagnostics/{domain}.
inline constexpr std::string_view kDiagnostics = R"json({
  "shop.brightkettle.example": {
    "domain": "shop.brightkettle.example",
    "health_score": 58,
    "findings": [
      {"severity": "critical", "title": "Checkout fails with a fatal error",
       "detail": "342 requests raised a PHP error in the last day; the fatal TypeError in plugins/smart-coupons/class-wc-sc-coupon-actions.php:418 ends checkout with a 500.",
       "look_at": "plugins/smart-coupons, updated yesterday"},
      {"severity": "high", "title": "Unindexed meta lookup on every checkout",
       "detail": "SELECT p.ID FROM wp_posts p INNER JOIN wp_postmeta pm ... meta_value LIKE ? averages 118.6 ms and runs on each order review.",
       "look_at": "WC_SC_Coupon_Actions->get_auto_apply_coupons()"},
      {"severity": "medium", "title": "N+1 queries on cart and account pages",
       "detail": "1904 requests showed an N+1 pattern, mostly /?wc-ajax=update_order_review and /my-account/orders/.",
       "look_at": "update_meta_cache() callers"}
    ],
    "look_first": "Roll back or fix plugins/smart-coupons; it explains both the 500s and most of the p95 rise."
  },
  "blog.fernhill.example": {
    "domain": "blog.fernhill.example",
    "health_score": 91,
    "findings": [
      {"severity": "low", "title": "Site search is slow",
       "detail": "Searches run a LIKE over post_content (96.4 ms on average, 1180.2 ms at worst).",
       "look_at": "/?s= requests"}
    ],
    "look_first": "Nothing urgent."
  },
  "staging.brightkettle.example": {
    "domain": "staging.brightkettle.example",
    "health_score": 77,
    "findings": [],
    "look_first": "Too little traffic to say much."
  }
})json";

// GET /api/v1/php-versions.
inline constexpr std::string_view kPhpVersions = R"json({
  "versions": [
    {"version": "8.2.18", "requests": 52904, "share": 0.9032, "domains": ["shop.brightkettle.example", "staging.brightkettle.example", "blog.fernhill.example"]},
    {"version": "8.1.27", "requests": 5661, "share": 0.0968, "domains": ["blog.fernhill.example"]}
  ]
})json";

// GET /api/v1/alerts: what fires on web-01.
inline constexpr std::string_view kCollectorAlerts = R"json({
  "alerts": [
    {"domain": "shop.brightkettle.example", "rule": "p95_ms", "value": 1843.2, "threshold": 1200, "since": "2025-06-10T16:40:00Z"},
    {"domain": "shop.brightkettle.example", "rule": "error_rate", "value": 0.0121, "threshold": 0.01, "since": "2025-06-10T16:52:00Z"}
  ]
})json";

}  // namespace tarvok::demo

#endif  // TARVOK_DEMO_SAMPLE_DATA_H_
