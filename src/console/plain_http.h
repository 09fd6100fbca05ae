// SPDX-License-Identifier: Apache-2.0
// Console requests to a plain http console at an IP address, over HTTP/1.1
// connections kept open between requests, written and read by Beast: the
// road of the local collector and of a console on the same network, which
// need nothing of what libcurl carries beyond HTTP/1.1 (TLS, HTTP/2, proxies,
// name lookups, redirects). A request costs it a fraction of libcurl's CPU
// time and system calls (docs/performance.md), and under load HTTP mode
// spends much of its time there.
//
// It keeps the rules every exchange keeps (exchange_rules.h) and ends a
// request as the libcurl road would, with the same codes and, where the
// service answered, the same messages. Where the two roads would differ it
// hands the request back for libcurl: a connection that cannot be made
// (libcurl then tries from the start and says why in its own words), and a
// redirect (libcurl goes on from the Location). The asynchronous client
// (client_async.h) chooses the road of each request and is this module's
// only user.
//
// A PlainHttp belongs to one thread, as its client does: done runs later as
// a handler of its io_context, never inside send(), exactly once unless
// cancel() came first. A connection whose reply came whole, and that the
// service keeps open, is kept for a later request, the most recently used
// first, for at most a minute idle; a request that finds its kept connection closed by the service
// before any byte of a reply is sent once more on a new one, as libcurl
// does. One timer watches the time limit of every request: the limit is the
// same for each, so their deadlines come in the order they were sent, and a
// request costs no timer of its own.
#ifndef TARVOK_CONSOLE_PLAIN_HTTP_H_
#define TARVOK_CONSOLE_PLAIN_HTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/status.h"
#include "console/console_outcome.h"
#include "console/console_request.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

class PlainHttp {
 public:
  // A request ended here.
  struct Ended {
    StatusOr<std::string> result;  // as CurlTransfer::result gives it
    ConsoleOutcome outcome;
    std::chrono::microseconds onWire;
  };
  // A request libcurl is to take over: request to url (the whole URL), with
  // token ("" when a redirect leaves the first host, which must not have
  // it), following at most redirects more.
  struct Handoff {
    ConsoleRequest request;
    std::string url;
    std::string token;
    long redirects = 10;
  };
  using Done = std::function<void(std::variant<Ended, Handoff>)>;

  // The road for requests to base (no trailing "/"), each within limit; none
  // when base is not plain http to an IP address, when a proxy could be in
  // the way, or when the console is to be spoken to in HTTP/2.
  static std::unique_ptr<PlainHttp> forBase(boost::asio::io_context& ioc, std::string_view base,
                                            std::chrono::milliseconds limit);
  ~PlainHttp();
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // Whether p, with token, goes this way: a method of the service's and a
  // path and token that can be written as they are. A request libcurl would
  // refuse is left to it, so that the refusal reads the same.
  bool takes(const ConsoleRequest& p, std::string_view token) const;

  // Starts p under the caller's id.
  void send(uint64_t id, const ConsoleRequest& p, const std::string& token, Done done);

  // Ends a request at once, closing its connection so that the console
  // hears of it; its done never runs. An id that has ended is ignored.
  void cancel(uint64_t id);

  struct State;  // public for the handlers in plain_http.cc only

 private:
  explicit PlainHttp(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace tarvok

#endif  // TARVOK_CONSOLE_PLAIN_HTTP_H_
