// SPDX-License-Identifier: Apache-2.0
#include "base/wall_clock.h"

#include <ctime>

namespace tarvok {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace tarvok
