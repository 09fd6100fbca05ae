// SPDX-License-Identifier: Apache-2.0
#include "tools/arguments.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tarvok {
namespace {

int64_t truncated(double d) {
  // 2^63 is exactly representable; everything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// A decimal integer at the start of s, after white space other than a line
// feed; whatever follows the digits is ignored.
StatusOr<int64_t> leadingInteger(std::string_view s) {
  const auto none = [] { return Status::invalidArgument("does not start with a whole number"); };
  const auto tooLarge = [] {
    return Status::invalidArgument("a whole number past the range of 64 bits");
  };
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') return none();
    char32_t cp;
    const size_t n = utf8Sequence(s, i, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    i += n;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t start = i;
  // Accumulated as a negative number, whose range includes INT64_MIN.
  int64_t v = 0;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (v < lowest / 10 || v * 10 < lowest + digit) return tooLarge();
    v = v * 10 - digit;
  }
  if (i == start) return none();
  if (!negative) {
    if (v == lowest) return tooLarge();
    v = -v;
  }
  return v;
}

// The argument of that exact name, or nullptr.
const nlohmann::json* argumentNamed(const Arguments& a, std::string_view name) {
  if (!a.is_object()) return nullptr;
  const auto it = a.find(std::string(name));
  return it == a.end() ? nullptr : &*it;
}

}  // namespace

std::string tekst(const Arguments& a, std::string_view name, std::string_view defaultValue) {
  const nlohmann::json* v = argumentNamed(a, name);
  if (v == nullptr || !v->is_string()) return std::string(defaultValue);
  const std::string_view t = trimSpace(v->get_ref<const std::string&>());
  return std::string(t.empty() ? defaultValue : t);
}

int64_t liczba(const Arguments& a, std::string_view name, int64_t defaultValue) {
  const nlohmann::json* v = argumentNamed(a, name);
  if (v == nullptr) return defaultValue;
  if (v->is_number()) return truncated(v->get<double>());
  // Lenient: a text that is no number takes the default, whatever the reason.
  if (v->is_string())
    if (const StatusOr<int64_t> n = leadingInteger(v->get_ref<const std::string&>()); n.ok())
      return *n;
  return defaultValue;
}

std::string segment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("-_.~$&+:=@", c) != nullptr)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

StatusOr<std::string> idForPath(std::string_view argument, std::string id) {
  if (id == "." || id == "..")
    return Status::invalidArgument(std::string(argument) + " \"" + id +
                                   "\" is not a valid id; \".\" and \"..\" are never ids");
  return id;
}

}  // namespace tarvok
