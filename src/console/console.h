// SPDX-License-Identifier: Apache-2.0
// The tracing service as the dispatcher sees it while a tool call waits: one
// request sent, its outcome delivered later.
//
// Contract of every Console: send() never calls done itself; done runs
// later as a handler of the console's owner (its io_context), exactly once,
// unless cancel() came first, after which it never runs. So a caller may
// send from anywhere in its own code without being re-entered. The
// asynchronous client (client_async.h) is the one real console; tests use an
// in-memory fake.
#ifndef TARVOK_CONSOLE_H_
#define TARVOK_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "console/console_request.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

class Console {
 public:
  using Done = std::function<void(StatusOr<std::string>)>;

  virtual ~Console() = default;

  // Starts p on behalf of the caller with token ("" for none). Returns an
  // id for cancel().
  virtual uint64_t send(const ConsoleRequest& p, const std::string& token, Done done) = 0;

  // Ends a request at once; its done never runs. An id that has finished or
  // never was is ignored.
  virtual void cancel(uint64_t id) = 0;
};

}  // namespace tarvok

#endif  // TARVOK_CONSOLE_H_
