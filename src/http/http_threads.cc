// SPDX-License-Identifier: Apache-2.0
// The I/O threads of HTTP mode.
#include "http/http_threads.h"

#include <algorithm>

namespace tarvok {

unsigned ioThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The vectors grow in step, so index i means the same thread in each of them. The context comes
// before its log writer, guard and client, which are built on it.
IoThreads::IoThreads(unsigned n, Metrics* m, const std::string& base) {
  for (unsigned i = 0; i < n; ++i) {
    open_.push_back(std::make_unique<ThreadConnections>());
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    logs_.push_back(std::make_unique<CallLogWriter>(*contexts_.back()));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    consoles_.push_back(std::make_unique<AsyncClient>(*contexts_.back(), base));
    metrics_.push_back(m ? &m->thread(i) : nullptr);
    consoles_.back()->measure(metrics_.back());
  }
}

// The search has no end check: c must be one of this object's contexts, or it would read past the
// vector.
size_t IoThreads::indexOf(const boost::asio::io_context& c) const {
  size_t i = 0;
  while (contexts_[i].get() != &c) ++i;
  return i;
}

IoThread IoThreads::io(boost::asio::io_context& c, boost::asio::thread_pool* rendering) {
  const size_t i = indexOf(c);
  return {c, *consoles_[i], rendering, metrics_[i], logs_[i].get()};
}

ThreadConnections& IoThreads::open(boost::asio::io_context& c) { return *open_[indexOf(c)]; }

std::vector<boost::asio::io_context*> IoThreads::contexts() const {
  std::vector<boost::asio::io_context*> out;
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void IoThreads::startThreads() {
  for (auto& c : contexts_) threads_.emplace_back([c = c.get()] { c->run(); });
}

// run() returns without waiting for queued handlers, despite the work guards; join() then waits
// for the threads themselves.
void IoThreads::stop() {
  for (auto& c : contexts_) c->stop();
}

// Clearing the list makes a second call do nothing, where joining a thread twice would throw.
void IoThreads::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace tarvok
