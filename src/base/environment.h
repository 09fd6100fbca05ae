// SPDX-License-Identifier: Apache-2.0
// The process environment, read in one way wherever a setting comes from it:
// the value with white space trimmed at both ends, and an unset variable the
// same as an empty one. Settings are read once at start, before any thread.
#ifndef TARVOK_ENVIRONMENT_H_
#define TARVOK_ENVIRONMENT_H_

#include <string>

namespace tarvok {

// The trimmed value of the environment variable name; "" when it is unset.
std::string environmentValue(const char* name);

}  // namespace tarvok

#endif  // TARVOK_ENVIRONMENT_H_
