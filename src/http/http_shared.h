// SPDX-License-Identifier: Apache-2.0
// What every connection of one HTTP service shares: the endpoint, the
// settings that bound a connection, the pool where large answers render,
// the count of open connections, the idle list and the service's life.
//
// The settings and the endpoint are constant once serving starts; the count,
// the idle list and the life are each safe on any thread.
#ifndef TARVOK_HTTP_SHARED_H_
#define TARVOK_HTTP_SHARED_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/thread_pool.hpp>

#include "http/http_endpoint.h"
#include "http/idle_connections.h"
#include "http/service_life.h"
#include "net/net_address.h"

namespace tarvok {

// What every connection of a service shares; once serving starts only the
// counts, the idle list and the life change, each safe on any thread.
struct HttpShared {
  uslugaHTTP endpoint;
  TrustedNetworks trusted;
  std::chrono::seconds idleTimeout;
  int64_t maxConnections;  // connections beyond which idle ones are closed
  std::chrono::steady_clock::duration requestTime;  // from a request's first byte to its body's end
  // Large answers render here, off the I/O threads.
  boost::asio::thread_pool rendering{renderingThreads()};

  std::atomic<int64_t> connections{0};
  IdleConnections idle{};
  // Whether the service serves, stops or ends. Once it does not serve, no
  // connection is kept alive after its answer, and one waiting for a
  // request closes.
  ServiceLife life{connections};

  // A connection has ended.
  void connectionGone();

  static unsigned renderingThreads();
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_SHARED_H_
