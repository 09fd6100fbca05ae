// SPDX-License-Identifier: Apache-2.0
#include "fake_console.h"

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarvok::testing {

uint64_t FakeConsole::send(const ConsoleRequest& p, const std::string& token, Done done) {
  sent_.push_back({p, token, false});
  const uint64_t id = sent_.size();
  waiting_.emplace(id, std::move(done));
  if (autoAnswer) answer(id - 1, autoAnswer(p));
  return id;
}

void FakeConsole::cancel(uint64_t id) {
  if (waiting_.erase(id) == 0) return;
  sent_[id - 1].cancelled = true;
}

// The answer is taken out at delivery, so that a cancel that comes between
// this call and the handler still keeps done from running.
void FakeConsole::answer(size_t i, StatusOr<std::string> w) {
  const uint64_t id = i + 1;
  if (waiting_.count(id) == 0) return;
  boost::asio::post(ioc_, [this, id, w = std::move(w)]() mutable {
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Done done = std::move(it->second);
    waiting_.erase(it);
    done(std::move(w));
  });
}

}  // namespace tarvok::testing
