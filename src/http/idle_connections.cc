// SPDX-License-Identifier: Apache-2.0
#include "http/idle_connections.h"

namespace tarvok {

// Orders idle connections by a growing number, under which each IdlePlace leaves the shared list.
uint64_t IdleConnections::add(std::weak_ptr<HttpConnection> connection) {
  MutexLock l(mu_);
  // Numbers start at 1, leaving 0 to mean no place.
  byAge_.emplace(++next_, std::move(connection));
  return next_;
}

void IdleConnections::remove(uint64_t slot) {
  MutexLock l(mu_);
  // Does nothing when takeOldest() already took the slot.
  byAge_.erase(slot);
}

std::optional<std::pair<uint64_t, std::weak_ptr<HttpConnection>>> IdleConnections::takeOldest() {
  MutexLock l(mu_);
  if (byAge_.empty()) return std::nullopt;
  auto oldest = std::move(*byAge_.begin());
  byAge_.erase(byAge_.begin());
  return oldest;
}

void IdlePlace::join(IdleConnections& list, std::weak_ptr<HttpConnection> connection) {
  leave();
  list_ = &list;
  slot_ = list.add(std::move(connection));
}

void IdlePlace::leave() {
  if (slot_ == 0) return;
  list_->remove(slot_);
  slot_ = 0;
}

bool IdlePlace::lost(uint64_t slot) {
  // After leaving slot 3 and joining as 7, a late notice for 3 changes nothing.
  if (slot_ == 0 || slot_ != slot) return false;
  slot_ = 0;
  return true;
}

}  // namespace tarvok
