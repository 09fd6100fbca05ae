// SPDX-License-Identifier: Apache-2.0
// One exchange: the messages of one request (a line of standard input, or
// the message or batch of one HTTP POST) answered one after another. This is
// the one per-message loop of both transports: each message is started by
// the dispatcher (startMessage), a tool call's request goes to the console
// (console.h), its answer is rendered and made into the message's answer
// (finishCall), and the answers are collected in order.
//
// Everything runs on the exchange's io_context thread, except the rendering
// of a large answer, which runs on the render pool when one is given. The
// result comes back on that thread, exactly once unless cancel() came
// first, and never inside start(), cancel() or timeUp(): when the exchange
// ends within one of those, the result is posted; when it ends on a
// console's completion, which is a handler of its own, it is handed over
// there and then.
// The console, the tools and the observer must outlive the exchange.
#ifndef TARVOK_EXCHANGE_H_
#define TARVOK_EXCHANGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "jsonrpc.h"
#include "plan.h"
#include "protocol.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tarvok {

// The message of a message that was not answered in time (its code is
// kTimeUp, methods.h).
inline constexpr const char* kTimeUpMessage =
    "the request ran out of time before this message was answered";

// What became of one message, for the call log and the metrics.
struct MessageOutcome {
  const rpcRequest& request;
  const rpcResponse* answer;     // null: none is due (a notification)
  const std::string* tool;       // the tool name dispatched; null: never dispatched
  std::string_view clientInfo;   // as the dispatcher read it
  std::chrono::steady_clock::duration took;  // from the message's start
  bool timedOut;  // given the time-out answer by timeUp()
};

struct ExchangeResult {
  std::vector<rpcResponse> answers;  // in the order of the messages; none for notifications
  bool complete = true;  // false: timeUp() cut it short
  size_t answered = 0;   // answers given before the time-out ones
  int status = 200;      // the HTTP status the last message started asks for
};

// Where an exchange runs and what it may use.
struct ExchangeContext {
  boost::asio::io_context& ioc;
  Console& console;
  const std::vector<toolSpec>& tools;
  bool demo = false;
  std::optional<McpHeaders> http;  // the request's headers in HTTP mode; none on standard input
  std::string token;               // the caller's, for the console
  boost::asio::thread_pool* renderPool = nullptr;  // large answers render here; null: inline
  std::function<void(const MessageOutcome&)> observe;  // may be empty
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Done = std::function<void(ExchangeResult)>;

  // Starts answering messages; done gets the result.
  static std::shared_ptr<Exchange> start(ExchangeContext c, std::vector<rpcRequest> messages,
                                         Done done);

  // The caller is gone: the console request is cancelled, nothing more is
  // dispatched and done never runs.
  void cancel();
  // The time is up: the console request is cancelled and done gets the
  // answers so far, with the time-out error for every later message that has
  // an id.
  void timeUp();

  Exchange(ExchangeContext c, std::vector<rpcRequest> messages, Done done);

 private:
  // How the result is handed over: posted, when the exchange ends inside a
  // call of its owner's; direct, when it ends in a handler of its own.
  enum class Delivery { posted, direct };

  void next(Delivery d);
  void onConsole(StatusOr<std::string> w);
  void onRendered(StatusOr<std::string> w);
  void record(std::optional<rpcResponse> answer);
  void finish(Delivery d);
  void cancelTransfer();

  ExchangeContext c_;
  std::vector<rpcRequest> messages_;
  Done done_;

  size_t at_ = 0;  // the message being answered
  bool ended_ = false;
  Plan plan_;
  std::string tool_, clientInfo_;  // of the message being answered
  bool modern_ = false;            // it is of revision 2026-07-28
  int status_ = 200;
  uint64_t transfer_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::vector<rpcResponse> answers_;
};

}  // namespace tarvok

#endif  // TARVOK_EXCHANGE_H_
