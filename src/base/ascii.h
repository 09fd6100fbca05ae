// SPDX-License-Identifier: Apache-2.0
// ASCII case folding, hex digits and decimal numbers: the words of the
// protocols this program speaks (header names, URL schemes, JSON-RPC member
// names, host names) match without regard to ASCII letter case, and nothing
// else is folded. Settings and URL parts that hold a number are read by the
// one decimal reader here.
#ifndef TARVOK_ASCII_H_
#define TARVOK_ASCII_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvok {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string s) {
  for (char& c : s) c = lowerAscii(c);
  return s;
}

// Equal when ASCII letters are compared without regard to case.
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Whether s starts with prefix, ASCII letters compared without regard to case.
inline bool hasPrefixFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// The value of a hex digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s as a decimal number from min to max: ASCII digits only, no sign, no
// space, nothing after. Fails with a message that names the range.
StatusOr<int64_t> decimalIn(std::string_view s, int64_t min, int64_t max);

}  // namespace tarvok

#endif  // TARVOK_ASCII_H_
