// SPDX-License-Identifier: Apache-2.0
// Readiness of many sockets that a C library owns (libcurl's connections),
// gathered in one epoll set of our own and reported on an Asio io_context.
//
// Asio re-registers a descriptor with the kernel for every wait it arms, so
// watching each socket on its own costs a system call per readiness. Here
// the io_context watches only the set's descriptor: when it is readable,
// the ready sockets are read off in one batch and reported one by one, and
// the one wait is armed again; under load many sockets share that one
// re-arm. The set is level-triggered and changes in the kernel only when a
// socket's wanted directions change.
//
// The set borrows descriptors and never closes them. The owner says which
// directions it wants of each (want); ready is called with the directions
// that are ready among those wanted. A descriptor the owner has marked with
// closesThroughForget promises a forget() before it is closed; such a
// descriptor stays in the kernel's set, for reading, while nothing is wanted
// of it, so that wanting reading again (the next request on an idle
// connection) costs no system call. Any other descriptor leaves the kernel's
// set as soon as nothing is wanted of it, since it may be closed unseen.
//
// Everything happens on the thread that runs the io_context; ready may call
// want and forget. The io_context has work from the set only while some
// descriptor is wanted. After close(), ready is never called again; a
// pending wait keeps the set alive by itself.
#ifndef TARVOK_POLL_SET_H_
#define TARVOK_POLL_SET_H_

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/status.h"

namespace tarvok {

class PollSet : public std::enable_shared_from_this<PollSet> {
 public:
  // Directions, combined as a bit set.
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;

  using Ready = std::function<void(int fd, int directions)>;

  static std::shared_ptr<PollSet> create(boost::asio::io_context& ioc, Ready ready);

  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // From now on, the directions in the set are wanted of fd and no others
  // (none: as idle). Refused (internal) when the kernel will not watch fd
  // (not open, say, or the set could not be made); nothing is wanted of fd
  // then.
  Status want(int fd, int directions);

  // Nothing is wanted of fd for now.
  void idle(int fd);

  // fd is a new descriptor whose owner calls forget() before closing it.
  void closesThroughForget(int fd);

  // fd is about to be closed: it leaves the set.
  void forget(int fd);

  // Stops watching and closes the set's own descriptor. Safe to call twice.
  void close();

 private:
  // What the set knows of one descriptor.
  struct Entry {
    int wanted = 0;
    int registered = 0;  // directions the kernel's set holds for it; 0: not in it
    uint32_t serial = 0;  // of its registration, to drop events of an earlier one
    bool forgetFirst = false;  // closesThroughForget
  };

  PollSet(boost::asio::io_context& ioc, Ready ready);

  // Opens the set's own descriptor if it is not open yet.
  bool ensureOpen();
  // Makes the kernel's set hold directions for fd (0: leaves it); false,
  // with errno, when the kernel refused.
  bool registerAs(int fd, Entry& e, int directions);
  void setWanted(Entry& e, int directions);
  void arm();
  void stopIfIdle();
  void completed(const boost::system::error_code& ec);
  void drain();
  void deliver(const epoll_event& ev);

  boost::asio::posix::stream_descriptor sd_;
  Ready ready_;
  std::unordered_map<int, Entry> entries_;
  size_t wanted_ = 0;  // entries with something wanted
  uint32_t nextSerial_ = 0;
  bool armed_ = false;  // a wait is in flight
  bool draining_ = false;
  bool closed_ = false;
  std::array<epoll_event, 128> batch_;
};

}  // namespace tarvok

#endif  // TARVOK_POLL_SET_H_
