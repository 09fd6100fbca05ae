// The JSON-RPC endpoint and the health route of HTTP mode, apart from the
// sockets: the service in http.cc feeds it requests and writes its answers.
#include <algorithm>

#include "client.h"
#include "http.h"
#include "json_write.h"
#include "tools.h"
#include "utf8.h"

namespace tarvok {

namespace {

bool rowneBezWielkosci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

odpowiedzHTTP zCors() {
  odpowiedzHTTP w;
  w.naglowki.reserve(4);
  w.ustaw("Access-Control-Allow-Origin", "*");
  w.ustaw("Access-Control-Allow-Headers",
          "Content-Type, Authorization, Mcp-Session-Id, MCP-Protocol-Version");
  w.ustaw("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  return w;
}

odpowiedzHTTP odmowa(odpowiedzHTTP w, int status, int64_t code, std::string message) {
  pisz(w, status, bladRPC(code, std::move(message)));
  return w;
}

odpowiedzHTTP opis(odpowiedzHTTP w, std::string_view accept) {
  if (accept.find("text/event-stream") != std::string_view::npos) {
    w.ustaw("Allow", "POST, OPTIONS");
    pisz(w, 405,
         nlohmann::json::object(
             {{"endpoint", publicznyEndpoint},
              {"error", "this server does not open an SSE stream; send JSON-RPC over POST"},
              {"transport", "streamable-http (POST only)"}}));
    return w;
  }
  pisz(w, 200,
       nlohmann::json::object(
           {{"authorization", "Bearer <console token>; without it you get the read-only demo account"},
            {"docs", adresDokumentacji},
            {"endpoint", publicznyEndpoint},
            {"name", "tarvok"},
            {"protocolVersion", "2025-06-18"},
            {"transport", "streamable-http (POST only, no SSE stream)"},
            {"usage", std::string("claude mcp add --transport http tarvok ") + publicznyEndpoint},
            {"version", wersja}}));
  return w;
}

}  // namespace

void odpowiedzHTTP::ustaw(std::string_view nazwa, std::string wartosc) {
  for (auto& [n, v] : naglowki) {
    if (rowneBezWielkosci(n, nazwa)) {
      v = std::move(wartosc);
      return;
    }
  }
  naglowki.emplace_back(std::string(nazwa), std::move(wartosc));
}

const std::string* odpowiedzHTTP::naglowek(std::string_view nazwa) const {
  for (const auto& [n, v] : naglowki)
    if (rowneBezWielkosci(n, nazwa)) return &v;
  return nullptr;
}

void pisz(odpowiedzHTTP& w, int status, const nlohmann::json& v) {
  w.ustaw("Content-Type", "application/json");
  w.status = status;
  w.tresc.clear();
  writeCompact(w.tresc, v);
  w.tresc.push_back('\n');
}

void pisz(odpowiedzHTTP& w, int status, const rpcResponse& v) {
  w.ustaw("Content-Type", "application/json");
  w.status = status;
  w.tresc = encodeResponse(v);
  w.tresc.push_back('\n');
}

void pisz(odpowiedzHTTP& w, int status, const std::vector<rpcResponse>& v) {
  w.ustaw("Content-Type", "application/json");
  w.status = status;
  w.tresc.assign(1, '[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.tresc.push_back(',');
    w.tresc.append(encodeResponse(v[i]));
  }
  w.tresc.append("]\n");
}

rpcResponse bladRPC(int64_t code, std::string message) {
  rpcResponse r;
  r.ID = "null";
  r.Error = rpcError{code, std::move(message)};
  return r;
}

odpowiedzHTTP zdrowie() {
  odpowiedzHTTP w;
  pisz(w, 200, nlohmann::json::object({{"ok", true}, {"version", wersja}}));
  return w;
}

dostep uslugaHTTP::tokenZZadania(std::string_view authorization) const {
  const std::string_view v = trimSpace(authorization);
  if (v.empty()) return {demoToken, true};
  if (v.size() > 7 && rowneBezWielkosci(v.substr(0, 7), "Bearer ")) {
    const std::string_view reszta = trimSpace(v.substr(7));
    if (!reszta.empty()) return {std::string(reszta), false};
  }
  return {};
}

std::optional<odpowiedzHTTP> uslugaHTTP::ServeHTTP(const zadanieHTTP& z, dostep& d) const {
  odpowiedzHTTP w = zCors();
  if (z.metoda == "OPTIONS") {
    w.status = 204;
    return w;
  }
  if (z.metoda == "GET") return opis(std::move(w), z.accept);
  if (z.metoda != "POST") return odmowa(std::move(w), 405, -32600, "use POST with a JSON-RPC body");
  d = tokenZZadania(z.authorization);
  if (d.token.empty())
    return odmowa(std::move(w), 401, -32001,
                  "console token required: send Authorization: Bearer <token>, or omit it to "
                  "use the demo account");
  // Counted before the body is read: every demo POST costs one, whatever it holds.
  if (d.demo && !limit->wolno(z.adres))
    return odmowa(std::move(w), 429, -32002,
                  "too many requests to the demo account from this address; use your own "
                  "console token");
  return std::nullopt;
}

odpowiedzHTTP uslugaHTTP::zaDuzo() const {
  return odmowa(zCors(), 413, -32600, "request body too large");
}

std::variant<odpowiedzHTTP, wiadomosci> uslugaHTTP::odczytaj(std::string_view tresc) const {
  const std::string_view t = trimSpace(tresc);
  if (t.empty()) return odmowa(zCors(), 400, -32700, "empty body");
  wiadomosci w;
  if (t.front() == '[') {
    auto lista = decodeBatch(t);
    if (!lista) return odmowa(zCors(), 400, -32700, "parse error");
    w.lista = std::move(*lista);
    w.wsadowo = true;
    return w;
  }
  auto r = decodeRequest(t);
  if (!r) return odmowa(zCors(), 400, -32700, "parse error");
  w.lista.push_back(std::move(*r));
  return w;
}

odpowiedzHTTP uslugaHTTP::obsluz(const zadanieHTTP& z, const dostep& d,
                                 const wiadomosci& w) const {
  server s;
  s.tools = zbudujNarzedzia(nowyKlient(baza, d.token));
  if (d.demo) std::erase_if(s.tools, [](const toolSpec& t) { return t.zapis; });
  s.demo = d.demo;

  std::vector<rpcResponse> odpowiedzi;
  for (const rpcRequest& r : w.lista) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<rpcResponse> a = s.odpowiedz(r);
    const auto czas = std::chrono::steady_clock::now() - start;
    zapiszWywolanie(d.demo, z.adres, z.userAgent, czas, a && a->Error ? &*a->Error : nullptr, r);
    if (a) odpowiedzi.push_back(std::move(*a));
  }

  odpowiedzHTTP o = zCors();
  if (odpowiedzi.empty()) {
    o.status = 202;
  } else if (w.wsadowo) {
    pisz(o, 200, odpowiedzi);
  } else {
    pisz(o, 200, odpowiedzi.front());
  }
  return o;
}

bool wymagaPuli(const wiadomosci& w) {
  // Long batches go to the pool as well, to keep the I/O threads short.
  return w.lista.size() > 8 || std::any_of(w.lista.begin(), w.lista.end(), [](const rpcRequest& r) {
           return r.Method == "tools/call";
         });
}

}  // namespace tarvok
