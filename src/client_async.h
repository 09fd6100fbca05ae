// SPDX-License-Identifier: Apache-2.0
// The asynchronous console client of HTTP mode: libcurl's multi interface
// driven by one Asio io_context, so that thousands of console requests can
// wait at once without a thread each.
//
// A klientAsync belongs to one I/O thread: it is built for that thread's
// io_context and every call to it, and every callback it makes, happens on
// that thread; it takes no locks. Its transfers share the multi handle's
// connection cache, so connections to the service are reused across requests
// and callers. Each transfer is set up by the same code as the blocking
// client's (transfer.h), so its limits and messages are the same.
#ifndef TARVOK_CLIENT_ASYNC_H_
#define TARVOK_CLIENT_ASYNC_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client.h"
#include "common.h"
#include "plan.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

class metrykiWatku;

class klientAsync {
 public:
  using Gotowe = std::function<void(StatusOr<std::string>)>;

  explicit klientAsync(boost::asio::io_context& ioc);
  ~klientAsync();
  klientAsync(const klientAsync&) = delete;
  klientAsync& operator=(const klientAsync&) = delete;

  // Starts p against k's base URL with a token taken from k now. gotowe runs
  // later on this client's thread, exactly once, unless the transfer is
  // cancelled first. Returns the transfer's id for anuluj().
  uint64_t wyslij(const klient& k, const Prosba& p, Gotowe gotowe);

  // Ends a transfer at once: its connection is dropped and its gotowe never
  // runs. An id that has finished or never was is ignored.
  void anuluj(uint64_t id);

  // Transfers started and not yet finished or cancelled.
  size_t wToku() const;

  // From now on, every transfer is counted into m (its thread's counts).
  void mierz(metrykiWatku* m);

 private:
  struct Stan;
  std::unique_ptr<Stan> s_;
};

}  // namespace tarvok

#endif  // TARVOK_CLIENT_ASYNC_H_
