// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarvok {

// Blocks in zapytaj, then posts the answer so that done never runs inside send. The id stays in
// pending_ until the posted handler or cancel erases it, and whichever is first decides whether
// done runs.
uint64_t BlockingConsole::send(const ConsoleRequest& p, const std::string&, Done done) {
  const uint64_t id = ++last_;
  StatusOr<std::string> w = console_ ? console_->zapytaj(p)
                                     : Status::internal("internal error: no service to ask");
  pending_.insert(id);
  boost::asio::post(ioc_, [this, id, w = std::move(w), done = std::move(done)]() mutable {
    if (pending_.erase(id) == 0) return;  // cancelled meanwhile
    done(std::move(w));
  });
  return id;
}

// The request has already been made, so this only discards its answer.
void BlockingConsole::cancel(uint64_t id) { pending_.erase(id); }

}  // namespace tarvok
