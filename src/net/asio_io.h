// SPDX-License-Identifier: Apache-2.0
// Asio as this program uses it. Every file that runs anything on an
// io_context (timers, sockets, posts) includes it before any other Asio
// header, for one reason: Asio orders handler hand-offs with thread fences,
// which ThreadSanitizer does not model; the hand-offs also pass through the
// scheduler's mutex, which it does, so the fences can be left unchecked (g++
// would otherwise stop a ThreadSanitizer build at them). Asio's address and
// network types alone (net_address.h) hand nothing off and need no care.
//
// Also here, the rule both listeners (the MCP one and the metrics one) keep
// when accepting fails.
#ifndef TARVOK_ASIO_IO_H_
#define TARVOK_ASIO_IO_H_

#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>

#include "base/backoff.h"

namespace tarvok {

// A listener's answer to a failed accept. Errors that usually pass
// (descriptors or memory run out for a while, a connection aborted before
// it was taken, an interrupted call) are waited out, 5 ms doubling up to a
// second, and accepting goes on; any other error is the caller's to report.
class ListenPause {
 public:
  explicit ListenPause(boost::asio::io_context& ioc)
      : clock_(ioc), backoff_(std::chrono::milliseconds(5), std::chrono::milliseconds(1000)) {}

  // True when ec passes: next (accepting again) runs after the wait.
  template <class F>
  bool waitOut(const boost::system::error_code& ec, F next) {
    namespace e = boost::asio::error;
    if (ec != e::no_descriptors && ec != e::no_buffer_space && ec != e::no_memory &&
        ec != e::connection_aborted && ec.value() != ENFILE && ec != e::interrupted &&
        ec != e::try_again)
      return false;
    clock_.expires_after(backoff_.next());
    clock_.async_wait([next = std::move(next)](const boost::system::error_code&) { next(); });
    return true;
  }

  // An accept succeeded: the next error starts from the shortest wait.
  void succeeded() { backoff_.reset(); }

 private:
  boost::asio::steady_timer clock_;
  Backoff backoff_;
};

}  // namespace tarvok

#endif  // TARVOK_ASIO_IO_H_
