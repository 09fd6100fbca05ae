// HTTP mode: MCP for many agents at once over streamable HTTP (POST only),
// with a health route, a rate-limited read-only demo account and a call log.
//
// The service (http.cc) runs every connection asynchronously on a few I/O
// threads and hands requests that call tools to a worker pool, since a tool
// call may wait on the console for up to 30 s. The endpoint (http_endpoint.cc)
// knows nothing of sockets: it sees a request as a zadanieHTTP and fills an
// odpowiedzHTTP, in two steps, because the token and the demo limit are
// checked before the body is read. The demo counter, the client address rule
// and the call log live in http_limits.cc. Nothing here throws.
#ifndef TARVOK_HTTP_H_
#define TARVOK_HTTP_H_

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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_limits.h"
#include "protocol.h"

namespace tarvok {

// The start of HTTP mode: reads TARVOK_DEMO_TOKEN, announces the service on
// standard error and serves until listening fails. Returns the process exit
// status: 1 after a failure (reported on standard error), 0 otherwise.
int startHTTP(std::string_view adres, std::string_view konsola);

// Listens on adres (host:port; ":8080" means every interface) and serves
// until listening or accepting fails. Returns that failure's message (empty
// when serving ended without one); it does not return while the service runs.
std::string serwujHTTP(std::string_view adres, std::string_view baza, std::string_view demoToken);

// What the endpoint reads from a request; header values are the first of
// their name, empty when absent.
struct zadanieHTTP {
  std::string metoda;  // as sent: "POST", "GET", ...
  std::string sciezka;  // the path, without query
  std::string authorization;
  std::string accept;
  std::string userAgent;
  std::string adres;  // adresKlienta of the request
};

// The response writer of the endpoint: headers in the order set, one value
// per name.
struct odpowiedzHTTP {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> naglowki;
  std::string tresc;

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

// The body limit of a POST, in bytes.
inline constexpr uint64_t maksTresci = 1048576;

// The answer of the health route.
odpowiedzHTTP zdrowie();

// The token a request is served with, and whether it is the demo account's.
struct dostep {
  std::string token;
  bool demo = false;
};

// The messages of one POST body, decoded.
struct wiadomosci {
  std::vector<rpcRequest> lista;
  bool wsadowo = false;  // the body was a JSON array
};

// The JSON-RPC endpoint record, built once and only read afterwards.
struct uslugaHTTP {
  std::string baza;
  std::string demoToken;
  std::shared_ptr<licznikMinutowy> limit;

  dostep tokenZZadania(std::string_view authorization) const;

  // Everything up to the body: the answer when one is due before it (OPTIONS,
  // GET, other methods, no token, demo limit), or nullopt when the body is to
  // be read next; d then holds the token to serve the request with.
  std::optional<odpowiedzHTTP> ServeHTTP(const zadanieHTTP& z, dostep& d) const;

  // The answer when the body could not be read or was too large.
  odpowiedzHTTP zaDuzo() const;

  // Decodes a body that was read whole: the refusal, or the messages.
  std::variant<odpowiedzHTTP, wiadomosci> odczytaj(std::string_view tresc) const;

  // Dispatches the messages with a fresh client and tool list for the token,
  // writing one call-log line per message. Blocks while tools run.
  odpowiedzHTTP obsluz(const zadanieHTTP& z, const dostep& d, const wiadomosci& w) const;
};

// Whether answering w may wait on the console, so it belongs on a worker
// thread rather than an I/O thread.
bool wymagaPuli(const wiadomosci& w);

}  // namespace tarvok

#endif  // TARVOK_HTTP_H_
