// SPDX-License-Identifier: Apache-2.0
// The idle list of one HTTP service: its keep-alive connections that wait
// for a request, oldest first, so that the oldest can be closed when
// descriptors run short; and a connection's place on it.
//
// The list is shared by every I/O thread and takes its own lock; it holds
// connections weakly, and a connection taken off it is closed on the
// connection's own thread, never on the caller's.
#ifndef TARVOK_HTTP_IDLE_CONNECTIONS_H_
#define TARVOK_HTTP_IDLE_CONNECTIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace tarvok {

class HttpConnection;

// Idle keep-alive connections, oldest first, for closing when descriptors
// run short. Any thread; a connection is closed on its own thread.
class IdleConnections {
 public:
  // Adds an idle connection; the number is its place, for remove().
  uint64_t add(std::weak_ptr<HttpConnection> connection);
  void remove(uint64_t slot);
  // Takes the oldest one off the list, if any.
  std::optional<std::pair<uint64_t, std::weak_ptr<HttpConnection>>> takeOldest();

 private:
  Mutex mu_;
  // Guarded by mu_.
  std::map<uint64_t, std::weak_ptr<HttpConnection>> byAge_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

// A connection's place on the idle list while it is idle. On the
// connection's thread.
class IdlePlace {
 public:
  IdlePlace() = default;
  ~IdlePlace() { leave(); }
  IdlePlace(const IdlePlace&) = delete;
  IdlePlace& operator=(const IdlePlace&) = delete;

  void join(IdleConnections& list, std::weak_ptr<HttpConnection> connection);
  void leave();
  // The list has let go of the place numbered slot (takeOldest): true when
  // that is the place held now, which is then held no more.
  bool lost(uint64_t slot);

 private:
  IdleConnections* list_ = nullptr;
  uint64_t slot_ = 0;  // 0: not on the list
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_IDLE_CONNECTIONS_H_
