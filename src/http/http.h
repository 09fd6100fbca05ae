// SPDX-License-Identifier: Apache-2.0
// HTTP mode: MCP for many agents at once over streamable HTTP (POST only).
//
// The service (http.cc) runs every connection (http_connection.h)
// asynchronously on a few I/O threads, one io_context each; a connection
// stays on its thread for life.
// Nothing waits on a thread: a tool call's console request runs on the
// thread's asynchronous client (client_async.h) and large answers render on
// a small pool. The endpoint (http_endpoint.h) knows nothing of sockets; the
// demo counter is demo_redis.h (shared on Redis, or in the process with
// minute_counter.h), the client address rule client_address.h and the call
// log call_log.h. Nothing here throws.
#ifndef TARVOK_HTTP_H_
#define TARVOK_HTTP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/demo_redis.h"
#include "http/http_endpoint.h"
#include "http/service_life.h"
#include "net/net_address.h"

namespace tarvok {

// The start of HTTP mode, serving tools: reads TARVOK_DEMO_TOKEN and the
// other settings,
// announces the service on standard error and serves until listening fails
// or SIGTERM or SIGINT asks it to stop (HttpService::shutdown); a second
// signal ends the process at once. Returns the process exit status: 1 after
// a failure (reported on standard error), 0 after a stop, 2 for a setting
// that cannot be read.
int startHTTP(std::string_view address, std::string_view console, ToolCatalogue tools);

// What HTTP mode is started with: startHTTP reads it from the environment;
// tests fill it in themselves.
struct HttpSettings {
  ToolCatalogue tools;    // what callers are served
  std::string address;    // host:port to listen on; ":8080" means every interface
  std::string baza;       // the console's base URL
  std::string demoToken;  // empty: no demo account
  // The proxies whose X-Forwarded-For is believed.
  TrustedNetworks trusted = TrustedNetworks::defaults();
  std::optional<RedisAddress> redis;  // where the demo counter is shared; none: in this process
  std::string metrics;  // host:port of the metrics listener; empty: no metrics
  std::chrono::seconds idleTimeout{120};  // how long an idle keep-alive connection stays
  // Bytes of answers waiting to be written, in the whole process.
  int64_t maxUnwritten = int64_t{64} << 20;
  int64_t maxInFlight = 16384;  // requests in flight, as the descriptors allow
  int64_t maxConnections = int64_t{1} << 30;  // connections past which idle ones are closed
  int64_t descriptorLimit = 0;  // announced once listening; 0: not announced
  std::chrono::seconds drainTime{25};  // how long a stop waits for requests in flight
  // From a request's first byte to the end of its body; a body not complete
  // by then is answered 408. Not read from the environment: tests shorten it.
  std::chrono::milliseconds requestTime{30000};
};

// The HTTP service as an object that is started, stopped and waited for, so
// that nothing of it outlives a run and it can run again in one process.
//
// A stop works like this: the listener closes at once (a new connection is
// refused), connections without a complete request (idle ones, and those
// still sending a request's header or body) close, every request in flight
// is answered and its connection then closed. When drainTime has
// passed, what is still dispatched gets the time-out answer and connections
// still reading a request close; a few seconds later whatever is left (an
// answer its client does not read) is cut. Then the I/O threads end and the
// metrics listener, the console connections and the Redis connections close.
class HttpService {
 public:
  using StopReport = tarvok::StopReport;  // service_life.h

  // Listens on settings.address (and settings.metrics when set) and serves on
  // I/O threads of its own. On failure (the listener's message) nothing is
  // left running.
  static StatusOr<std::unique_ptr<HttpService>> start(const HttpSettings& settings);

  // Stops at once if still serving, and waits for the end.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The port listened on (the one chosen when u.address asked for port 0).
  int port() const;

  // Begins a stop and returns at once. Any thread, never a signal handler;
  // a second call changes nothing.
  void shutdown();
  // Ends serving now, with or without a stop begun: connections close without
  // their answers.
  void stopNow();
  // Requests being answered now.
  int64_t inFlight() const;

  // Waits until serving has ended (a stop has drained, stopNow(), or
  // accepting failed for good) and releases everything. It keeps the stop's
  // drain time, so a stop does not end while nobody waits. Returns ok after
  // a stop, else the failure (accepting failed for good). Call it once,
  // from one thread.
  Status wait();
  // What the stop did; complete once wait() has returned.
  StopReport report() const;

 private:
  struct Running;
  explicit HttpService(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_H_
