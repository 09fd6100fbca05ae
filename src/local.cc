// SPDX-License-Identifier: Apache-2.0
#include "local.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "answer.h"
#include "answer_records.h"
#include "json_write.h"
#include "pretty.h"
#include "reports.h"
#include "text_format.h"
#include "toolset.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Turns tool calls into GET plans for the collector's HTTP API and signs the tokens that go with
// them. The catalogue pairs a tool's name, description and schema with a plan function; that
// function reads the arguments, builds path and query, and attaches a renderer for the body that
// comes back later. startLocal() joins this catalogue to a client whose token callback signs
// through tokenLokalny. Token signing and planning share no state: a plan says what to ask, and
// the client adds the credentials.
constexpr const char* kDefaultCollector = "http://127.0.0.1:9191";
constexpr int64_t kTokenLifetime = 300;  // seconds; far beyond one request's 30 s

// ---- Collector access token ----

// HMAC-SHA-256 through OpenSSL 3's EVP_MAC. An empty result means OpenSSL
// failed (out of memory); the token is then refused by the collector.
std::string hmacSha256(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // OpenSSL takes the digest name through a non-const pointer, hence a local array; the size 0
  // makes it measure the string itself. The array must outlive the init call that reads params.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The chain stops at the first step that fails, so no step runs on a context that was not set
  // up. Both frees below accept null and therefore run on every path.
  const bool ok = ctx != nullptr &&
                  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                               params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1 &&
                  EVP_MAC_final(ctx, md, &len, sizeof md) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok ? std::string(reinterpret_cast<const char*>(md), len) : std::string();
}

// The "HS256" named here has to agree with the SHA256 digest in hmacSha256(), since the signature
// is checked by the algorithm the header names. The text is constant, so it is encoded once.
const std::string& headerSegment() {
  static const std::string h = base64url(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

// ---- Tool catalogue ----


StatusOr<Plan> sites(const Arguments& a) {
  // The limit is read now and captured by value, because the renderer is later given only the body
  // and a is no longer at hand.
  return planGET("/api/v1/domains", parametrOkna(a, 1440),
                 [limit = liczba(a, "limit", 40)](std::string_view b) { return tabelaDomen(b, limit); });
}

// The reports of one domain, shown as the collector wrote them.
StatusOr<Plan> domainReport(const Arguments& a, std::string_view prefix, std::string_view rest) {
  // A missing or refused domain ends here, before a path exists, so no request is planned for it.
  // Otherwise the domain's segment sits between prefix and rest: tarvok_overview asks below
  // /api/v1/domains/ with /stats at the end, while tarvok_diagnose has nothing after the domain.
  StatusOr<std::string> domain = wymaganaDomena(a);
  if (!domain) return domain.status();
  std::string path(prefix);
  path.append(segment(*domain)).append(rest);
  return planGET(std::move(path), parametrOkna(a, 1440), ladnie);
}

StatusOr<Plan> overview(const Arguments& a) {
  return domainReport(a, "/api/v1/domains/", "/stats");
}
StatusOr<Plan> diagnose(const Arguments& a) { return domainReport(a, "/api/v1/diagnostics/", ""); }

// The window plus the domain filter, which these tools take from site_id
// only: an empty one asks about every domain.
Query filteredWindow(const Arguments& a) {
  Query q = parametrOkna(a, 1440);
  if (std::string d = tekst(a, "site_id", ""); !d.empty()) q["domain"] = {std::move(d)};
  return q;
}

StatusOr<Plan> slowQueries(const Arguments& a) {
  return planGET("/api/v1/queries/slow", filteredWindow(a),
                 [limit = liczba(a, "limit", 20)](std::string_view b) { return tabelaZapytan(b, limit); });
}

StatusOr<Plan> components(const Arguments& a) {
  return planGET("/api/v1/components", filteredWindow(a),
                 [limit = liczba(a, "limit", 20)](std::string_view b) {
                   return tabelaKomponentow(b, limit);
                 });
}

StatusOr<Plan> traces(const Arguments& a) {
  Query q = filteredWindow(a);
  // The limit is sent on every call, 50 by default, but the two filters only when positive: min_ms
  // of 0 or -5 leaves the parameter out, which asks for requests of any duration.
  q["limit"] = {num(liczba(a, "limit", 50))};
  if (const int64_t minMs = liczba(a, "min_ms", 0); minMs > 0) q["min_ms"] = {num(minMs)};
  if (const int64_t status = liczba(a, "status", 0); status > 0) q["status"] = {num(status)};
  return planGET("/api/v1/traces", std::move(q), ladnie);
}

StatusOr<Plan> trace(const Arguments& a) { return tracePlan(a, "/api/v1/traces/", ladnie); }

StatusOr<Plan> alerts(const Arguments&) { return planGET("/api/v1/alerts", {}, ladnie); }

StatusOr<Plan> phpVersions(const Arguments& a) {
  return planGET("/api/v1/php-versions", parametrOkna(a, 1440), ladnie);
}

std::vector<toolSpec> buildCatalogue() {
  const json none = json::object();
  // One set of properties serves two schemas: required insists on site_id, optional lets a call
  // leave it out and so cover every domain, as filteredWindow() does.
  const json domain = properties({
      {"site_id", "string", "Domain name, as returned by tarvok_sites."},
      {"window_minutes", "integer", "How far back to look, in minutes."},
  });
  const auto required = schemaText(domain, {"site_id"});
  const auto optional = schemaText(domain, {});
  const auto empty = schemaText(none, {});
  return {
      {"tarvok_sites",
       "List the domains this collector sees, with requests, p95 latency and error rate. Start here.",
       schemaText(properties({{"window_minutes", "integer", "How far back to look. Default 1440."},
                              {"limit", "integer",
                               "How many domains to return, slowest first. Default 40."}}),
                  {}),
       sites},
      {"tarvok_overview",
       "Headline numbers for one domain: requests, errors, latency percentiles and database share.",
       required, overview},
      {"tarvok_diagnose",
       "The collector's own read of what is wrong with a domain: a health score, findings in plain "
       "language and what to look at first. The fastest way to start.",
       required, diagnose},
      {"tarvok_slow_queries",
       "SQL fingerprints ordered by time spent, with call counts. Literals are masked.", optional,
       slowQueries},
      {"tarvok_components",
       "Time attributed to each plugin, theme or vendor package on profiled requests.", optional,
       components},
      {"tarvok_traces",
       "Recent requests. Filter by domain, minimum duration and status, then pass an id to "
       "tarvok_trace.",
       schemaText(properties({{"site_id", "string", "Domain name."},
                              {"window_minutes", "integer", "How far back to look. Default 1440."},
                              {"min_ms", "integer", "Only requests slower than this."},
                              {"status", "integer", "Only this HTTP status."},
                              {"limit", "integer", "How many to return. Default 50."}}),
                  {}),
       traces},
      {"tarvok_trace",
       "One request in full: timing split, every query, outbound calls, errors and components.",
       schemaText(properties({{"trace_id", "string", "Trace id from tarvok_traces."}}), {"trace_id"}),
       trace},
      {"tarvok_alerts", "Alerts currently firing on this server.", empty, alerts},
      {"tarvok_php_versions",
       "Which PHP versions the traced sites run, and how much traffic each one carries.", empty,
       phpVersions},
  };
}

}  // namespace

// Encodes with the URL alphabet, "-" and "_" in place of "+" and "/", and without "=" padding, as
// JWT segments need. Three bytes become four characters; a rest of one byte gives two and a rest
// of two gives three: "Man" is "TWFu", "Ma" is "TWE", "M" is "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char matter where char is signed: a byte such as 0xFF would
    // otherwise widen to a value with all upper bits set and spoil its neighbours in v.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    out.push_back(abc[v >> 6 & 63]);
    out.push_back(abc[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes stay zero in v, so the last character written is filled up with zero bits.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    if (rest == 2) out.push_back(abc[v >> 6 & 63]);
  }
  return out;
}

// Reads the clock on each call, so a caller that asks per request does not end up holding an
// expired token.
std::string tokenLokalny::podpisz() const {
  if (sekret.empty()) return "";
  return signFor(nowUnix());
}

// Builds header.payload.signature by hand. With iat 1000 the payload carries exp 1300.
std::string tokenLokalny::signFor(int64_t iat) const {
  if (sekret.empty()) return "";
  // A clock at the end of time must not wrap the expiry into the past.
  const int64_t exp = iat > INT64_MAX - kTokenLifetime ? INT64_MAX : iat + kTokenLifetime;
  std::string payload = "{\"exp\":" + num(exp) + ",\"iat\":" + num(iat) + ",\"role\":";
  // rola and sub go through the JSON writer, so a quote in them cannot end the string early and
  // change the claims.
  writeString(payload, rola);
  payload.append(",\"sub\":");
  writeString(payload, sub);
  payload.push_back('}');
  std::string token = headerSegment() + "." + base64url(payload);
  // The signature covers exactly "header.payload", so it must be computed before the second dot is
  // appended.
  const std::string signature = base64url(hmacSha256(sekret, token));
  token.push_back('.');
  token.append(signature);
  return token;
}

Query parametrOkna(const Arguments& a, int64_t defaults) {
  return {{"window", {num(liczba(a, "window_minutes", defaults))}}};
}

StatusOr<std::string> wymaganaDomena(const Arguments& a) {
  std::string d = tekst(a, "site_id", "");
  // site_id wins when both arguments are given. Each branch passes its own argument name along
  // with the value.
  if (!d.empty()) return idForPath("site_id", std::move(d));
  d = tekst(a, "domain", "");
  if (d.empty())
    return Status::invalidArgument("site_id (the domain) is required; call tarvok_sites first");
  return idForPath("domain", std::move(d));
}

const std::vector<toolSpec>& narzedziaLokalne() {
  // Built on the first call; C++ makes that initialisation happen once even with concurrent
  // callers, and the reference stays valid until the program exits.
  static const std::vector<toolSpec> catalogue = buildCatalogue();
  return catalogue;
}

Toolset startLocal(std::string_view url, std::string_view sekret) {
  const std::string base = url.empty() ? std::string(kDefaultCollector) : std::string(url);
  // The secret is copied into signer, and the callback holds its own copy of signer, so neither
  // depends on the caller's buffer after this returns.
  const tokenLokalny signer{std::string(sekret), "admin", "tarvok-mcp"};
  return {narzedziaLokalne(), nowyKlientZTokenem(base, [signer] { return signer.podpisz(); })};
}

std::string tabelaDomen(std::string_view body, int64_t limit) {
  using records::Domain;
  using records::DomainList;
  Document doc;
  std::optional<DomainList> loaded = readSome<DomainList>(doc, body);
  // A body that does not read as a domain list is still shown, only without the table.
  if (!loaded) return ladnie(body);
  DomainList& answer = *loaded;
  std::vector<Domain>& rows = answer.Domains;
  if (rows.empty()) return "No domains have reported traces in this window.";
  // Stable, so that domains with equal averages keep the collector's order
  // from one call to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const Domain& a, const Domain& b) {
    return a.AvgDurationMs > b.AvgDurationMs;
  });
  // A limit of 40 with 3 rows shows 3, which keeps the index in the loop below inside rows.
  const int64_t shown = std::min<int64_t>(limit, static_cast<int64_t>(rows.size()));
  std::string out;
  appendFormat(out, "%d domains reporting, showing the %d slowest by average time. Pass host as site_id.\n\n",
               {answer.Count, shown});
  appendFormat(out, "%-36s %-10s %-10s %8s %8s %9s %7s %8s\n",
               {"host", "app", "owner", "requests", "avg ms", "max ms", "N+1", "queries"});
  for (int64_t i = 0; i < shown; ++i) {
    const Domain& d = rows[static_cast<size_t>(i)];
    // The widths repeat those of the heading above, and przytnij() is given the same 36 and 10 as
    // its columns; change all three together to keep the table aligned.
    appendFormat(out, "%-36s %-10s %-10s %8d %8.0f %9.0f %7d %8d\n",
                 {przytnij(d.Host, 36), przytnij(d.App, 10), przytnij(d.Owner, 10), d.Requests,
            d.AvgDurationMs, d.MaxDurationMs, d.N1Count, d.TotalQueries});
  }
  return out;
}

}  // namespace tarvok
