// SPDX-License-Identifier: Apache-2.0
// The tracing service as the dispatcher sees it while a tool call waits: one
// request sent, its outcome delivered later.
//
// Contract of every Console: send() never calls done itself; done runs
// later as a handler of the console's owner (its io_context), exactly once,
// unless cancel() came first, after which it never runs. So a caller may
// send from anywhere in its own code without being re-entered. The HTTP
// mode's console is the asynchronous client (client_async.h); standard input
// and output runs the blocking client behind the same contract
// (BlockingConsole below); tests use an in-memory fake.
#ifndef TARVOK_CONSOLE_H_
#define TARVOK_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "common.h"
#include "plan.h"

namespace boost::asio {
class io_context;
}

namespace tarvok {

class Console {
 public:
  using Done = std::function<void(StatusOr<std::string>)>;

  virtual ~Console() = default;

  // Starts p on behalf of the caller with token ("" for none; a console
  // that carries its own credential, as the blocking one does, keeps it).
  // Returns an id for cancel().
  virtual uint64_t send(const ConsoleRequest& p, const std::string& token, Done done) = 0;

  // Ends a request at once; its done never runs. An id that has finished or
  // never was is ignored.
  virtual void cancel(uint64_t id) = 0;
};

// The blocking client behind the asynchronous contract, for standard input
// and output: send() runs the request to its end (the line waits for it, as
// that transport answers one line at a time) and posts the outcome to ioc.
class BlockingConsole : public Console {
 public:
  // console may be null: every request then fails with an internal error.
  BlockingConsole(boost::asio::io_context& ioc, std::shared_ptr<const SyncConsole> console)
      : ioc_(ioc), console_(std::move(console)) {}

  uint64_t send(const ConsoleRequest& p, const std::string& token, Done done) override;
  void cancel(uint64_t id) override;

 private:
  boost::asio::io_context& ioc_;
  std::shared_ptr<const SyncConsole> console_;
  uint64_t last_ = 0;
  // Requests whose outcome is posted and not yet delivered; cancel() takes
  // an id out, and its outcome is then dropped.
  std::unordered_set<uint64_t> pending_;
};

}  // namespace tarvok

#endif  // TARVOK_CONSOLE_H_
