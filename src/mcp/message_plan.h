// SPDX-License-Identifier: Apache-2.0
// The plan of the messages of one peer: what each message needs next, with
// no I/O of its own. Both transports drive it: standard input and output
// adds each line as it is read, HTTP adds the messages of one POST at once.
//
// A message goes through these states:
//
//   queued ──start──> answered                      (answered at once)
//     │       └─────> console ──ended──> rendering ──rendered──> answered
//     │                  │ └──failed──────────────────────────────^
//     └─cancelled/timeUp─┴─> answered (the time-out error) or dropped
//
// Messages start in the order they were added. A tools/call waits in queued
// until fewer than the bound of console requests are in flight; the ones
// behind it wait with it, so that they start in order. Responses and
// outcomes leave in the order the messages were added (nextFinished), a
// message answered early waiting for the ones before it.
//
// The driver does the I/O the plan asks for: it sends what next() hands out
// to the console, tells the plan how each request ended (consoleEnded),
// renders a body with toolPlan() where it likes and hands the text back
// (rendered), cancels the console requests the plan names (on a
// notifications/cancelled and at the time-up), and writes what
// nextFinished() gives. Time is passed in, so the plan is tested without a
// clock. Nothing here throws; nothing is thread-safe.
#ifndef TARVOK_MESSAGE_PLAN_H_
#define TARVOK_MESSAGE_PLAN_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/plan.h"
#include "mcp/protocol.h"

namespace tarvok {

// The message of a message that was not answered in time (its code is
// kTimeUp, methods.h).
inline constexpr const char* kTimeUpMessage =
    "the request ran out of time before this message was answered";

// What a plan may do.
struct PlanSettings {
  const std::vector<toolSpec>& tools;
  bool demo = false;
  std::optional<McpHeaders> http;  // the request's headers in HTTP mode; none on standard input
  size_t consoleBound = 1;         // console requests in flight at most
};

// A console request to send for message `index`.
struct ConsoleWork {
  size_t index;
  const ConsoleRequest& request;  // valid until the message's request ends
};

// What became of one message, in the order of the messages.
struct MessageOutcome {
  rpcRequest request;
  std::optional<rpcResponse> response;  // none: none is due (a notification)
  bool dispatched = false;  // the dispatcher started it (tool and clientInfo are known)
  std::string tool;         // tools/call: the tool name dispatched
  std::string clientInfo;   // as the dispatcher read it
  int status = 200;         // the HTTP status the dispatcher asks for
  bool timedOut = false;    // given the time-out response by timeUp()
  std::chrono::steady_clock::duration took{};  // from its start (or from being added)
};

class MessagePlan {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  explicit MessagePlan(PlanSettings settings);

  // Adds a message after the others; returns its number (0 for the first).
  size_t add(rpcRequest r, Clock::time_point now);

  // The params of a notifications/cancelled: the message they name by its
  // requestId is stopped when it is still being worked on, and nothing is
  // answered for it; an unknown id, or a message answered already, is
  // ignored. Returns the stopped message's number when its console request
  // is in flight, for the driver to cancel that request.
  std::optional<size_t> cancel(const std::string& params);

  // Starts queued messages in order: those that need no console are
  // answered on the way; returns the next console request to send, or
  // nullopt when none may start now. At most min(bound, limit) requests are
  // in flight: a driver lowers limit when it cannot take more.
  std::optional<ConsoleWork> next(Clock::time_point now, size_t limit = kNoLimit);

  // Message i's console request ended with w. A failure answers the message
  // at once (nullopt). A body is handed back: the driver renders it with
  // toolPlan(i) and gives the text to rendered(). A message stopped or timed
  // out meanwhile is left as it is (nullopt).
  std::optional<std::string> consoleEnded(size_t i, StatusOr<std::string> w,
                                          Clock::time_point now);
  const Plan& toolPlan(size_t i) const;
  void rendered(size_t i, StatusOr<std::string> text, Clock::time_point now);

  // The time is up: every message not answered yet gets the time-out error
  // (a notification nothing) and nothing more starts. Returns the messages
  // whose console requests are in flight, to cancel.
  std::vector<size_t> timeUp(Clock::time_point now);

  // The first message's outcome when it is answered (or dropped), taken out
  // of the plan; nullopt while it is still being worked on. Stopped messages
  // are skipped.
  std::optional<MessageOutcome> nextFinished();

  // Messages added and not yet taken by nextFinished().
  size_t unfinished() const { return messages_.size(); }
  // Of those, the ones not stopped: the messages a peer has in flight.
  size_t live() const { return messages_.size() - stopped_; }
  size_t consoleInFlight() const { return consoleInFlight_; }
  bool timedOut() const { return timedOut_; }

 private:
  enum class State { queued, console, rendering, answered, stopped };
  struct Message {
    State state = State::queued;
    MessageOutcome outcome;
    bool modern = false;
    Plan plan;  // a tool call's, while its request is under way
    Clock::time_point started;
  };

  Message& at(size_t i) { return messages_[i - first_]; }
  const Message& at(size_t i) const { return messages_[i - first_]; }
  bool present(size_t i) const { return i >= first_ && i < first_ + messages_.size(); }
  void answer(Message& m, std::optional<rpcResponse> a, Clock::time_point now);

  PlanSettings settings_;
  std::deque<Message> messages_;
  size_t first_ = 0;  // the number of messages_.front()
  size_t start_ = 0;  // the number of the first message not started
  size_t consoleInFlight_ = 0;
  size_t stopped_ = 0;  // messages stopped and not yet taken out
  bool timedOut_ = false;
};

}  // namespace tarvok

#endif  // TARVOK_MESSAGE_PLAN_H_
