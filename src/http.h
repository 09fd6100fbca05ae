// SPDX-License-Identifier: Apache-2.0
// HTTP mode: MCP for many agents at once over streamable HTTP (POST only).
//
// The service (http.cc) runs every connection asynchronously on a few I/O
// threads, one io_context each; a connection stays on its thread for life.
// Nothing waits on a thread: a tool call's console request runs on the
// thread's asynchronous client (client_async.h) and large answers render on
// a small pool. The endpoint (http_endpoint.h) knows nothing of sockets; the
// demo counter, the client address rule and the call log are in
// http_limits.h. Nothing here throws.
#ifndef TARVOK_HTTP_H_
#define TARVOK_HTTP_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "demo_redis.h"
#include "net_address.h"

namespace tarvok {

// The start of HTTP mode: reads TARVOK_DEMO_TOKEN, announces the service on
// standard error and serves until listening fails. Returns the process exit
// status: 1 after a failure (reported on standard error), 0 otherwise.
int startHTTP(std::string_view adres, std::string_view konsola);

// What HTTP mode is started with, read once from the environment.
struct ustawieniaHTTP {
  std::string adres;      // host:port to listen on; ":8080" means every interface
  std::string baza;       // the console's base URL
  std::string demoToken;  // empty: no demo account
  sieciZaufane zaufane = sieciZaufane::domyslne();  // proxies whose X-Forwarded-For is believed
  std::optional<adresRedis> redis;  // where the demo counter is shared; none: in this process
  std::string metryki;  // host:port of the metrics listener; empty: no metrics
  std::chrono::seconds idleTimeout{120};  // how long an idle keep-alive connection stays
  int64_t maxUnwritten = int64_t{64} << 20;  // bytes of answers waiting to be written, in the process
  int64_t maxInFlight = 16384;  // requests in flight, as the descriptors allow
  int64_t maxConnections = int64_t{1} << 30;  // connections past which idle ones are closed
  int64_t descriptorLimit = 0;  // announced once listening; 0: not announced
};

// Listens and serves until listening or accepting fails. Returns that
// failure's message (empty when serving ended without one); it does not
// return while the service runs.
std::string serwujHTTP(const ustawieniaHTTP& u);

}  // namespace tarvok

#endif  // TARVOK_HTTP_H_
