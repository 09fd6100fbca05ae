// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' test for "one JSON text": what the JSON grammar accepts,
// numbers of any magnitude and unpaired surrogate escapes included.
//
// nlohmann's accept (and its SAX parser, and simdjson) refuse a number that
// overflows a double and a \u escape of an unpaired UTF-16 surrogate,
// although the grammar allows both and the program may echo such a number
// back as it came, e.g. a request id. So each number token is checked against
// the grammar here and replaced by 0, each surrogate escape by \uFFFD, and
// nlohmann judges the rest. Outside strings a token that starts with '-' or a
// digit can only be a number, and two numbers are never adjacent in valid
// JSON, so a maximal run of number characters that fails the grammar means
// the text is not JSON. Everything else in a string is copied for nlohmann.
#ifndef TARVOK_FUZZ_JSON_CHECK_H_
#define TARVOK_FUZZ_JSON_CHECK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvok::fuzz {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

inline bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// \uD800 to \uDFFF at text[i].
inline bool isSurrogateEscape(std::string_view text, size_t i) {
  if (i + 5 >= text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  const std::string_view second = "89abcdefABCDEF";
  return (text[i + 2] == 'd' || text[i + 2] == 'D') && second.find(text[i + 3]) != second.npos &&
         isHex(text[i + 4]) && isHex(text[i + 5]);
}

inline bool isOneJsonText(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so it would
  // accept "1\0junk". JSON allows no NUL byte anywhere, not even in a string.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string plain;
  plain.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // up to the closing quote; a backslash escapes one byte
      plain.push_back(c);
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (isSurrogateEscape(text, i)) {
          plain.append("\\uFFFD");
          i += 6;
          continue;
        }
        const size_t n = text[i] == '\\' ? 2 : 1;
        plain.append(text.substr(i, n));
        i += n;
      }
      if (i < text.size()) {
        plain.push_back('"');
        ++i;
      }
    } else if (c == '-' || isDigit(c)) {
      const size_t start = i;
      while (i < text.size() &&
             (isDigit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
              text[i] == 'e' || text[i] == 'E'))
        ++i;
      if (!isJsonNumber(text.substr(start, i - start))) return false;
      plain.push_back('0');
    } else {
      plain.push_back(c);
      ++i;
    }
  }
  return nlohmann::json::accept(plain);
}

}  // namespace tarvok::fuzz

#endif  // TARVOK_FUZZ_JSON_CHECK_H_
