// SPDX-License-Identifier: Apache-2.0
// Readiness of a socket that a C library owns (libcurl's connections,
// hiredis's), reported on an Asio io_context.
//
// A SocketWatch borrows the descriptor: it never closes it, and release()
// lets go of it before its owner closes it. The owner says which directions
// it wants (want); whenever the socket is ready in a wanted direction, ready
// is called with that direction, and the wait is armed again while the
// direction is still wanted. A wait no longer wanted stays pending and is
// ignored when it completes, since a descriptor cannot cancel one direction
// alone; when no direction is wanted any more, pending waits are cancelled.
// Everything happens on the thread that runs the io_context; ready may call
// want or release. Pending waits keep the watch alive by themselves; after
// release, ready is never called again.
#ifndef TARVOK_SOCKET_WATCH_H_
#define TARVOK_SOCKET_WATCH_H_

#include <functional>
#include <memory>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/status.h"

namespace tarvok {

class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  // Directions, combined as a bit set.
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;

  using Ready = std::function<void(int direction)>;

  // Refused (internal) when the descriptor cannot be watched: a regular
  // file, say, or one that is not open.
  static StatusOr<std::shared_ptr<SocketWatch>> create(boost::asio::io_context& ioc, int fd,
                                                       Ready ready);

  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // From now on, the directions in the set are wanted and no others.
  void want(int directions);
  int wanted() const { return wanted_; }

  // Stops watching and lets go of the descriptor, leaving it open. Safe to
  // call twice.
  void release();
  bool released() const { return !sd_.is_open(); }

 private:
  SocketWatch(boost::asio::io_context& ioc, Ready ready);

  void arm(int direction);
  void completed(int direction, const boost::system::error_code& ec);

  boost::asio::posix::stream_descriptor sd_;
  Ready ready_;
  int wanted_ = 0;
  int pending_ = 0;  // directions with a wait in flight
};

}  // namespace tarvok

#endif  // TARVOK_SOCKET_WATCH_H_
