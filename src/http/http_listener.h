// SPDX-License-Identifier: Apache-2.0
// Listening in HTTP mode: the listen socket, the accepting loop that hands
// connections to the I/O threads in turn, and the descriptor budget that
// bounds requests in flight and connections.
//
// Descriptors: every connection takes one and every request in flight one
// more for its console request. The bound on requests in flight follows
// from the descriptor limit, and when connections would take what requests
// in flight need, or accepting runs out of descriptors, the oldest idle
// keep-alive connections are closed, and after them the connections whose
// request arrives slowest (slow senders, whatever their intent).
#ifndef TARVOK_HTTP_LISTENER_H_
#define TARVOK_HTTP_LISTENER_H_

#include <cstdint>
#include <string_view>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_connection.h"
#include "http/http_threads.h"
#include "base/status.h"

namespace tarvok {

// Opens, binds and listens on address (host:port, see splitListenAddress).
// A failure's message names the step that failed and the address ("listen
// tcp 127.0.0.1:80: bind: permission denied").
Status listenOn(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor,
                std::string_view address);

// Accepts connections until accepting fails for good, handing them to the
// I/O threads in turn. Running out of file descriptors or memory is waited
// out, as it usually passes. Runs on the acceptor's context.
class HttpListener {
 public:
  HttpListener(IoThreads& threads, boost::asio::ip::tcp::acceptor& acceptor, HttpShared& shared)
      : threads_(threads), acceptor_(acceptor), shared_(shared), pause_(threads.firstContext()) {}

  // Accepts the next connection, and so on.
  void accept();
  // Stops accepting: a new connection is refused. On the accepting thread.
  void close();

 private:
  void afterError(boost::system::error_code ec);
  // Closes up to most of the slowest connections still sending a request on
  // c's thread (closeSlowestReaders), there.
  void closeSlowReaders(boost::asio::io_context& c, int most);

  IoThreads& threads_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  HttpShared& shared_;
  ListenPause pause_;
};

// What the descriptors allow.
struct DescriptorBudget {
  int64_t limit;        // the soft limit after raising it
  int64_t inFlight;     // requests in flight
  int64_t connections;  // connections, past which idle ones are closed
};

// Splits a descriptor limit. Over HTTP/1.1 each request in flight takes two
// descriptors, the agent's connection and a console connection of its own,
// and connections may take the rest. When the console's requests may travel
// as HTTP/2 streams (multiplexed), up to kStreamsPerConsoleConnection of them
// share a console connection, so a request in flight takes little more than
// its agent's connection: a small share is kept for console connections and
// every other connection may have a request in flight. A console that then
// answers in HTTP/1.1 after all needs a descriptor per request again; its
// requests past the limit fail as unreachable (TARVOK_CONSOLE_HTTP2=off
// keeps the HTTP/1.1 split).
DescriptorBudget splitDescriptors(int64_t limit, bool multiplexed);

// Raises the soft descriptor limit to the hard one and splits it.
DescriptorBudget raiseFileLimit(bool multiplexed);

}  // namespace tarvok

#endif  // TARVOK_HTTP_LISTENER_H_
