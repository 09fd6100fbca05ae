// SPDX-License-Identifier: Apache-2.0
#include "http/http_shared.h"

#include <algorithm>
#include <thread>

namespace tarvok {

// Counts connections out, the one that reaches zero telling life, and sizes the rendering pool.
void HttpShared::connectionGone() {
  if (connections.fetch_sub(1, std::memory_order_acq_rel) == 1) life.lastConnectionGone();
}

unsigned HttpShared::renderingThreads() {
  // hardware_concurrency() may return 0; the pool still gets one thread.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace tarvok
