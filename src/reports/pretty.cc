// SPDX-License-Identifier: Apache-2.0
#include "reports/pretty.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "reports/reply.h"
#include "base/json_write.h"

namespace tarvok {
namespace {

constexpr size_t kMaxPretty = 60000;
constexpr std::string_view kPrettyNotice =
    "UWAGA: odpowiedź za duża i została urwana. Zawęź window_minutes albo limit.\n\n";
constexpr std::string_view kPrettyTail = "\n… (urwane)";

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeIndented(std::string& out, simdjson::dom::element v, int depth);

void writeObject(std::string& out, simdjson::dom::object obj, int depth) {
  // Keys in ascending byte order; with a key given twice the later value
  // wins, as it would in any map the answer is decoded into.
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
  members.reserve(obj.size());
  for (auto [key, value] : obj) members.emplace_back(key, value);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (members.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (out.size() > kMaxPretty) return;  // past the cap nothing more is shown
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    writeString(out, members[i].first);
    out.append(": ");
    writeIndented(out, members[i].second, depth + 1);
  }
  newline(out, depth);
  out.push_back('}');
}

void writeArray(std::string& out, simdjson::dom::array arr, int depth) {
  if (arr.begin() == arr.end()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (simdjson::dom::element e : arr) {
    if (out.size() > kMaxPretty) return;  // past the cap nothing more is shown
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    writeIndented(out, e, depth + 1);
  }
  newline(out, depth);
  out.push_back(']');
}

void writeIndented(std::string& out, simdjson::dom::element v, int depth) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    case T::OBJECT:
      writeObject(out, v.get_object().value_unsafe(), depth);
      break;
    case T::ARRAY:
      writeArray(out, v.get_array().value_unsafe(), depth);
      break;
    case T::STRING:
      writeString(out, v.get_string().value_unsafe());
      break;
    // Every number goes through a double, so that the agent sees the values
    // that a reader of the answer would compute with.
    case T::INT64:
      writeNumber(out, static_cast<double>(v.get_int64().value_unsafe()));
      break;
    case T::UINT64:
      writeNumber(out, static_cast<double>(v.get_uint64().value_unsafe()));
      break;
    case T::DOUBLE:
      writeNumber(out, v.get_double().value_unsafe());
      break;
    case T::BOOL:
      out.append(v.get_bool().value_unsafe() ? "true" : "false");
      break;
    case T::NULL_VALUE:
      out.append("null");
      break;
  }
}

}  // namespace

std::string ladnie(std::string_view body) {
  Document doc;
  // Text that is not JSON is shown as it came.
  if (!doc.parse(body).ok()) return std::string(body);
  std::string out;
  out.reserve(std::min(body.size() + body.size() / 2, kMaxPretty + 4096));
  // Writing stops soon after the cap, so a huge answer costs little more
  // than its parse.
  writeIndented(out, doc.root(), 0);
  if (out.size() <= kMaxPretty) return out;
  std::string cut;
  cut.reserve(kPrettyNotice.size() + kMaxPretty + kPrettyTail.size());
  cut.append(kPrettyNotice).append(out, 0, kMaxPretty).append(kPrettyTail);
  return cut;
}

}  // namespace tarvok
