// SPDX-License-Identifier: Apache-2.0
#include "base/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace tarvok {

// Tests getenv's result for null before trimming, and returns a string of its own.
std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

}  // namespace tarvok
