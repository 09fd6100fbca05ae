// SPDX-License-Identifier: Apache-2.0
#include "net/socket_watch.h"

#include <boost/asio/error.hpp>

namespace tarvok {

namespace asio = boost::asio;
using boost::system::error_code;

StatusOr<std::shared_ptr<SocketWatch>> SocketWatch::create(asio::io_context& ioc, int fd,
                                                           Ready ready) {
  std::shared_ptr<SocketWatch> w(new SocketWatch(ioc, std::move(ready)));
  error_code ec;
  w->sd_.assign(fd, ec);
  if (ec)
    return Status::internal("cannot watch descriptor " + std::to_string(fd) + ": " + ec.message());
  return w;
}

SocketWatch::SocketWatch(asio::io_context& ioc, Ready ready)
    : sd_(ioc), ready_(std::move(ready)) {}

SocketWatch::~SocketWatch() { release(); }

void SocketWatch::want(int directions) {
  wanted_ = directions;
  if (released()) return;
  if (wanted_ == 0) {
    if (pending_ != 0) {
      error_code ignored;
      sd_.cancel(ignored);
    }
    return;
  }
  arm(kRead);
  arm(kWrite);
}

void SocketWatch::release() {
  wanted_ = 0;
  if (!sd_.is_open()) return;
  error_code ignored;
  sd_.cancel(ignored);
  sd_.release();
}

void SocketWatch::arm(int direction) {
  if (!(wanted_ & direction) || (pending_ & direction) || released()) return;
  pending_ |= direction;
  const auto type = direction == kRead ? asio::posix::stream_descriptor::wait_read
                                       : asio::posix::stream_descriptor::wait_write;
  sd_.async_wait(type, [self = shared_from_this(), direction](const error_code& ec) {
    self->completed(direction, ec);
  });
}

void SocketWatch::completed(int direction, const error_code& ec) {
  pending_ &= ~direction;
  if (released()) return;
  if (ec) {
    // A cancelled wait is armed again if the direction is wanted once more;
    // any other failure ends this direction until want() asks for it anew,
    // rather than spinning on an error that repeats.
    if (ec == asio::error::operation_aborted) arm(direction);
    return;
  }
  if (wanted_ & direction) ready_(direction);
  arm(direction);  // ready may have released the watch; arm checks
}

}  // namespace tarvok
