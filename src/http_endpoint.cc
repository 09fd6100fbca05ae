// SPDX-License-Identifier: Apache-2.0
#include "http_endpoint.h"

#include <algorithm>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client.h"
#include "ascii.h"
#include "client_async.h"
#include "demo_redis.h"
#include "json_write.h"
#include "tools.h"
#include "utf8.h"

namespace tarvok {

namespace {

odpowiedzHTTP zCors() {
  odpowiedzHTTP w;
  w.naglowki.reserve(4);
  w.ustaw("Access-Control-Allow-Origin", "*");
  w.ustaw("Access-Control-Allow-Headers",
          "Content-Type, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
          "traceparent, tracestate");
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
    if (equalFoldAscii(n, nazwa)) {
      v = std::move(wartosc);
      return;
    }
  }
  naglowki.emplace_back(std::string(nazwa), std::move(wartosc));
}

const std::string* odpowiedzHTTP::naglowek(std::string_view nazwa) const {
  for (const auto& [n, v] : naglowki)
    if (equalFoldAscii(n, nazwa)) return &v;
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
  if (v.size() > 7 && equalFoldAscii(v.substr(0, 7), "Bearer ")) {
    const std::string_view reszta = trimSpace(v.substr(7));
    if (!reszta.empty()) return {std::string(reszta), false};
  }
  return {};
}

namespace {

odpowiedzHTTP odmowaDemo(int sekundy) {
  odpowiedzHTTP w = zCors();
  w.ustaw("Retry-After", std::to_string(sekundy));
  w.odmowa = Odmowa::demo;
  return odmowa(std::move(w), 429, -32002,
                "too many requests to the demo account from this address; use your own console "
                "token");
}

// Whole seconds until the current wall-clock minute ends, at least 1.
int doKoncaMinuty() {
  const auto teraz = std::chrono::system_clock::now();
  const auto koniec = std::chrono::floor<std::chrono::minutes>(teraz) + std::chrono::minutes(1);
  const auto sekundy = std::chrono::ceil<std::chrono::seconds>(koniec - teraz).count();
  return std::max<int>(1, static_cast<int>(sekundy));
}

// Everything of step one but the demo count.
std::optional<odpowiedzHTTP> przedLimitem(const uslugaHTTP& u, const zadanieHTTP& z, dostep& d) {
  if (u.tylkoLoopback &&
      !loopbackRequestAllowed(z.host, z.origin ? std::optional<std::string_view>(*z.origin)
                                               : std::nullopt)) {
    odpowiedzHTTP w;
    w.odmowa = Odmowa::rebinding;
    pisz(w, 403,
         bladRPC(kKodRebinding,
                 "this server listens on loopback only; a request for another Host or from "
                 "another Origin is refused"));
    return w;
  }
  if (z.sciezka == "/zdrowie") return zdrowie();
  odpowiedzHTTP w = zCors();
  if (z.metoda == "OPTIONS") {
    w.status = 204;
    return w;
  }
  if (z.metoda == "GET") return opis(std::move(w), z.accept);
  if (z.metoda != "POST") return odmowa(std::move(w), 405, -32600, "use POST with a JSON-RPC body");
  d = u.tokenZZadania(z.authorization);
  if (d.token.empty())
    return odmowa(std::move(w), 401, -32001,
                  "console token required: send Authorization: Bearer <token>, or omit it to "
                  "use the demo account");
  return std::nullopt;
}

}  // namespace

void uslugaHTTP::poNaglowkach(const zadanieHTTP& z, dostep& d, boost::asio::io_context& ioc,
                              std::function<void(std::optional<odpowiedzHTTP>)> gotowe) const {
  if (auto o = przedLimitem(*this, z, d)) return gotowe(std::move(o));
  if (!d.demo) return gotowe(std::nullopt);
  // Counted before the body is read: every demo POST costs one, whatever it
  // holds; a batch's further console-bound messages are counted after it
  // (Dyspozycja::start).
  if (redis) {
    redis->policz(ioc, z.adres, [gotowe = std::move(gotowe)](bool wolno) {
      gotowe(wolno ? std::nullopt : std::optional<odpowiedzHTTP>(odmowaDemo(doKoncaMinuty())));
    });
    return;
  }
  const licznikMinutowy::decyzja dec = limit->sprawdz(z.adres);
  gotowe(dec.wolno ? std::nullopt : std::optional<odpowiedzHTTP>(odmowaDemo(dec.sekundyDoKonca)));
}

odpowiedzHTTP busyAnswer() {
  odpowiedzHTTP w = odmowa(zCors(), 503, -32004, "the server is busy; try again in a moment");
  w.ustaw("Retry-After", "1");
  w.odmowa = Odmowa::przeciazenie;
  return w;
}

std::optional<odpowiedzHTTP> ruchHTTP::przyjmij(const std::string& klucz) {
  if (razem_.fetch_add(1, std::memory_order_relaxed) >= maksRazem_) {
    razem_.fetch_sub(1, std::memory_order_relaxed);
    return busyAnswer();
  }
  std::lock_guard<std::mutex> l(mu_);
  int64_t& n = naKlienta_[klucz];
  if (n >= maksNaKlienta_) {
    if (n == 0) naKlienta_.erase(klucz);
    razem_.fetch_sub(1, std::memory_order_relaxed);
    odpowiedzHTTP w = odmowa(zCors(), 429, -32003,
                             "too many requests in flight for this caller (at most " +
                                 std::to_string(maksNaKlienta_) +
                                 "); wait for their answers before sending more");
    w.ustaw("Retry-After", "1");
    w.odmowa = Odmowa::naKlienta;
    return w;
  }
  ++n;
  return std::nullopt;
}

void ruchHTTP::zwolnij(const std::string& klucz) {
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = naKlienta_.find(klucz);
    if (it != naKlienta_.end() && --it->second <= 0) naKlienta_.erase(it);
  }
  razem_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// Answers past this size render on the pool, so that the I/O thread goes on
// serving its other connections meanwhile (a 6 MiB answer takes ~10 ms).
constexpr size_t kDuzaOdpowiedz = 256 * 1024;

// One POST's messages, answered one after another. Lives as long as its
// console request or render task holds it; everything but a render runs on
// the request's I/O thread.
class Dyspozycja : public Obsluga, public std::enable_shared_from_this<Dyspozycja> {
 public:
  Dyspozycja(const uslugaHTTP& u, const zadanieHTTP& z, const dostep& d, std::string klucz,
             std::vector<rpcRequest> lista, bool wsadowo, watekIO io,
             std::function<void(odpowiedzHTTP)> gotowe)
      : u_(u),
        adres_(z.adres),
        userAgent_(z.userAgent),
        mcp_(z.mcp),
        demo_(d.demo),
        klucz_(std::move(klucz)),
        konsola_(u.baza, [t = d.token] { return t; }),
        tools_(d.demo ? narzedziaDemo() : narzedziaChmury()),
        lista_(std::move(lista)),
        wsadowo_(wsadowo),
        io_(io),
        gotowe_(std::move(gotowe)) {
    if (io_.metryki) io_.metryki->zadania(1);
  }

  ~Dyspozycja() override {
    u_.ruch->zwolnij(klucz_);
    if (io_.metryki) io_.metryki->zadania(-1);
  }

  // Starts the messages. A demo batch first counts its console-bound
  // messages beyond the first against the per-minute limit (the POST itself
  // was counted after its headers), so that a batch is no way around it; a
  // batch that would cross the limit is refused whole.
  void start() {
    const int64_t extra = demo_ ? consoleBound() - 1 : 0;
    if (extra <= 0) return dalej();
    auto counted = [self = shared_from_this()](bool allowed, int seconds) {
      if (self->koniec_) return;  // the client left or the time ran out meanwhile
      if (allowed) return self->dalej();
      self->koniec_ = true;
      auto g = std::move(self->gotowe_);
      g(odmowaDemo(seconds));
    };
    if (u_.redis) {
      u_.redis->policz(
          io_.ioc, adres_, [counted](bool allowed) { counted(allowed, doKoncaMinuty()); },
          extra);
      return;
    }
    const licznikMinutowy::decyzja decision = u_.limit->sprawdz(adres_, extra);
    counted(decision.wolno, decision.sekundyDoKonca);
  }

  void dalej() {
    while (!koniec_ && i_ < lista_.size()) {
      const rpcRequest& r = lista_[i_];
      start_ = std::chrono::steady_clock::now();
      krok k = rozpocznij(tools_, demo_, r, &mcp_);
      narzedzie_ = std::move(k.narzedzie);
      klientInfo_ = std::move(k.klientInfo);
      modern_ = k.modern;
      if (!wsadowo_) status_ = k.status;
      if (k.plan) {
        plan_ = std::move(*k.plan);
        transfer_ = io_.konsola.wyslij(konsola_, plan_.prosba,
                                       [self = shared_from_this()](StatusOr<std::string> w) {
                                         self->poKonsoli(std::move(w));
                                       });
        return;
      }
      zapisz(r, std::move(k.odpowiedz));
    }
    if (!koniec_) odpowiedz();
  }

  void przerwij() override {
    if (koniec_) return;
    koniec_ = true;
    anulujTransfer();
  }

  void terminMinal() override {
    if (koniec_) return;
    anulujTransfer();
    odpowiedz();
  }

 private:
  // The messages that would send a console request.
  int64_t consoleBound() const {
    int64_t n = 0;
    for (const rpcRequest& r : lista_)
      if (r.Method == "tools/call" && rozpocznij(tools_, demo_, r).plan) ++n;
    return n;
  }

  void anulujTransfer() {
    if (transfer_ != 0) io_.konsola.anuluj(transfer_);
    transfer_ = 0;
  }

  void poKonsoli(StatusOr<std::string> w) {
    transfer_ = 0;
    if (koniec_) return;
    if (!w) return poRenderze(std::move(w));
    if (w->size() < kDuzaOdpowiedz || io_.renderowanie == nullptr)
      return poRenderze(renderuj(plan_, *w));
    boost::asio::post(*io_.renderowanie, [self = shared_from_this(), body = std::move(*w)] {
      StatusOr<std::string> tekst = renderuj(self->plan_, body);
      boost::asio::post(self->io_.ioc, [self, tekst = std::move(tekst)]() mutable {
        self->poRenderze(std::move(tekst));
      });
    });
  }

  void poRenderze(StatusOr<std::string> w) {
    if (koniec_) return;
    const rpcRequest& r = lista_[i_];
    plan_ = {};
    zapisz(r, zakonczWywolanie(r, w, modern_));
    dalej();
  }

  // Logs message i_ and keeps its answer.
  void zapisz(const rpcRequest& r, std::optional<rpcResponse> a) {
    const auto czas = std::chrono::steady_clock::now() - start_;
    zapiszWywolanie(demo_, adres_, userAgent_, czas, a && a->Error ? &*a->Error : nullptr,
                    r.Method, narzedzie_, klientInfo_);
    if (io_.metryki) io_.metryki->policzWiadomosc(r.Method, a ? &*a : nullptr, &narzedzie_, czas);
    if (a) odpowiedzi_.push_back(std::move(*a));
    ++i_;
  }

  // The answer: the answers given, and for a request cut short by its time
  // limit an error for each message with an id that was not answered.
  void odpowiedz() {
    koniec_ = true;
    const bool wCzas = i_ >= lista_.size();
    const bool nic = odpowiedzi_.empty();
    for (size_t j = i_; j < lista_.size(); ++j) {
      if (lista_[j].ID.empty()) continue;
      rpcResponse e;
      e.ID = lista_[j].ID;
      e.Error = rpcError{kKodCzasu, "the request ran out of time before this message was answered"};
      if (io_.metryki)  // only message i_ was dispatched; the later ones never were
        io_.metryki->policzWiadomosc(lista_[j].Method, &e, j == i_ ? &narzedzie_ : nullptr,
                                     std::chrono::steady_clock::now() - start_);
      odpowiedzi_.push_back(std::move(e));
    }
    odpowiedzHTTP o = zCors();
    const int status = !wCzas && nic ? 503 : wCzas && !wsadowo_ ? status_ : 200;
    if (odpowiedzi_.empty()) {
      o.status = 202;
    } else if (wsadowo_) {
      pisz(o, status, odpowiedzi_);
    } else {
      pisz(o, status, odpowiedzi_.front());
    }
    odpowiedzi_ = {};
    lista_ = {};
    auto g = std::move(gotowe_);
    g(std::move(o));
  }

  const uslugaHTTP& u_;
  const std::string adres_, userAgent_;
  const mcpHeaders mcp_;
  const bool demo_;
  const std::string klucz_;
  const klient konsola_;
  const std::vector<toolSpec>& tools_;
  std::vector<rpcRequest> lista_;
  const bool wsadowo_;
  watekIO io_;
  std::function<void(odpowiedzHTTP)> gotowe_;

  size_t i_ = 0;  // the message being answered
  bool koniec_ = false;
  Plan plan_;
  std::string narzedzie_, klientInfo_;  // of the message being answered, for the log
  bool modern_ = false;  // the message being answered is of revision 2026-07-28
  int status_ = 200;     // a single message's HTTP status
  uint64_t transfer_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::vector<rpcResponse> odpowiedzi_;
};

}  // namespace

std::shared_ptr<Obsluga> uslugaHTTP::poTresci(const zadanieHTTP& z, const dostep& d,
                                              StatusOr<std::string> tresc, watekIO io,
                                              std::function<void(odpowiedzHTTP)> gotowe) const {
  if (!tresc) {
    // A body that did not arrive within the request's time limit is told
    // apart; any other failed read is refused as too large.
    if (tresc.status().code() == StatusCode::kTimedOut)
      gotowe(odmowa(zCors(), 408, -32600, "request body too slow"));
    else
      gotowe(odmowa(zCors(), 413, -32600, "request body too large"));
    return nullptr;
  }
  const std::string_view t = trimSpace(*tresc);
  if (t.empty()) {
    gotowe(odmowa(zCors(), 400, -32700, "empty body"));
    return nullptr;
  }
  std::vector<rpcRequest> lista;
  const bool wsadowo = t.front() == '[';
  if (wsadowo) {
    auto b = decodeBatch(t);
    if (!b) {
      gotowe(odmowa(zCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    lista = std::move(*b);
    // Revision 2026-07-28 has no batches: one POST, one message.
    if (std::any_of(lista.begin(), lista.end(),
                    [&z](const rpcRequest& r) { return modernRequest(r, &z.mcp); }) ||
        isModern(nlohmann::json(), &z.mcp)) {
      gotowe(odmowa(zCors(), 400, -32600,
                    "a request of protocol revision 2026-07-28 is one message, not a batch"));
      return nullptr;
    }
  } else {
    auto r = decodeRequest(t);
    if (!r) {
      gotowe(odmowa(zCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    lista.push_back(std::move(*r));
  }
  std::string().swap(*tresc);  // the body is not needed past decoding
  if (lista.size() > kMaksWiadomosci) {
    odpowiedzHTTP w = zCors();
    w.odmowa = Odmowa::wsad;
    gotowe(odmowa(std::move(w), 400, -32600,
                  "batch too large: at most " + std::to_string(kMaksWiadomosci) +
                      " messages in one request"));
    return nullptr;
  }
  std::string klucz = (d.demo ? "demo " : "token ") + (d.demo ? z.adres : d.token);
  if (auto odmowa = ruch->przyjmij(klucz)) {
    gotowe(std::move(*odmowa));
    return nullptr;
  }
  auto o = std::make_shared<Dyspozycja>(*this, z, d, std::move(klucz), std::move(lista), wsadowo,
                                        io, std::move(gotowe));
  o->start();
  return o;
}

}  // namespace tarvok
