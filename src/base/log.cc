// SPDX-License-Identifier: Apache-2.0
#include "base/log.h"

#include <unistd.h>

#include <cerrno>

namespace tarvok {

// Writes straight to the descriptor, bypassing stdio, so no line waits in a buffer.
void writeStderrLine(std::string_view line) {
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace tarvok
