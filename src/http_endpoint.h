// SPDX-License-Identifier: Apache-2.0
// The JSON-RPC endpoint and the health route of HTTP mode, apart from the
// sockets: the service in http.cc feeds it requests and writes its answers.
//
// A POST is handled in two steps. After its headers, poNaglowkach() answers
// whatever needs no body (OPTIONS, GET, other methods, no token, the demo
// limit) or says who the request is served for; it returns its verdict,
// unless the demo count waits on Redis. After its body, poTresci() decodes
// the messages, checks the bounds below and answers the messages in one
// exchange (exchange.h) on the I/O thread that owns the connection; a tool
// call waits on that thread's console (console.h) without blocking it. Its
// answer comes back on that thread, never inside the call, exactly once,
// unless the connection drops first.
//
// Bounds, so that one caller cannot take the service from the others and
// memory per request stays bounded:
//   - at most kMaksWiadomosci messages in one batch (larger: 400);
//   - at most kMaksNaKlienta requests in flight per caller (one token, or one
//     demo client address; past it: 429 with Retry-After);
//   - at most kMaksWToku requests in flight in the process, fewer when the
//     descriptors cannot carry that many (past it: 503 with Retry-After);
//   - the messages of a request are answered within kTerminDyspozycji of the
//     end of its headers; past it the console requests are cancelled and each
//     message not yet answered gets the error kTimeUpCode (exchange.h).
#ifndef TARVOK_HTTP_ENDPOINT_H_
#define TARVOK_HTTP_ENDPOINT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "call_log.h"
#include "client_address.h"
#include "minute_counter.h"
#include "outcomes.h"
#include "protocol.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tarvok {

class Console;
class metrykiWatku;
class licznikRedis;

inline constexpr size_t kMaksWiadomosci = 100;
inline constexpr int64_t kMaksNaKlienta = 64;
inline constexpr int64_t kMaksWToku = 16384;
inline constexpr auto kTerminDyspozycji = std::chrono::seconds(55);
inline constexpr int64_t kKodRebinding = -32006;

// The body limit of a POST, in bytes.
inline constexpr uint64_t maksTresci = 1048576;

// What the endpoint reads from a request; header values are the first of
// their name, empty when absent.
struct zadanieHTTP {
  std::string metoda;  // as sent: "POST", "GET", ...
  std::string sciezka;  // the path, without query
  std::string authorization;
  std::string accept;
  std::string userAgent;
  std::string host;
  std::optional<std::string> origin;  // nullopt when the request has none
  std::string adres;  // adresKlienta of the request
  mcpHeaders mcp;     // the protocol's own headers and the trace context
};

// The response writer of the endpoint: headers in the order set, one value
// per name.
struct odpowiedzHTTP {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> naglowki;
  std::string tresc;
  Odmowa odmowa = Odmowa::zadna;  // the bound that refused the request, for the metrics

  void ustaw(std::string_view nazwa, std::string wartosc);
  const std::string* naglowek(std::string_view nazwa) const;
};

// Writes v as compact JSON and a newline with status and Content-Type
// application/json; the headers set earlier stay.
void pisz(odpowiedzHTTP& w, int status, const nlohmann::json& v);
void pisz(odpowiedzHTTP& w, int status, const rpcResponse& v);
void pisz(odpowiedzHTTP& w, int status, const std::vector<rpcResponse>& v);

// A refusal: id null and an error with the code and message.
rpcResponse bladRPC(int64_t code, std::string message);

// The 503 of a server that is too busy for the request, with Retry-After.
odpowiedzHTTP busyAnswer();

// The answer of the health route.
odpowiedzHTTP zdrowie();

// What step one of a POST decided.
struct HeaderStep {
  enum class Next { answer, readBody, wait };
  Next next;
  odpowiedzHTTP answer;  // when next is answer
};

// The token a request is served with, and whether it is the demo account's.
struct dostep {
  std::string token;
  bool demo = false;
};

// The tools a caller is served: with a console token of their own, or as the
// demo account.
struct ToolCatalogue {
  std::vector<toolSpec> withToken;
  std::vector<toolSpec> demo;
};

// What the dispatch of a request may use on its I/O thread.
struct watekIO {
  boost::asio::io_context& ioc;
  Console& konsola;  // this thread's
  boost::asio::thread_pool* renderowanie = nullptr;  // large answers render here; null: inline
  metrykiWatku* metryki = nullptr;  // this thread's counts; null: no metrics
};

// A request being answered. Both calls come from the request's I/O thread.
class Obsluga {
 public:
  virtual ~Obsluga() = default;
  // The client is gone: its console request is cancelled at once, nothing
  // more is dispatched and no answer comes.
  virtual void przerwij() = 0;
  // The time is up: the console request is cancelled and the answer comes
  // next, with an error for every message not answered.
  virtual void terminMinal() = 0;
};

// Requests in flight, for the bounds above; shared by every I/O thread.
class ruchHTTP {
 public:
  explicit ruchHTTP(int64_t maksRazem = kMaksWToku, int64_t maksNaKlienta = kMaksNaKlienta)
      : maksRazem_(maksRazem), maksNaKlienta_(maksNaKlienta) {}

  // Admits one request of klucz, or says why not (the refusal to send).
  std::optional<odpowiedzHTTP> przyjmij(const std::string& klucz);
  void zwolnij(const std::string& klucz);

  int64_t inFlight() const { return razem_.load(std::memory_order_relaxed); }
  int64_t maxInFlight() const { return maksRazem_; }

 private:
  const int64_t maksRazem_, maksNaKlienta_;
  std::atomic<int64_t> razem_{0};
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> naKlienta_;
};

// The JSON-RPC endpoint record, built once; only the bounds' counts change.
struct uslugaHTTP {
  ToolCatalogue tools;
  std::string demoToken;
  std::shared_ptr<licznikMinutowy> limit;
  std::shared_ptr<licznikRedis> redis = nullptr;  // when set, the demo count is shared there
  std::shared_ptr<ruchHTTP> ruch = std::make_shared<ruchHTTP>();
  // Listening on loopback only: a request whose Host or Origin is not a
  // loopback one came through DNS rebinding from a web page, and is refused.
  bool tylkoLoopback = false;

  dostep tokenZZadania(std::string_view authorization) const;

  // Step one: the answer when one is due before the body (the rebinding
  // check, the health route, OPTIONS, GET, other methods, no token, the demo
  // limit), or that the body is to be read next; d then holds who the
  // request is served for. When the demo count waits on Redis the step says
  // wait, and later gets the answer or nullopt (read the body) as a handler
  // posted to ioc's thread.
  HeaderStep poNaglowkach(const zadanieHTTP& z, dostep& d, boost::asio::io_context& ioc,
                          std::function<void(std::optional<odpowiedzHTTP>)> later) const;

  // Step two: tresc is the body, or why it could not be read: timed out (the
  // answer is 408) or anything else (too large, a broken framing: 413). A
  // client that reset the connection gets no answer, so the service does
  // not call this for it. gotowe gets the answer on io's thread, after this
  // returns. The result, when not null, must be told when the client leaves
  // or the time is up.
  std::shared_ptr<Obsluga> poTresci(const zadanieHTTP& z, const dostep& d,
                                    StatusOr<std::string> tresc, watekIO io,
                                    std::function<void(odpowiedzHTTP)> gotowe) const;
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_ENDPOINT_H_
