// SPDX-License-Identifier: Apache-2.0
#include "tools/arguments.h"

#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "console/console_request.h"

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
  // from_chars reads a minus sign itself but never a plus, and it takes the
  // digits only as far as they go, which is what this reader wants.
  const size_t sign = i;
  const bool plus = i < s.size() && s[i] == '+';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return none();
  int64_t v = 0;
  const char* from = s.data() + (plus ? i : sign);
  const auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
  (void)end;  // whatever follows the digits is ignored
  if (ec == std::errc::result_out_of_range) return tooLarge();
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
  appendPercentEncoded(out, id, "-_.~$&+:=@");
  return out;
}

StatusOr<std::string> idForPath(std::string_view argument, std::string id) {
  if (id == "." || id == "..")
    return Status::invalidArgument(std::string(argument) + " \"" + id +
                                   "\" is not a valid id; \".\" and \"..\" are never ids");
  return id;
}

}  // namespace tarvok
