// SPDX-License-Identifier: Apache-2.0
// The demo account's per-minute counter kept in Redis, so that every instance
// of HTTP mode behind one load balancer counts against one limit.
//
// RedisCounter keeps one hiredis connection per I/O thread, driven by that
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
// readRedisAddress reads TARVOK_REDIS_URL. The password never appears in a
// message, a log line or description().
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

#include "base/status.h"
#include "base/minute_counter.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

// Where the shared counter lives.
struct RedisAddress {
  std::string host;        // a name or an address; an IPv6 address without brackets
  int port = 6379;
  std::string user;        // empty: AUTH with the password alone
  std::string password;    // empty: no AUTH
  int database = 0;        // the database number, chosen with SELECT

  // host:port/db, for diagnostics; never the user or the password.
  std::string description() const;
};

// Reads redis://[[user]:password@]host[:port][/db]; user and password may be
// percent-encoded. When url is not such a URL the failure's message is one
// line fit for a start-up diagnostic; it never quotes the URL, which may hold
// the password.
StatusOr<RedisAddress> readRedisAddress(std::string_view url);

class RedisCounter {
 public:
  using CountDone = std::function<void(bool wolno)>;

  struct Options {
    std::string prefix = "tarvok:demo:";  // keys are prefix + minute + ":" + key
    std::chrono::milliseconds timeLimit{50};  // one count's round trip; also the handshake's
    std::chrono::milliseconds connectionLimit{1000};  // name lookup and TCP connect
    std::chrono::milliseconds pauseMin{100};  // reconnect backoff, doubling up to pauseMax
    std::chrono::milliseconds pauseMax{5000};
    std::chrono::seconds keyLifetime{120};  // a key outlives its minute by this much
    licznikMinutowy::Clock clock = [] { return std::chrono::system_clock::now(); };
    // Receives each diagnostic line, "\n" included; default: one write to standard error.
    std::function<void(const std::string&)> diagnostics;
  };

  // threads holds the service's io_contexts, one per I/O thread, each run by
  // exactly one thread; the counter connects on each of them as soon as it
  // runs. headroom counts when Redis cannot; give it the same limit as naMin.
  // Connections start here, so the first counts of a new instance may come
  // from headroom while they are being made.
  RedisCounter(RedisAddress address, int64_t naMin, std::vector<boost::asio::io_context*> threads,
               std::shared_ptr<licznikMinutowy> headroom, Options options);

  // Call only while none of the io_contexts runs (before run() or after it
  // returned) and before any of them is destroyed. Counts still waiting on
  // Redis are dropped without their done being called.
  ~RedisCounter();

  RedisCounter(const RedisCounter&) = delete;
  RedisCounter& operator=(const RedisCounter&) = delete;

  // Counts one request for key (refused ones too) and tells done whether
  // it is within this minute's limit. Call it on the thread that runs ioc,
  // which must be one of threads. done runs on that same thread exactly once:
  // later, when Redis answers or its time is up, or before tally returns
  // when the count is taken in-process.
  // count counts that many requests at once (the console-bound messages of a
  // batch beyond the first); the answer is whether the total stays within.
  void tally(boost::asio::io_context& ioc, std::string key, CountDone done, int64_t count = 1);

  // Whether every I/O thread has a connection ready for counting. Any thread.
  bool connected() const;

 private:
  struct Connection;
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::vector<std::pair<boost::asio::io_context*, std::shared_ptr<Connection>>> connections_;
};

}  // namespace tarvok

#endif  // TARVOK_DEMO_REDIS_H_
