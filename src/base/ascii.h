// SPDX-License-Identifier: Apache-2.0
// ASCII case folding and hex digits: the words of the protocols this program
// speaks (header names, URL schemes, JSON-RPC member names, host names) match
// without regard to ASCII letter case, and nothing else is folded.
#ifndef TARVOK_ASCII_H_
#define TARVOK_ASCII_H_

#include <string>
#include <string_view>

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

}  // namespace tarvok

#endif  // TARVOK_ASCII_H_
