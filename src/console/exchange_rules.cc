// SPDX-License-Identifier: Apache-2.0
#include "console/exchange_rules.h"

#include <cstring>

#include "base/ascii.h"
#include "base/build_info.h"
#include "base/utf8.h"

namespace tarvok {
namespace {

// The most of a refusal's body quoted in its message.
constexpr size_t kMaxExcerpt = 300;

// The bytes a form-encoded query writes as they are, besides letters and digits.
constexpr std::string_view kFormKeeps = "-_.~";

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\n' || c == '\r') {
      // A break at the start or after a space adds nothing, so "a\r\nb" becomes "a b" with a
      // single space.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A name with several values is repeated, one pair for each: "x y" with 1 and 2 gives x+y=1&x+y=2.
// A name with no values leaves no trace.
std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {  // std::map: ascending byte order
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      appendPercentEncoded(out, name, kFormKeeps, SpaceAs::plus);
      out.push_back('=');
      appendPercentEncoded(out, value, kFormKeeps, SpaceAs::plus);
    }
  }
  return out;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (const char ch : m) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the zero byte in the set; taken as a plain C string, the set would
  // end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const std::string& userAgent() {
  static const std::string text = std::string("tarvok-mcp/") + wersja;
  return text;
}

StatusOr<std::string> resultOfReply(long status, std::string body, std::string_view path) {
  // A status without a case here, 204 included, goes on to the general refusal below.
  switch (status) {
    case 200:
    case 201:
    case 202:
      return body;
    case 401:
      return Status::refused(
          "authentication was rejected (401). In cloud mode set TARVOK_TOKEN to a console token "
          "from Settings; locally set TARVOK_COLLECTOR_SECRET to the [auth] secret from "
          "/etc/tarvok/collector.toml");
    case 403:
      return Status::refused(
          "this token is not allowed to do that (403); a read-only token cannot start profiling");
    case 404:
      return Status::refused("not found (404): check the site id, " + std::string(path));
  }
  // Trimmed before it is cut, so leading blanks don't use up the 300 bytes. The excerpt is a view
  // into body, hence the copy into the message.
  const std::string_view excerpt = trimSpace(body).substr(0, kMaxExcerpt);
  return Status::refused("console returned " + std::to_string(status) + ": " +
                         std::string(excerpt));
}

ConsoleOutcome outcomeOf(const StatusOr<std::string>& w, long status) {
  // A time-out, reset or unreachable service is decided by its code alone, even when a status had
  // arrived: a 200 whose body broke off counts as reset.
  if (!w) {
    switch (w.status().code()) {
      case StatusCode::kTimedOut:
        return ConsoleOutcome::elapsed;
      case StatusCode::kReset:
        return ConsoleOutcome::reset;
      case StatusCode::kUnreachable:
        return ConsoleOutcome::unreachable;
      default:
        break;  // refused: counted by its status below
    }
  }
  // Keeps the cast below within the five classes; a status of 0, for no reply, ends here.
  if (status < 100 || status > 599) return ConsoleOutcome::unreachable;
  // 404 / 100 - 1 is 3, which is s4xx. This relies on s1xx to s5xx staying the first five
  // enumerators.
  return static_cast<ConsoleOutcome>(status / 100 - 1);  // s1xx to s5xx, in order
}

}  // namespace tarvok
