// SPDX-License-Identifier: Apache-2.0
// The watch on a client while its request is being answered.
//
// Nothing is read from a connection while its request is dispatched, so a
// client that hangs up would go unnoticed until its answer is written, and
// its console requests would run on for nobody. The watch waits for the
// socket to become readable and then reads what has arrived without
// waiting: bytes the client sends behind its request (pipelined requests,
// served after the answer) go into the connection's buffer up to a limit and
// are dropped beyond it, so that the end of stream or the error behind them
// is seen; that end means the client has gone, and gone runs, once.
//
// On the socket's thread. No read may be pending on the socket or the
// buffer while the watch runs; stop() ends it before the connection reads
// or writes again.
#ifndef TARVOK_CLIENT_WATCH_H_
#define TARVOK_CLIENT_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace tarvok {

class ClientWatch {
 public:
  // socket and buffer are the connection's; they outlive the watch. keep is
  // how much of the buffer what the client sends may fill.
  ClientWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
              size_t keep)
      : socket_(socket), buffer_(buffer), keep_(keep) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Watches until the client goes (gone runs) or stop(). gone must keep the
  // connection, and so the watch, alive.
  void start(std::function<void()> gone);
  // Ends the watch: its pending wait ends as cancelled, and gone does not
  // run. Nothing when not watching.
  void stop();
  bool watching() const { return watching_; }

  // The client sent more than the buffer could keep since start(): bytes of
  // it were dropped.
  bool overflowed() const { return overflowed_; }

 private:
  void wait(uint64_t round, std::function<void()> gone);
  // Reads what has arrived; false when the client has gone.
  bool readArrived();

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  const size_t keep_;
  uint64_t round_ = 0;  // of the watch running; a wait of an earlier one is stale
  bool watching_ = false;
  bool overflowed_ = false;
};

}  // namespace tarvok

#endif  // TARVOK_CLIENT_WATCH_H_
