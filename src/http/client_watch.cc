// SPDX-License-Identifier: Apache-2.0
// The client watch: a readiness wait on the socket, and reads that never
// block.
#include "http/client_watch.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace tarvok {

void ClientWatch::start(std::function<void()> gone) {
  watching_ = true;
  overflowed_ = false;
  wait(++round_, std::move(gone));
}

void ClientWatch::stop() {
  if (!watching_) return;
  watching_ = false;
  ++round_;
  boost::system::error_code ig;
  socket_.cancel(ig);  // the wait is the one operation pending on the socket
}

void ClientWatch::wait(uint64_t round, std::function<void()> gone) {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [this, round, gone = std::move(gone)](boost::system::error_code ec) mutable {
                       // Stopped since, or the socket was closed under it.
                       if (round != round_ || ec == boost::asio::error::operation_aborted) return;
                       if (!ec && readArrived()) return wait(round, std::move(gone));
                       watching_ = false;
                       ++round_;
                       gone();
                     });
}

bool ClientWatch::readArrived() {
  for (int i = 0; i < 16; ++i) {  // a fast sender cannot hold the thread; the wait fires again
    const bool full = buffer_.size() >= keep_;
    char scratch[4096];
    const auto b = full ? boost::asio::mutable_buffer(scratch, sizeof scratch)
                        : buffer_.prepare(4096);
    const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (full) overflowed_ = true;
      else buffer_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

}  // namespace tarvok
