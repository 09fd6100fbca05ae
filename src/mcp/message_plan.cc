// SPDX-License-Identifier: Apache-2.0
#include "mcp/message_plan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mcp/methods.h"

namespace tarvok {

// Keeps messages in a deque and addresses them by a running number: first_ is the front's number
// and at() subtracts it, so a number stays good while earlier messages leave. next() dispatches
// from start_ onwards, consoleEnded() and rendered() carry a tool call further, and nextFinished()
// takes results off the front. Between calls, consoleInFlight_ equals the messages in
// State::console and stopped_ those in State::stopped, so a change of state must keep both in
// step.
MessagePlan::MessagePlan(PlanSettings settings) : settings_(std::move(settings)) {
  // With a bound of 0 the first tools/call would never start, nor anything behind it.
  settings_.consoleBound = std::max<size_t>(settings_.consoleBound, 1);
}

size_t MessagePlan::add(rpcRequest r, Clock::time_point now) {
  Message m;
  m.started = now;
  m.outcome.request = std::move(r);
  messages_.push_back(std::move(m));
  return first_ + messages_.size() - 1;
}

// Of several messages with the id, the first still being worked on is
// stopped. Ids compare as JSON values, so 7 names the message of id 7
// however either was written (7.0, 7e0).
std::optional<size_t> MessagePlan::cancel(const std::string& params) {
  // With exceptions off, unreadable params give a discarded value, which is no object, so the call
  // ends as for a missing requestId.
  const nlohmann::json p = nlohmann::json::parse(params, nullptr, false);
  const nlohmann::json* id = p.is_object() ? memberAnyCase(p, "requestId") : nullptr;
  if (id == nullptr) return std::nullopt;
  std::optional<size_t> inFlight;
  for (size_t i = first_; i < first_ + messages_.size(); ++i) {
    Message& m = at(i);
    if (m.state == State::answered || m.state == State::stopped) continue;
    if (m.outcome.request.ID.empty()) continue;
    if (nlohmann::json::parse(m.outcome.request.ID, nullptr, false) != *id) continue;
    // Only this state holds a console slot; a queued or rendering message is stopped too, but
    // there is no request to report.
    if (m.state == State::console) {
      --consoleInFlight_;
      inFlight = i;
    }
    m.state = State::stopped;
    m.plan = {};
    m.outcome = {};  // kept only for its place in the order
    ++stopped_;
    return inFlight;
  }
  return std::nullopt;
}

std::optional<ConsoleWork> MessagePlan::next(Clock::time_point now, size_t limit) {
  const size_t bound = std::min(settings_.consoleBound, limit);
  while (!timedOut_ && start_ < first_ + messages_.size()) {
    Message& m = at(start_);
    if (m.state == State::stopped) {
      ++start_;
      continue;
    }
    // A tool call may need the console: it waits for room, and so do the
    // messages behind it.
    if (m.outcome.request.Method == "tools/call" && consoleInFlight_ >= bound)
      return std::nullopt;
    const size_t i = start_++;
    // Restarted here, so took leaves out the wait in the queue.
    m.started = now;
    Step k = odpowiedz(settings_.tools, settings_.demo, m.outcome.request,
                          settings_.http ? &*settings_.http : nullptr);
    m.outcome.dispatched = true;
    m.outcome.tool = std::move(k.tool);
    m.outcome.clientInfo = std::move(k.clientInfo);
    m.outcome.status = k.status;
    m.modern = k.modern;
    if (k.plan) {
      m.plan = std::move(*k.plan);
      m.state = State::console;
      ++consoleInFlight_;
      return ConsoleWork{i, m.plan.request};
    }
    answer(m, std::move(k.response), now);
  }
  return std::nullopt;
}

std::optional<std::string> MessagePlan::consoleEnded(size_t i, StatusOr<std::string> w,
                                                     Clock::time_point now) {
  // A request may end after cancel() or timeUp() has already given its slot back; counting it
  // again would wrap consoleInFlight_ below zero.
  if (!present(i) || at(i).state != State::console) return std::nullopt;
  Message& m = at(i);
  --consoleInFlight_;
  if (!w) {
    answer(m, finishCall(m.outcome.request, w, m.modern), now);
    return std::nullopt;
  }
  // The slot is free from here on, so next() can start another call while this body is rendered.
  m.state = State::rendering;
  return std::move(*w);
}

// Unchecked: i must still be in the deque, and the plan is emptied once the message is answered or
// stopped.
const Plan& MessagePlan::toolPlan(size_t i) const { return at(i).plan; }

void MessagePlan::rendered(size_t i, StatusOr<std::string> text, Clock::time_point now) {
  if (!present(i) || at(i).state != State::rendering) return;
  Message& m = at(i);
  answer(m, finishCall(m.outcome.request, text, m.modern), now);
}

void MessagePlan::answer(Message& m, std::optional<rpcResponse> a, Clock::time_point now) {
  m.state = State::answered;
  m.plan = {};
  m.outcome.response = std::move(a);
  m.outcome.took = now - m.started;
}

std::vector<size_t> MessagePlan::timeUp(Clock::time_point now) {
  std::vector<size_t> inFlight;
  timedOut_ = true;
  for (size_t i = first_; i < first_ + messages_.size(); ++i) {
    Message& m = at(i);
    if (m.state == State::answered || m.state == State::stopped) continue;
    if (m.state == State::console) inFlight.push_back(i);
    std::optional<rpcResponse> late;
    if (!m.outcome.request.ID.empty()) {
      late.emplace();
      late->ID = m.outcome.request.ID;
      // Before dispatch m.modern is just its default, so the revision is read from the request
      // itself; it picks -31005 or -32005.
      const bool modern = m.outcome.dispatched
                              ? m.modern
                              : modernRequest(m.outcome.request,
                                              settings_.http ? &*settings_.http : nullptr);
      late->Error = rpcError{kTimeUp.of(modern), kTimeUpMessage};
    }
    m.outcome.timedOut = true;
    answer(m, std::move(late), now);
  }
  consoleInFlight_ = 0;
  return inFlight;
}

std::optional<MessageOutcome> MessagePlan::nextFinished() {
  while (!messages_.empty()) {
    Message& m = messages_.front();
    if (m.state != State::answered && m.state != State::stopped) return std::nullopt;
    const bool stopped = m.state == State::stopped;
    MessageOutcome o = std::move(m.outcome);
    messages_.pop_front();
    ++first_;
    // A message stopped while queued can leave before next() passes it: with first_ and start_
    // both 3, removing it makes first_ 4, and at(3) would then index out of range.
    start_ = std::max(start_, first_);
    if (!stopped) return o;
    --stopped_;
  }
  return std::nullopt;
}

}  // namespace tarvok
