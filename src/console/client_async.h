// SPDX-License-Identifier: Apache-2.0
// The console client of every mode: libcurl's multi interface driven by one
// Asio io_context, so that many console requests can wait at once without a
// thread each (thousands in HTTP mode, a peer's parallel calls over standard
// input and output).
//
// An AsyncClient belongs to one thread: it is built for that thread's
// io_context and every call to it, and every callback it makes, happens on
// that thread; it takes no locks. Its transfers share the connection caches
// of its few multi handles, so connections to the service are reused across
// requests and callers. The sockets of all its multi handles are watched in
// one epoll set (net/poll_set.h), so that one wake-up of the loop serves
// every console answer that came in meanwhile. Each transfer is set up and
// read back by transfer.h, where the exchange's limits and messages are. It
// is the Console (console.h) of both transports: in HTTP mode one per I/O
// thread, shared by every caller there, each request carrying its caller's
// token.
#ifndef TARVOK_CLIENT_ASYNC_H_
#define TARVOK_CLIENT_ASYNC_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "console/console.h"
#include "console/console_outcome.h"
#include "console/console_request.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

class AsyncClient : public Console {
 public:
  using SendDone = Console::Done;

  // Requests go to base (no trailing "/"), each within limit.
  AsyncClient(boost::asio::io_context& ioc, std::string base,
              std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~AsyncClient() override;
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts p with token. done runs later on this client's thread, exactly
  // once, unless the transfer is cancelled first. Returns the transfer's id.
  uint64_t send(const ConsoleRequest& p, const std::string& token, Done done) override;

  // Ends a transfer at once: its done never runs, and the console hears of
  // it (an HTTP/1.1 connection is closed, an HTTP/2 stream reset). An id
  // that has finished or never was is ignored.
  void cancel(uint64_t id) override;

  // From now on, every transfer is reported to o (its thread's counts).
  void measure(ConsoleObserver* o);

 private:
  struct MultiState;
  std::unique_ptr<MultiState> s_;
};

}  // namespace tarvok

#endif  // TARVOK_CLIENT_ASYNC_H_
