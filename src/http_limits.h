// SPDX-License-Identifier: Apache-2.0
// The demo account's per-minute counter, the client address rule and the
// call log of HTTP mode. Each is usable on its own: the counter locks
// internally, the address rule and the log line are pure functions of their
// inputs, and the log's only effect is one write to standard error. What a
// caller sends (X-Forwarded-For, names, methods) reaches the counter and the
// log only as a canonical address or escaped text.
#ifndef TARVOK_HTTP_LIMITS_H_
#define TARVOK_HTTP_LIMITS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net_address.h"
#include "protocol.h"

namespace tarvok {

// Counts demo requests per key within the current wall-clock minute. All of
// sprawdz() runs under one lock, so concurrent callers see consistent counts.
// When the minute changes the whole map is dropped, so memory follows the
// keys of one minute; callers pass canonical keys (adresKlienta) so that one
// client is one key.
class licznikMinutowy {
 public:
  using Zegar = std::function<std::chrono::system_clock::time_point()>;

  licznikMinutowy(int64_t naMin, Zegar zegar);

  struct decyzja {
    bool wolno;          // within the limit of this minute
    int sekundyDoKonca;  // whole seconds until the counted minute ends, at least 1: for Retry-After
  };

  // Counts one request for klucz (refused ones too) and tells whether it is
  // within the limit of this minute. After the clock was set back the counted
  // minute is still the later one, and sekundyDoKonca says how long it
  // really lasts.
  // count counts that many requests at once (a batch's console-bound messages).
  decyzja sprawdz(std::string_view klucz, int64_t count = 1);

  // sprawdz() without the seconds.
  bool wolno(std::string_view klucz) { return sprawdz(klucz).wolno; }

  // Keys held and the buckets of the map: what the counter costs now.
  struct zajetosc {
    size_t klucze;
    size_t kubelki;
  };
  zajetosc stan() const;

 private:
  mutable std::mutex mu;
  std::chrono::system_clock::time_point okno;  // first instant of the counted minute
  std::unordered_map<std::string, int64_t> licz;
  int64_t naMin;
  Zegar zegar;
};

// A counter for the current minute; zegar is a seam for tests.
std::shared_ptr<licznikMinutowy> nowyLicznik(
    int64_t naMin, licznikMinutowy::Zegar zegar = [] { return std::chrono::system_clock::now(); });

// The key of a request whose socket peer is no IP address at all (a Unix
// socket, say): all such requests are one client.
inline constexpr std::string_view kNieznanyKlient = "nieznany";

// The client key of a request (kluczAdresu of net_address.h), for the demo
// limit and the call log. zdalny is the socket peer as host:port, an IPv6
// host in brackets, a zone allowed; forwardedFor holds every X-Forwarded-For
// value of the request joined by ", " (empty when there is none).
//
// X-Forwarded-For is read only when the peer is one of the zaufane proxies.
// Its entries are walked right to left, each an address with an optional
// port and brackets; entries of zaufane are skipped and empty ones ignored.
// The key is that of the first entry outside zaufane; when an entry is not
// an address the walk ends there and the key is the last address walked (or
// the peer's); when every entry is in zaufane, the left-most one's. Header
// text never reaches the key except as a canonical address, and a peer that
// is no IP address gives kNieznanyKlient.
std::string adresKlienta(const sieciZaufane& zaufane, std::string_view forwardedFor,
                         std::string_view zdalny);

// One line of the call log, ending in "\n", and its single write to standard
// error. blad is the error of the dispatcher's answer, or null. metoda is the
// message's method; narzedzie the tool the dispatcher dispatched for a
// tools/call, empty otherwise; klientInfo the clientInfo of an initialize as
// the dispatcher read it, "name/version" or "name" (empty when there is no
// non-empty name), which wins over userAgent as the client's name. Every
// field is escaped so that a line is one line of valid UTF-8: C0 controls and
// DEL as \n, \r, \t or \xHH, invalid UTF-8 as \xHH per byte, and the other
// code points that break lines (C1 controls, U+2028, U+2029) as \uHHHH.
std::string liniaWywolania(bool demo, std::string_view adres, std::string_view userAgent,
                           std::chrono::nanoseconds czas, const rpcError* blad,
                           std::string_view metoda, std::string_view narzedzie,
                           std::string_view klientInfo);
void zapiszWywolanie(bool demo, std::string_view adres, std::string_view userAgent,
                     std::chrono::nanoseconds czas, const rpcError* blad, std::string_view metoda,
                     std::string_view narzedzie, std::string_view klientInfo);

}  // namespace tarvok

#endif  // TARVOK_HTTP_LIMITS_H_
