// SPDX-License-Identifier: Apache-2.0
#include "net/poll_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>

namespace tarvok {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

uint32_t kernelEvents(int directions) {
  return ((directions & PollSet::kRead) ? EPOLLIN : 0u) |
         ((directions & PollSet::kWrite) ? EPOLLOUT : 0u);
}

}  // namespace

std::shared_ptr<PollSet> PollSet::create(asio::io_context& ioc, Ready ready) {
  std::shared_ptr<PollSet> s(new PollSet(ioc, std::move(ready)));
  s->ensureOpen();  // or at the first want, if descriptors have run out now
  return s;
}

PollSet::PollSet(asio::io_context& ioc, Ready ready) : sd_(ioc), ready_(std::move(ready)) {}

PollSet::~PollSet() { close(); }

bool PollSet::ensureOpen() {
  if (sd_.is_open()) return true;
  if (closed_) return false;
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  error_code ec;
  sd_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    errno = ec.value();
    return false;
  }
  return true;
}

Status PollSet::want(int fd, int directions) {
  if (directions == 0) {
    idle(fd);
    return Status();
  }
  Entry& e = entries_[fd];
  if (!ensureOpen() || !registerAs(fd, e, directions)) {
    const std::string why = closed_ ? "the set is closed" : std::strerror(errno);
    forget(fd);
    return Status::internal("cannot watch descriptor " + std::to_string(fd) + ": " + why);
  }
  setWanted(e, directions);
  arm();
  return Status();
}

void PollSet::idle(int fd) {
  const auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  setWanted(e, 0);
  // An idle descriptor that will be forgotten before it closes stays in the
  // kernel's set for reading; any other leaves it now.
  if (!(e.forgetFirst && e.registered == kRead)) registerAs(fd, e, 0);
  if (!e.forgetFirst) entries_.erase(it);
  stopIfIdle();
}

void PollSet::closesThroughForget(int fd) {
  // A new descriptor: whatever was known of its number belonged to one
  // closed meanwhile, which the kernel took out of the set then.
  Entry& e = entries_[fd];
  setWanted(e, 0);
  e = Entry();
  e.forgetFirst = true;
  stopIfIdle();
}

void PollSet::forget(int fd) {
  const auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  registerAs(fd, it->second, 0);
  setWanted(it->second, 0);
  entries_.erase(it);
  stopIfIdle();
}

void PollSet::close() {
  closed_ = true;
  entries_.clear();
  wanted_ = 0;
  if (!sd_.is_open()) return;
  error_code ignored;
  sd_.close(ignored);  // a pending wait ends as cancelled
}

bool PollSet::registerAs(int fd, Entry& e, int directions) {
  if (directions == e.registered) return true;
  if (!sd_.is_open()) {
    e.registered = 0;
    return directions == 0;
  }
  const int set = sd_.native_handle();
  if (directions == 0) {
    // Fails (EBADF, ENOENT) when fd was closed unseen; the kernel dropped it
    // from the set then.
    ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    e.registered = 0;
    return true;
  }
  epoll_event ev{};
  ev.events = kernelEvents(directions);
  int op = e.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (op == EPOLL_CTL_ADD) e.serial = ++nextSerial_;
    ev.data.u64 = (static_cast<uint64_t>(e.serial) << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(set, op, fd, &ev) == 0) {
      e.registered = directions;
      return true;
    }
    // Not in the set though we held it there: closed unseen and its number
    // taken by a new descriptor. In the set though we did not hold it: the
    // same the other way round. Either way, the other operation fits.
    if (op == EPOLL_CTL_MOD && errno == ENOENT)
      op = EPOLL_CTL_ADD;
    else if (op == EPOLL_CTL_ADD && errno == EEXIST)
      op = EPOLL_CTL_MOD;
    else
      break;
  }
  const int why = errno;
  ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
  e.registered = 0;
  errno = why;
  return false;
}

void PollSet::setWanted(Entry& e, int directions) {
  if ((e.wanted != 0) != (directions != 0)) {
    if (directions != 0)
      ++wanted_;
    else
      --wanted_;
  }
  e.wanted = directions;
}

void PollSet::arm() {
  if (armed_ || draining_ || wanted_ == 0 || !sd_.is_open()) return;
  armed_ = true;
  sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                 [self = shared_from_this()](const error_code& ec) { self->completed(ec); });
}

// Nothing wanted: the pending wait goes, so that the io_context can run out
// of work. Cancelling asks nothing of the kernel.
void PollSet::stopIfIdle() {
  if (wanted_ != 0 || !armed_ || !sd_.is_open()) return;
  error_code ignored;
  sd_.cancel(ignored);
}

void PollSet::completed(const error_code& ec) {
  armed_ = false;
  if (!sd_.is_open()) return;
  // A cancelled wait is armed again if something is wanted once more; any
  // other failure waits for the next want rather than spinning on an error
  // that repeats.
  if (ec) {
    if (ec == asio::error::operation_aborted) arm();
    return;
  }
  drain();
  arm();
}

// One batch a turn: when more are ready, the set stays readable, and the
// io_context comes back to it after its other work.
void PollSet::drain() {
  draining_ = true;
  const int n = ::epoll_wait(sd_.native_handle(), batch_.data(), static_cast<int>(batch_.size()), 0);
  for (int i = 0; i < n && sd_.is_open(); ++i) deliver(batch_[i]);
  draining_ = false;
}

void PollSet::deliver(const epoll_event& ev) {
  const int fd = static_cast<int>(ev.data.u64 & 0xffffffffu);
  const auto it = entries_.find(fd);
  // From a registration dropped earlier in this batch.
  if (it == entries_.end() || it->second.registered == 0 ||
      it->second.serial != static_cast<uint32_t>(ev.data.u64 >> 32))
    return;
  Entry& e = it->second;
  if (e.wanted == 0) {
    // An idle descriptor kept in the set has hung up or sent what nobody
    // asked for: it leaves the set until it is wanted again, so that the
    // level-triggered set does not report it every turn.
    registerAs(fd, e, 0);
    return;
  }
  // An error or hang-up is reported in each wanted direction; the owner
  // learns what it was when it reads or writes.
  int directions = 0;
  if (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) directions |= e.wanted & kRead;
  if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) directions |= e.wanted & kWrite;
  if (directions != 0) ready_(fd, directions);
}

}  // namespace tarvok
