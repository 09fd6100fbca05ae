// SPDX-License-Identifier: Apache-2.0
#include "base/ascii.h"

#include <charconv>

namespace tarvok {

StatusOr<int64_t> decimalIn(std::string_view s, int64_t min, int64_t max) {
  const auto outside = [&] {
    return Status::invalidArgument("not a decimal number from " + std::to_string(min) + " to " +
                                   std::to_string(max));
  };
  // from_chars takes a leading minus, which a number written here never has.
  if (s.empty() || s.front() < '0' || s.front() > '9') return outside();
  int64_t n = 0;
  const char* end = s.data() + s.size();
  const auto [stop, ec] = std::from_chars(s.data(), end, n);
  if (ec != std::errc() || stop != end || n < min || n > max) return outside();
  return n;
}

}  // namespace tarvok
