// SPDX-License-Identifier: Apache-2.0
// The wall clock, for what is stamped or compared in Unix seconds (token
// expiry, the time windows of the tools' requests). Durations and deadlines
// use std::chrono::steady_clock instead.
#ifndef TARVOK_BASE_WALL_CLOCK_H_
#define TARVOK_BASE_WALL_CLOCK_H_

#include <cstdint>

namespace tarvok {

// The wall clock in whole Unix seconds.
int64_t nowUnix();

}  // namespace tarvok

#endif  // TARVOK_BASE_WALL_CLOCK_H_
