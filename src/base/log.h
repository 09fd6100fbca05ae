// SPDX-License-Identifier: Apache-2.0
// Diagnostics and the call log go to standard error, one line per write:
// a line is handed to the kernel in one call, so lines written by different
// threads at the same time never interleave. A write is retried only when a
// signal interrupted it; any other failure (standard error closed, say)
// drops the line, since there is nowhere left to say so.
#ifndef TARVOK_LOG_H_
#define TARVOK_LOG_H_

#include <string_view>

namespace tarvok {

// Writes line, which ends in "\n", to standard error in one write.
void writeStderrLine(std::string_view line);

}  // namespace tarvok

#endif  // TARVOK_LOG_H_
