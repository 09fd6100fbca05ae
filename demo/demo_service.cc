// SPDX-License-Identifier: Apache-2.0
// tarvok-demo-service: a stand-in for the Tarvok tracing service, for demos and
// tests only. It answers every console API path the cloud tools read and the
// collector paths of local mode on 127.0.0.1, from the sample data in
// sample_data.h, so that tarvok-mcp can be tried without an account or a
// collector.
//
//   tarvok-demo-service [PORT]      PORT 0 or none: any free port
//
// The first line on standard output is "listening on http://127.0.0.1:PORT".
// Each request is logged on standard error with whether it carried a bearer
// token; tokens are accepted without any check and never printed.
#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sample_data.h"

namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

std::string isoUtc(long long unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

long long teraz() { return static_cast<long long>(std::time(nullptr)); }

// The Unix time of a text written as isoUtc() writes it; nothing for any other text.
std::optional<long long> unixZIso(std::string_view text) {
  if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<long long>(timegm(&tm));
}

// Moves every timestamp inside a JSON value by the given number of seconds.
void przesunCzas(json& j, long long shift) {
  if (j.is_structured()) {
    for (auto& child : j) przesunCzas(child, shift);
  } else if (j.is_string()) {
    if (const auto t = unixZIso(j.get_ref<const std::string&>())) j = isoUtc(*t + shift);
  }
}

// The sample data, parsed once at start; a typo in it stops the program there.
struct Dane {
  json sites = json::parse(tarvok::demo::kSites);
  json overviews = json::parse(tarvok::demo::kOverviews);
  json slowQueries = json::parse(tarvok::demo::kSlowQueries);
  json components = json::parse(tarvok::demo::kComponents);
  json traces = json::parse(tarvok::demo::kTraces);
  json errors = json::parse(tarvok::demo::kErrors);
  json traceDetails = json::parse(tarvok::demo::kTraceDetails);
  json compare = json::parse(tarvok::demo::kCompare);
  json alerts = json::parse(tarvok::demo::kAlerts);
  json domains = json::parse(tarvok::demo::kDomains);
  json domainStats = json::parse(tarvok::demo::kDomainStats);
  json diagnostics = json::parse(tarvok::demo::kDiagnostics);
  json phpVersions = json::parse(tarvok::demo::kPhpVersions);
  json collectorAlerts = json::parse(tarvok::demo::kCollectorAlerts);

  std::set<std::string> siteIds;
  std::map<std::string, std::string> siteByHost;

  Dane() {
    const long long shift = teraz() - unixZIso(tarvok::demo::kRecordedAt).value_or(teraz());
    for (json* j : {&sites, &overviews, &slowQueries, &components, &traces, &errors, &traceDetails,
                    &compare, &alerts, &domains, &domainStats, &diagnostics, &phpVersions, &collectorAlerts})
      przesunCzas(*j, shift);
    for (const auto& s : sites["sites"]) {
      siteIds.insert(s["site"]["id"].get<std::string>());
      siteByHost[s["site"]["host"].get<std::string>()] = s["site"]["id"].get<std::string>();
    }
  }
};

void wyslij(Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void nieMa(Response& res, const std::string& co) {
  wyslij(res, {{"error", co + " not found"}}, 404);
}

std::optional<long long> liczbaParametru(const Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string v = req.get_param_value(name);
  long long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A site's entry of a per-site answer; a known site without one has nothing to
// report in the window, which the service says with an empty list.
json odpowiedzSerwisu(const json& perSite, const std::string& site, const char* listKey) {
  if (perSite.contains(site)) return perSite[site];
  return {{listKey, json::array()}};
}

// The filters both APIs apply to a request list: slower than min_ms, exactly
// status, at most limit rows.
json przefiltruj(const json& list, const Request& req) {
  const auto minMs = liczbaParametru(req, "min_ms");
  const auto status = liczbaParametru(req, "status");
  const auto limit = liczbaParametru(req, "limit");
  json out = json::array();
  for (const auto& t : list) {
    if (limit && static_cast<long long>(out.size()) >= *limit) break;
    if (minMs && t["duration_ms"].get<double>() <= static_cast<double>(*minMs)) continue;
    if (status && t["status"].get<long long>() != *status) continue;
    out.push_back(t);
  }
  return out;
}

// A trace that was not recorded in full gets a card made from its list entry,
// so that every id an agent sees in a list can be opened.
std::optional<json> slad(const Dane& d, const std::string& id) {
  if (d.traceDetails.contains(id)) return d.traceDetails[id];
  long long n = 0;
  if (std::from_chars(id.data(), id.data() + id.size(), n).ec != std::errc()) return std::nullopt;
  for (const auto& [perSite, listKey] : {std::pair{&d.errors, "errors"}, std::pair{&d.traces, "traces"}}) {
    for (const auto& [site, answer] : perSite->items()) {
      for (const auto& t : answer[listKey]) {
        if (t["id"].get<long long>() != n) continue;
        const json& overview = d.overviews[site];
        const double ms = t["duration_ms"].get<double>();
        const std::string uri = t["uri"].get<std::string>();
        const bool post = uri == "/checkout/" || uri.find("ajax") != std::string::npos ||
                          uri.find("webhooks") != std::string::npos;
        json errs = json::array();
        if (!t.value("error_message", "").empty())
          errs.push_back({{"message", t["error_message"]},
                          {"file", t["error_file"]},
                          {"line", t["error_line"]}});
        auto part = [ms](double share) { return static_cast<long long>(ms * share * 10) / 10.0; };
        return json{
            {"id", n}, {"ts", t["ts"]}, {"uri", uri}, {"status", t["status"]}, {"duration_ms", ms},
            {"record",
             {{"method", post ? "POST" : "GET"},
              {"host", overview["site"]["host"]},
              {"php_ver", overview["php_versions"].empty() ? json("") : overview["php_versions"].back()},
              {"duration_ms", ms},
              {"db_ms", part(0.42)},
              {"db_count", t["db_count"]},
              {"file_ms", part(0.01)},
              {"cpu_user_ms", part(0.38)},
              {"cpu_sys_ms", part(0.03)},
              {"memory_peak_mb", 46.5},
              {"n1", t["n1"].get<bool>() ? 1 : 0},
              {"profiled", t["profiled"].get<bool>() ? 1 : 0},
              {"queries", json::array()},
              {"components", json::array()},
              {"errors", errs},
              {"http", json::array()}}}};
      }
    }
  }
  return std::nullopt;
}

// The collector's answers for one domain, or for every domain of this machine
// when none is named, in the console's shape.
json zKolektora(const Dane& d, const json& perSite, const Request& req, const char* listKey) {
  json all = json::array();
  const std::string only = req.get_param_value("domain");
  for (const auto& dom : d.domains["domains"]) {
    const std::string host = dom["host"].get<std::string>();
    if (!only.empty() && host != only) continue;
    const auto site = d.siteByHost.find(host);
    if (site == d.siteByHost.end() || !perSite.contains(site->second)) continue;
    for (json row : perSite[site->second][listKey]) {
      if (std::string_view(listKey) == "traces") row["host"] = host;  // the collector names sites by host
      all.push_back(std::move(row));
    }
  }
  return all;
}

void trasy(httplib::Server& svr, const Dane& d) {
  // Console API.
  svr.Get("/console/v1/sites", [&d](const Request&, Response& res) { wyslij(res, d.sites); });
  svr.Get("/console/v1/alerts", [&d](const Request&, Response& res) { wyslij(res, d.alerts); });

  svr.Get(R"(/console/v1/sites/([^/]+)/(overview|queries/slow|components|errors|traces|compare))",
          [&d](const Request& req, Response& res) {
            const std::string site = req.matches[1];
            const std::string what = req.matches[2];
            if (!d.siteIds.count(site)) return nieMa(res, "site " + site);
            if (what == "overview") return wyslij(res, d.overviews[site]);
            if (what == "queries/slow") return wyslij(res, odpowiedzSerwisu(d.slowQueries, site, "queries"));
            if (what == "components") return wyslij(res, odpowiedzSerwisu(d.components, site, "components"));
            if (what == "errors") return wyslij(res, odpowiedzSerwisu(d.errors, site, "errors"));
            if (what == "traces")
              return wyslij(res, {{"traces", przefiltruj(odpowiedzSerwisu(d.traces, site, "traces")["traces"], req)}});
            // compare: the ranges asked for, defaulting like the tool does.
            const long long now = teraz();
            auto bound = [&req](const char* name, long long dflt) {
              return isoUtc(liczbaParametru(req, name).value_or(dflt));
            };
            json answer = {{"a", {{"from", bound("a_from", now - 172800)}, {"to", bound("a_to", now - 86400)}}},
                           {"b", {{"from", bound("b_from", now - 86400)}, {"to", bound("b_to", now)}}}};
            const json zero = {{"requests", 0}, {"avg_ms", 0}, {"p95_ms", 0}, {"error_rate", 0},
                               {"errors_5xx", 0}, {"errors_php", 0}, {"db_ms_share", 0}};
            const json stats = d.compare.contains(site) ? d.compare[site] : json{{"a_stats", zero}, {"b_stats", zero}};
            answer["a_stats"] = stats["a_stats"];
            answer["b_stats"] = stats["b_stats"];
            wyslij(res, answer);
          });

  svr.Post(R"(/console/v1/sites/([^/]+)/profile)", [&d](const Request& req, Response& res) {
    const std::string site = req.matches[1];
    if (!d.siteIds.count(site)) return nieMa(res, "site " + site);
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("url_prefix") || !body["url_prefix"].is_string() ||
        !body.contains("minutes") || !body["minutes"].is_number_integer())
      return wyslij(res, {{"error", "expected a JSON object with minutes and url_prefix"}}, 400);
    const long long minutes = body["minutes"].get<long long>();
    wyslij(res, {{"site_id", site},
                 {"url_prefix", body["url_prefix"]},
                 {"minutes", minutes},
                 {"enabled", minutes > 0},
                 {"expires_at", isoUtc(teraz() + 60 * (minutes > 0 ? minutes : 0))}});
  });

  svr.Get(R"(/(console/v1|api/v1)/traces/([^/]+))", [&d](const Request& req, Response& res) {
    const std::string id = req.matches[2];
    if (auto t = slad(d, id)) return wyslij(res, *t);
    nieMa(res, "trace " + id);
  });

  // Collector API.
  svr.Get("/api/v1/domains", [&d](const Request&, Response& res) { wyslij(res, d.domains); });
  svr.Get(R"(/api/v1/(domains/([^/]+)/stats|diagnostics/([^/]+)))", [&d](const Request& req, Response& res) {
    const bool stats = req.matches[2].matched;
    const std::string domain = stats ? req.matches[2] : req.matches[3];
    const json& perDomain = stats ? d.domainStats : d.diagnostics;
    if (!perDomain.contains(domain)) return nieMa(res, "domain " + domain);
    wyslij(res, perDomain[domain]);
  });
  svr.Get("/api/v1/queries/slow", [&d](const Request& req, Response& res) {
    wyslij(res, {{"queries", zKolektora(d, d.slowQueries, req, "queries")}});
  });
  svr.Get("/api/v1/components", [&d](const Request& req, Response& res) {
    wyslij(res, {{"components", zKolektora(d, d.components, req, "components")}});
  });
  svr.Get("/api/v1/traces", [&d](const Request& req, Response& res) {
    wyslij(res, {{"traces", przefiltruj(zKolektora(d, d.traces, req, "traces"), req)}});
  });
  svr.Get("/api/v1/alerts", [&d](const Request&, Response& res) { wyslij(res, d.collectorAlerts); });
  svr.Get("/api/v1/php-versions", [&d](const Request&, Response& res) { wyslij(res, d.phpVersions); });

  // Everything else: a JSON 404, as the real service answers.
  using Odpowiedz = httplib::Server::HandlerResponse;
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    if (!res.body.empty()) return Odpowiedz::Unhandled;
    wyslij(res, {{"error", "no such path: " + req.path}}, res.status);
    return Odpowiedz::Handled;
  }));

  svr.set_logger([](const Request& req, const Response& res) {
    const bool token = req.get_header_value("Authorization").rfind("Bearer ", 0) == 0;
    std::fprintf(stderr, "demo-service: %s %s -> %d (%s)\n", req.method.c_str(), req.path.c_str(), res.status,
                 token ? "bearer token sent" : "no token");
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  if (argc > 1) {
    const std::string_view a = argv[1];
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), port);
    if (ec != std::errc() || end != a.data() + a.size() || port < 0 || port > 65535) {
      std::fprintf(stderr, "usage: tarvok-demo-service [PORT]   (0 or none: any free port)\n");
      return 2;
    }
  }

  const Dane dane;
  httplib::Server svr;
  trasy(svr, dane);

  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tarvok-demo-service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}
