// SPDX-License-Identifier: Apache-2.0
#include "exchange.h"

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "methods.h"

namespace tarvok {

namespace {

// Answers past this size render on the pool, so that the I/O thread goes on
// serving its other connections meanwhile (a 6 MiB answer takes ~10 ms).
constexpr size_t kLargeAnswer = 256 * 1024;

}  // namespace

// The object must be owned by a shared_ptr before next() runs, because next() calls
// shared_from_this(); that is why the work starts here and not in the constructor.
std::shared_ptr<Exchange> Exchange::start(ExchangeContext c, std::vector<rpcRequest> messages,
                                          Done done) {
  auto e = std::make_shared<Exchange>(std::move(c), std::move(messages), std::move(done));
  e->next(Delivery::posted);
  return e;
}

Exchange::Exchange(ExchangeContext c, std::vector<rpcRequest> messages, Done done)
    : c_(std::move(c)), messages_(std::move(messages)), done_(std::move(done)) {}

// Answers messages in a loop until one needs the console, then returns; onRendered() re-enters it.
// With three messages of which only the second has a plan, start() records message 0 and sends
// message 1, and the later onRendered() records 1, answers 2 and finishes with direct.
void Exchange::next(Delivery d) {
  while (!ended_ && at_ < messages_.size()) {
    const rpcRequest& r = messages_[at_];
    started_ = std::chrono::steady_clock::now();
    Step k = startMessage(c_.tools, c_.demo, r, c_.http ? &*c_.http : nullptr);
    tool_ = std::move(k.tool);
    clientInfo_ = std::move(k.clientInfoJson);
    modern_ = k.modern;
    status_ = k.status;
    if (k.plan) {
      plan_ = std::move(*k.plan);
      // The callback's self keeps the exchange alive while the console works, even if the owner
      // lets go of it.
      transfer_ = c_.console.send(
          plan_.request, c_.token,
          [self = shared_from_this()](StatusOr<std::string> w) { self->onConsole(std::move(w)); });
      return;
    }
    record(std::move(k.response));
  }
  if (!ended_) finish(d);
}

void Exchange::cancel() {
  if (ended_) return;
  // Set before the transfer is cancelled, so that a completion still arriving returns early in
  // onConsole() or onRendered().
  ended_ = true;
  cancelTransfer();
  done_ = nullptr;
}

void Exchange::timeUp() {
  if (ended_) return;
  cancelTransfer();
  finish(Delivery::posted);
}

void Exchange::cancelTransfer() {
  if (transfer_ != 0) c_.console.cancel(transfer_);
  transfer_ = 0;
}

void Exchange::onConsole(StatusOr<std::string> w) {
  // The transfer is over, so a later cancel() or timeUp() must not cancel its number.
  transfer_ = 0;
  if (ended_) return;
  if (!w) return onRendered(std::move(w));
  if (w->size() < kLargeAnswer || c_.renderPool == nullptr)
    return onRendered(render(plan_, *w));
  // The pool reads plan_ without a lock, so nothing may change it until onRendered(); cancel() and
  // finish() leave it alone for that reason.
  boost::asio::post(*c_.renderPool, [self = shared_from_this(), body = std::move(*w)] {
    StatusOr<std::string> text = render(self->plan_, body);
    boost::asio::post(self->c_.ioc, [self, text = std::move(text)]() mutable {
      self->onRendered(std::move(text));
    });
  });
}

void Exchange::onRendered(StatusOr<std::string> w) {
  // A rendering can come back after timeUp(), when finish() has emptied messages_ and at_ would
  // index past its end.
  if (ended_) return;
  const rpcRequest& r = messages_[at_];
  plan_ = {};
  record(finishCall(r, w, modern_));
  next(Delivery::direct);
}

// Reports message at_ and keeps its answer.
void Exchange::record(std::optional<rpcResponse> answer) {
  // The observer gets pointers into this call's data, and runs before the answer is moved away and
  // at_ advances.
  if (c_.observe)
    c_.observe({messages_[at_], answer ? &*answer : nullptr, &tool_, clientInfo_,
                std::chrono::steady_clock::now() - started_, false});
  if (answer) answers_.push_back(std::move(*answer));
  ++at_;
}

// Hands the answers over; a message with an id that was not answered gets
// the time-out error. Only message at_ was dispatched of those: the later
// ones never were.
void Exchange::finish(Delivery d) {
  ended_ = true;
  ExchangeResult result;
  result.complete = at_ >= messages_.size();
  result.status = status_;
  // Counted before the loop adds time-out errors: with four requests and at_ at 1, answered is 1
  // while answers ends up with 4.
  result.answered = answers_.size();
  for (size_t j = at_; j < messages_.size(); ++j) {
    if (messages_[j].ID.empty()) continue;
    rpcResponse e;
    e.ID = messages_[j].ID;
    e.Error = rpcError{kTimeUp.of(j == at_ && modern_), kTimeUpMessage};
    if (c_.observe)
      c_.observe({messages_[j], &e, j == at_ ? &tool_ : nullptr, clientInfo_,
                  std::chrono::steady_clock::now() - started_, true});
    answers_.push_back(std::move(e));
  }
  result.answers = std::move(answers_);
  answers_ = {};
  messages_ = {};
  Done done = std::move(done_);
  done_ = nullptr;
  if (d == Delivery::direct) return done(std::move(result));
  // The task owns done and the result, not the exchange, so it runs even if the exchange is gone,
  // and a cancel() from here on does not stop it.
  boost::asio::post(c_.ioc, [done = std::move(done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

}  // namespace tarvok
