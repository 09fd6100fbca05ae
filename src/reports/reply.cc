// SPDX-License-Identifier: Apache-2.0
#include "reports/reply.h"

#include <atomic>
#include <charconv>
#include <cstdint>

#include "base/utf8.h"

namespace tarvok {
namespace {

// True when the integer literal s (optional "-", digits) does not fit in
// int64 or uint64, which simdjson refuses as a whole document.
bool overflows(std::string_view s) {
  if (!s.empty() && s[0] == '-') {
    int64_t v;
    return std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc();
  }
  uint64_t v;
  return std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc();
}

// The text with every integer literal outside strings that overflows 64 bits
// turned into a decimal ("…0" becomes "…0.0"), so that it reads as the
// nearest double, as any other JSON reader of this program would take it.
std::string widenBigIntegers(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + (c == '-');
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      const bool plain = j == s.size() || (s[j] != '.' && s[j] != 'e' && s[j] != 'E');
      const std::string_view token = s.substr(i, j - i);
      out.append(token);
      if (plain && overflows(token)) out.append(".0");
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::atomic<size_t> keptParserBytes{size_t{1} << 20};

// The parser the thread's last document left behind, buffers and all.
thread_local std::unique_ptr<simdjson::dom::parser> spareParser;

}  // namespace

void keepParserBuffersUpTo(size_t bytes) {
  keptParserBytes.store(bytes, std::memory_order_relaxed);
}

Document::Document()
    : parser_(spareParser ? std::move(spareParser) : std::make_unique<simdjson::dom::parser>()) {}

Document::~Document() {
  if (!spareParser && parser_->capacity() <= keptParserBytes.load(std::memory_order_relaxed))
    spareParser = std::move(parser_);
}

Status Document::parse(std::string_view body) {
  // The parser checks UTF-8 itself; repair and read again only when it fails
  // for that, which keeps the common case to one pass.
  std::string fixed;
  auto result = parser_->parse(body.data(), body.size(), true);
  if (result.error() == simdjson::UTF8_ERROR) {
    fixed = fixUtf8(body);
    body = fixed;
    result = parser_->parse(body.data(), body.size(), true);
  }
  if (result.error() == simdjson::NUMBER_ERROR) {
    const std::string widened = widenBigIntegers(body);
    result = parser_->parse(widened.data(), widened.size(), true);
  }
  if (result.error())
    return Status::invalidArgument(std::string("not JSON: ") +
                                   simdjson::error_message(result.error()));
  root_ = result.value();
  return Status();
}

bool decode(simdjson::dom::element e, int64_t& out) {
  out = 0;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      out = e.get_int64().value_unsafe();
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      return true;
    default:
      // A uint64 is past INT64_MAX, and a double was written with a fraction
      // or an exponent: neither is an integer this program accepts.
      return false;
  }
}

bool decode(simdjson::dom::element e, double& out) {
  out = 0;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      out = static_cast<double>(e.get_int64().value_unsafe());
      return true;
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(e.get_uint64().value_unsafe());
      return true;
    case simdjson::dom::element_type::DOUBLE:
      // Adding zero turns -0.0 into 0: the parser reads -0 as the integer 0,
      // and a value must print the same however it was written.
      out = e.get_double().value_unsafe() + 0.0;
      return true;
    case simdjson::dom::element_type::NULL_VALUE:
      return true;
    default:
      return false;
  }
}

bool decode(simdjson::dom::element e, bool& out) {
  out = false;
  if (e.is_null()) return true;
  return !e.get_bool().get(out);
}

bool decode(simdjson::dom::element e, std::string_view& out) {
  out = {};
  if (e.is_null()) return true;
  return !e.get_string().get(out);
}

}  // namespace tarvok
