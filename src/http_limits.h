// The demo account's per-minute counter, the client address rule and the
// call log of HTTP mode. Each is usable on its own: the counter locks
// internally, the address rule and the log line are pure functions of their
// inputs, and the log's only effect is one write to standard error.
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

#include "protocol.h"

namespace tarvok {

// Counts demo requests per key within the current wall-clock minute. All of
// wolno() runs under one lock, so concurrent callers see consistent counts.
class licznikMinutowy {
 public:
  using Zegar = std::function<std::chrono::system_clock::time_point()>;

  licznikMinutowy(int64_t naMin, Zegar zegar);

  // Counts one request for klucz (refused ones too) and tells whether it is
  // within the limit of this minute.
  bool wolno(std::string_view klucz);

 private:
  std::mutex mu;
  std::chrono::system_clock::time_point okno;  // first instant of the counted minute
  std::unordered_map<std::string, int64_t> licz;
  int64_t naMin;
  Zegar zegar;
};

// A counter for the current minute; zegar is a seam for tests.
std::shared_ptr<licznikMinutowy> nowyLicznik(
    int64_t naMin, licznikMinutowy::Zegar zegar = [] { return std::chrono::system_clock::now(); });

// The client address of a request: the socket's host, unless the peer is a
// proxy of ours (a loopback or private address), in which case the right-most
// X-Forwarded-For entry that is not itself loopback or private. forwardedFor
// holds every X-Forwarded-For value of the request joined by ", " (empty when
// there is none); zdalny is the peer as host:port, an IPv6 host in brackets.
std::string adresKlienta(std::string_view forwardedFor, std::string_view zdalny);

// True for loopback, private-network and link-local addresses, IPv4-mapped
// IPv6 judged by its IPv4 part; false for anything that is not an address.
bool adresPrywatny(std::string_view host);

// One line of the call log, ending in "\n", and its single write to standard
// error. blad is the error of the dispatcher's answer, or null.
std::string liniaWywolania(bool demo, std::string_view adres, std::string_view userAgent,
                           std::chrono::nanoseconds czas, const rpcError* blad,
                           const rpcRequest& r);
void zapiszWywolanie(bool demo, std::string_view adres, std::string_view userAgent,
                     std::chrono::nanoseconds czas, const rpcError* blad, const rpcRequest& r);

}  // namespace tarvok

#endif  // TARVOK_HTTP_LIMITS_H_
