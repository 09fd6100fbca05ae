// SPDX-License-Identifier: Apache-2.0
// The demo account's per-minute counter kept in Redis, so that every instance
// of HTTP mode behind one load balancer counts against one limit.
//
// licznikRedis keeps one hiredis connection per I/O thread, driven by that
// thread's io_context, so counting never blocks an I/O thread. One count is
// one round trip: a script that adds to the key of the client address and
// the current minute and sets its expiry when it is new. Whenever Redis cannot
// answer in time (unreachable at start, lost later, slower than the round-trip
// limit, or answering something the script does not return), the count is
// taken by the in-process licznikMinutowy instead, so no demo request ever
// fails because Redis did; the connection is then rebuilt with backoff and
// counting returns to Redis by itself. Each change between shared and
// in-process counting is written once to standard error.
//
// czytajAdresRedis reads TARVOK_REDIS_URL. The password never appears in a
// message, a log line or opis().
#ifndef TARVOK_DEMO_REDIS_H_
#define TARVOK_DEMO_REDIS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "minute_counter.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

// Where the shared counter lives.
struct adresRedis {
  std::string host;        // a name or an address; an IPv6 address without brackets
  int port = 6379;
  std::string uzytkownik;  // empty: AUTH with the password alone
  std::string haslo;       // empty: no AUTH
  int baza = 0;            // the database number, chosen with SELECT

  // host:port/db, for diagnostics; never the user or the password.
  std::string opis() const;
};

// Reads redis://[[user]:password@]host[:port][/db]; user and password may be
// percent-encoded. When url is not such a URL the failure's message is one
// line fit for a start-up diagnostic; it never quotes the URL, which may hold
// the password.
StatusOr<adresRedis> czytajAdresRedis(std::string_view url);

class licznikRedis {
 public:
  using Gotowe = std::function<void(bool wolno)>;

  struct Opcje {
    std::string prefiks = "tarvok:demo:";  // keys are prefiks + minute + ":" + key
    std::chrono::milliseconds limitCzasu{50};  // one count's round trip; also the handshake's
    std::chrono::milliseconds limitPolaczenia{1000};  // name lookup and TCP connect
    std::chrono::milliseconds przerwaMin{100};  // reconnect backoff, doubling up to przerwaMaks
    std::chrono::milliseconds przerwaMaks{5000};
    std::chrono::seconds zycieKlucza{120};  // a key outlives its minute by this much
    licznikMinutowy::Zegar zegar = [] { return std::chrono::system_clock::now(); };
    // Receives each diagnostic line, "\n" included; default: one write to standard error.
    std::function<void(const std::string&)> dziennik;
  };

  // watki holds the service's io_contexts, one per I/O thread, each run by
  // exactly one thread; the counter connects on each of them as soon as it
  // runs. zapas counts when Redis cannot; give it the same limit as naMin.
  // Connections start here, so the first counts of a new instance may come
  // from zapas while they are being made.
  licznikRedis(adresRedis adres, int64_t naMin, std::vector<boost::asio::io_context*> watki,
               std::shared_ptr<licznikMinutowy> zapas, Opcje opcje);

  // Call only while none of the io_contexts runs (before run() or after it
  // returned) and before any of them is destroyed. Counts still waiting on
  // Redis are dropped without their gotowe being called.
  ~licznikRedis();

  licznikRedis(const licznikRedis&) = delete;
  licznikRedis& operator=(const licznikRedis&) = delete;

  // Counts one request for klucz (refused ones too) and tells gotowe whether
  // it is within this minute's limit. Call it on the thread that runs ioc,
  // which must be one of watki. gotowe runs on that same thread exactly once:
  // later, when Redis answers or its time is up, or before policz returns
  // when the count is taken in-process.
  // count counts that many requests at once (the console-bound messages of a
  // batch beyond the first); the answer is whether the total stays within.
  void policz(boost::asio::io_context& ioc, std::string klucz, Gotowe gotowe, int64_t count = 1);

  // Whether every I/O thread has a connection ready for counting. Any thread.
  bool polaczony() const;

 private:
  struct Connection;
  struct Wspolne;

  std::shared_ptr<Wspolne> wspolne_;
  std::vector<std::pair<boost::asio::io_context*, std::shared_ptr<Connection>>> polaczenia_;
};

}  // namespace tarvok

#endif  // TARVOK_DEMO_REDIS_H_
