// SPDX-License-Identifier: Apache-2.0
// The I/O threads of HTTP mode: one io_context each, with its own
// asynchronous console client and the set of its open connections, so that
// a connection's handlers and its console requests always run on one thread
// and need no locks.
//
// The contexts are kept busy by a work guard until stop(). Destroying the
// threads' record ends every connection still open; the threads must have
// been joined by then.
#ifndef TARVOK_HTTP_THREADS_H_
#define TARVOK_HTTP_THREADS_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "console/client_async.h"
#include "http/call_log.h"
#include "http/http_connection.h"
#include "http/metrics.h"

namespace tarvok {

// How many I/O threads HTTP mode runs: one per core, 2 to 4.
unsigned ioThreadCount();

class IoThreads {
 public:
  // m, when given, has counts for n threads; thread i counts into its own.
  // base is the console's base URL.
  IoThreads(unsigned n, Metrics* m, const std::string& base);

  // What a connection on context c dispatches with.
  IoThread io(boost::asio::io_context& c, boost::asio::thread_pool* rendering);
  // The open connections of context c's thread.
  ThreadConnections& open(boost::asio::io_context& c);

  boost::asio::io_context& firstContext() { return *contexts_.front(); }
  std::vector<boost::asio::io_context*> contexts() const;
  // The context for the next connection, in turn. Only the accepting thread
  // calls it.
  boost::asio::io_context& nextOne() { return *contexts_[nextId_++ % contexts_.size()]; }

  // Runs f on every I/O thread for each connection open there.
  template <class F>
  void forEachConnection(F f) {
    for (size_t i = 0; i < contexts_.size(); ++i)
      boost::asio::post(*contexts_[i], [open = open_[i].get(), f] {
        std::vector<std::shared_ptr<HttpConnection>> all;
        for (HttpConnection* connection : open->open)
          if (auto held = connection->weak_from_this().lock()) all.push_back(std::move(held));
        for (auto& connection : all) f(*connection);
      });
  }

  // Runs every context on a thread of its own, until stop().
  void startThreads();
  void stop();
  void join();

 private:
  size_t indexOf(const boost::asio::io_context& c) const;

  // Declared first, so that the connections that end with their contexts
  // can still leave it.
  std::vector<std::unique_ptr<ThreadConnections>> open_;
  // Before the contexts too: their handlers may still add lines, and a
  // flush they never ran is written when the writer goes.
  std::vector<std::unique_ptr<CallLogWriter>> logs_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::unique_ptr<AsyncClient>> consoles_;
  std::vector<ThreadMetrics*> metrics_;
  size_t nextId_ = 0;  // only the accepting thread touches it
  std::vector<std::thread> threads_;
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_THREADS_H_
