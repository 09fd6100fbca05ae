// SPDX-License-Identifier: Apache-2.0
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tarvok {

// Turns strings, doubles and whole JSON trees into text appended to a buffer the caller owns.
// writeCompact walks a tree recursively, handing keys and string values to writeString and floats
// to writeNumber, while quoted and compact begin with an empty string and return it. The appending
// functions never clear the buffer, so several calls can build one message.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes that need no escaping
  const auto flush = [&](size_t i) { out.append(s.data() + run, i - run); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = utf8Sequence(s, i, &cp);
      if (n > 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      // Copies the bytes before this sequence first, so that they precede its replacement in the
      // output.
      flush(i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        i += invalidSubpart(s, i);
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      }
      // Moves past the replaced bytes; otherwise the next flush would copy them raw after their
      // replacement.
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0xF]);
    }
    run = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

void writeNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Negative zero compares equal to 0 as well, so it is written without a sign.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits and the decimal exponent, then the layout of
  // ECMAScript's Number::toString.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so the '+' in an exponent such as e+03 is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    // 1500 arrives as 1.5e+03: digits 15, k 2, n 4, so two zeros follow.
    out.append(digits).append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // 12.5 has digits 125 and n 2: "12", the point, then "5".
    out.append(digits, 0, static_cast<size_t>(n)).push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00015 has digits 15 and n -3, so three zeros follow the point.
    out.append("0.").append(static_cast<size_t>(-n), '0').append(digits);
  } else {
    // One digit stands before the point, so the exponent is n - 1: 1e21 has n 22 and becomes
    // 1e+21.
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out.append(std::to_string(std::abs(n - 1)));
  }
}

void writeCompact(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out.append("null"); break;
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    // Integers bypass writeNumber because a double cannot hold every integer beyond 2^53.
    case T::number_integer: out.append(std::to_string(v.get<int64_t>())); break;
    case T::number_unsigned: out.append(std::to_string(v.get<uint64_t>())); break;
    case T::number_float: writeNumber(out, v.get<double>()); break;
    case T::string: writeString(out, v.get_ref<const std::string&>()); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        writeCompact(out, e);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        writeCompact(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out.append("null"); break;  // binary and discarded values never occur
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

std::string compact(const nlohmann::json& v) {
  std::string out;
  writeCompact(out, v);
  return out;
}

}  // namespace tarvok
