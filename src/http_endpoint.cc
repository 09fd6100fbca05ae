// SPDX-License-Identifier: Apache-2.0
#include "http_endpoint.h"

#include <algorithm>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ascii.h"
#include "demo_redis.h"
#include "exchange.h"
#include "json_write.h"
#include "metrics.h"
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

// Hands an answer to gotowe as a handler of its own on ioc, never inside the
// call that made it, so that the connection is not re-entered.
template <class Answer>
void answerLater(boost::asio::io_context& ioc, std::function<void(Answer)> gotowe, Answer a) {
  boost::asio::post(ioc, [g = std::move(gotowe), a = std::move(a)]() mutable { g(std::move(a)); });
}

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

HeaderStep uslugaHTTP::poNaglowkach(const zadanieHTTP& z, dostep& d, boost::asio::io_context& ioc,
                                    std::function<void(std::optional<odpowiedzHTTP>)> later) const {
  if (auto o = przedLimitem(*this, z, d)) return {HeaderStep::Next::answer, std::move(*o)};
  if (!d.demo) return {HeaderStep::Next::readBody, {}};
  // Counted before the body is read: every demo POST costs one, whatever it
  // holds; a batch's further console-bound messages are counted after it
  // (PostExchange::start).
  if (redis) {
    // The count may come back before policz returns: it is posted on.
    using Verdict = std::optional<odpowiedzHTTP>;
    redis->policz(ioc, z.adres, [&ioc, later = std::move(later)](bool wolno) mutable {
      answerLater<Verdict>(ioc, std::move(later),
                           wolno ? std::nullopt : Verdict(odmowaDemo(doKoncaMinuty())));
    });
    return {HeaderStep::Next::wait, {}};
  }
  const licznikMinutowy::decyzja dec = limit->sprawdz(z.adres);
  if (!dec.wolno) return {HeaderStep::Next::answer, odmowaDemo(dec.sekundyDoKonca)};
  return {HeaderStep::Next::readBody, {}};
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

// One POST's messages under the bounds: admitted in flight for as long as it
// lives, a demo batch counted against the per-minute limit first, then one
// exchange (exchange.h) whose messages are logged and counted as they are
// answered. Lives as long as the connection or its exchange holds it;
// everything runs on the request's I/O thread.
class PostExchange : public Obsluga, public std::enable_shared_from_this<PostExchange> {
 public:
  PostExchange(const uslugaHTTP& u, const zadanieHTTP& z, const dostep& d, std::string key,
               std::vector<rpcRequest> messages, bool batch, watekIO io,
               std::function<void(odpowiedzHTTP)> done)
      : u_(u),
        address_(z.adres),
        userAgent_(z.userAgent),
        mcp_(z.mcp),
        token_(d.token),
        demo_(d.demo),
        key_(std::move(key)),
        tools_(d.demo ? u.tools.demo : u.tools.withToken),
        messages_(std::move(messages)),
        batch_(batch),
        io_(io),
        done_(std::move(done)) {
    if (io_.metryki) io_.metryki->zadania(1);
  }

  ~PostExchange() override {
    u_.ruch->zwolnij(key_);
    if (io_.metryki) io_.metryki->zadania(-1);
  }

  // A demo batch first counts its console-bound messages beyond the first
  // against the per-minute limit (the POST itself was counted after its
  // headers), so that a batch is no way around it; a batch that would cross
  // the limit is refused whole.
  void start() {
    const int64_t extra = demo_ ? consoleBound() - 1 : 0;
    if (extra <= 0) return startExchange();
    if (u_.redis) {
      u_.redis->policz(
          io_.ioc, address_,
          [self = shared_from_this()](bool allowed) { self->counted(allowed, doKoncaMinuty()); },
          extra);
      return;
    }
    const licznikMinutowy::decyzja decision = u_.limit->sprawdz(address_, extra);
    counted(decision.wolno, decision.sekundyDoKonca);
  }

  void przerwij() override {
    stopped_ = true;
    done_ = nullptr;
    if (exchange_) exchange_->cancel();
  }

  void terminMinal() override {
    if (stopped_) return;
    stopped_ = true;
    if (exchange_) return exchange_->timeUp();
    // Still waiting for the demo count: nothing was dispatched.
    answerLater<ExchangeResult>(
        io_.ioc, [self = shared_from_this()](ExchangeResult r) { self->answer(std::move(r)); },
        timedOutBeforeStart());
  }

 private:
  // The messages that would send a console request.
  int64_t consoleBound() const {
    int64_t n = 0;
    for (const rpcRequest& r : messages_)
      if (r.Method == "tools/call" && rozpocznij(tools_, demo_, r).plan) ++n;
    return n;
  }

  void counted(bool allowed, int seconds) {
    if (stopped_) return;  // the client left or the time ran out meanwhile
    if (allowed) return startExchange();
    stopped_ = true;
    answerLater<odpowiedzHTTP>(io_.ioc, std::move(done_), odmowaDemo(seconds));
  }

  void startExchange() {
    ExchangeContext c{io_.ioc, io_.konsola, tools_, demo_, mcp_, token_, io_.renderowanie,
                      [this](const MessageOutcome& m) { observe(m); }};
    exchange_ = Exchange::start(std::move(c), std::move(messages_),
                                [self = shared_from_this()](ExchangeResult r) {
                                  self->answer(std::move(r));
                                });
  }

  // The call log has a line for each message answered; the metrics count
  // the time-out answers too.
  void observe(const MessageOutcome& m) {
    const rpcRequest& r = m.request;
    if (!m.timedOut)
      zapiszWywolanie(demo_, address_, userAgent_, m.took,
                      m.answer && m.answer->Error ? &*m.answer->Error : nullptr, r.Method,
                      m.tool ? *m.tool : std::string(), m.clientInfo);
    if (io_.metryki) io_.metryki->policzWiadomosc(r.Method, m.answer, m.tool, m.took);
  }

  // The time ran out while the demo count was awaited: every message with
  // an id gets the time-out error.
  ExchangeResult timedOutBeforeStart() {
    ExchangeResult r;
    r.complete = false;
    for (const rpcRequest& m : messages_) {
      if (m.ID.empty()) continue;
      rpcResponse e;
      e.ID = m.ID;
      e.Error = rpcError{kTimeUpCode, kTimeUpMessage};
      if (io_.metryki)
        io_.metryki->policzWiadomosc(m.Method, &e, nullptr, std::chrono::nanoseconds(0));
      r.answers.push_back(std::move(e));
    }
    return r;
  }

  // The HTTP answer: the answers given; a request cut short with nothing
  // answered is 503, a single message's status is its own.
  void answer(ExchangeResult r) {
    if (!done_) return;
    odpowiedzHTTP o = zCors();
    const int status = !r.complete && r.answered == 0 ? 503
                       : r.complete && !batch_       ? r.status
                                                     : 200;
    if (r.answers.empty()) {
      o.status = 202;
    } else if (batch_) {
      pisz(o, status, r.answers);
    } else {
      pisz(o, status, r.answers.front());
    }
    auto g = std::move(done_);
    g(std::move(o));
  }

  const uslugaHTTP& u_;
  const std::string address_, userAgent_;
  const mcpHeaders mcp_;
  const std::string token_;
  const bool demo_;
  const std::string key_;
  const std::vector<toolSpec>& tools_;
  std::vector<rpcRequest> messages_;  // until the exchange takes them
  const bool batch_;
  watekIO io_;
  std::function<void(odpowiedzHTTP)> done_;

  bool stopped_ = false;  // cancelled, timed out or refused: nothing more starts
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

std::shared_ptr<Obsluga> uslugaHTTP::poTresci(const zadanieHTTP& z, const dostep& d,
                                              StatusOr<std::string> tresc, watekIO io,
                                              std::function<void(odpowiedzHTTP)> gotowe) const {
  const auto refuse = [&](odpowiedzHTTP o) { answerLater(io.ioc, std::move(gotowe), std::move(o)); };
  if (!tresc) {
    // A body that did not arrive within the request's time limit is told
    // apart; any other failed read is refused as too large.
    if (tresc.status().code() == StatusCode::kTimedOut)
      refuse(odmowa(zCors(), 408, -32600, "request body too slow"));
    else
      refuse(odmowa(zCors(), 413, -32600, "request body too large"));
    return nullptr;
  }
  const std::string_view t = trimSpace(*tresc);
  if (t.empty()) {
    refuse(odmowa(zCors(), 400, -32700, "empty body"));
    return nullptr;
  }
  std::vector<rpcRequest> lista;
  const bool wsadowo = t.front() == '[';
  if (wsadowo) {
    auto b = decodeBatch(t);
    if (!b) {
      refuse(odmowa(zCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    lista = std::move(*b);
    // Revision 2026-07-28 has no batches: one POST, one message.
    if (std::any_of(lista.begin(), lista.end(),
                    [&z](const rpcRequest& r) { return modernRequest(r, &z.mcp); }) ||
        isModern(nlohmann::json(), &z.mcp)) {
      refuse(odmowa(zCors(), 400, -32600,
                    "a request of protocol revision 2026-07-28 is one message, not a batch"));
      return nullptr;
    }
  } else {
    auto r = decodeRequest(t);
    if (!r) {
      refuse(odmowa(zCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    lista.push_back(std::move(*r));
  }
  std::string().swap(*tresc);  // the body is not needed past decoding
  if (lista.size() > kMaksWiadomosci) {
    odpowiedzHTTP w = zCors();
    w.odmowa = Odmowa::wsad;
    refuse(odmowa(std::move(w), 400, -32600,
                  "batch too large: at most " + std::to_string(kMaksWiadomosci) +
                      " messages in one request"));
    return nullptr;
  }
  std::string klucz = (d.demo ? "demo " : "token ") + (d.demo ? z.adres : d.token);
  if (auto odmowa = ruch->przyjmij(klucz)) {
    refuse(std::move(*odmowa));
    return nullptr;
  }
  auto o = std::make_shared<PostExchange>(*this, z, d, std::move(klucz), std::move(lista), wsadowo,
                                          io, std::move(gotowe));
  o->start();
  return o;
}

}  // namespace tarvok
