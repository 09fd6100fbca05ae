// SPDX-License-Identifier: Apache-2.0
#include "client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "answer.h"
#include "ascii.h"
#include "transfer.h"
#include "json_write.h"
#include "utf8.h"

namespace tarvok {
namespace {

// ---- ladnie ---------------------------------------------------------------

constexpr size_t maxPretty = 60000;
constexpr std::string_view prettyNotice =
    "UWAGA: odpowiedź za duża i została urwana. Zawęź window_minutes albo limit.\n\n";
constexpr std::string_view prettyTail = "\n… (urwane)";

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
    if (out.size() > maxPretty) return;  // past the cap nothing more is shown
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
    if (out.size() > maxPretty) return;  // past the cap nothing more is shown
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

// ---- liczba ---------------------------------------------------------------

int64_t truncated(double d) {
  // 2^63 is exactly representable; everything at or past it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (d >= limit) return std::numeric_limits<int64_t>::max();
  if (d < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// A decimal integer at the start of s, after white space other than a line
// feed; whatever follows the digits is ignored.
std::optional<int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') return std::nullopt;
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
    if (v < lowest / 10 || v * 10 < lowest + digit) return std::nullopt;
    v = v * 10 - digit;
  }
  if (i == start) return std::nullopt;
  if (!negative) {
    if (v == lowest) return std::nullopt;
    v = -v;
  }
  return v;
}

// The argument of that exact name, or nullptr.
const nlohmann::json* argumentNamed(const Argumenty& a, std::string_view nazwa) {
  if (!a.is_object()) return nullptr;
  const auto it = a.find(std::string(nazwa));
  return it == a.end() ? nullptr : &*it;
}


// One handle per thread. Its connection cache outlives each request (reset
// keeps it), so every klient used on a thread shares that thread's
// connections to the service.
class Handle {
 public:
  Handle() {
    curlGlobalInit();
    h_ = curl_easy_init();
  }
  ~Handle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
};

CURL* threadHandle() {
  thread_local Handle handle;
  return handle.get();
}

}  // namespace

klient::klient(std::string baza, ZrodloTokenu token, std::chrono::milliseconds limit)
    : baza_(std::move(baza)), token_(std::move(token)), limit_(limit) {
  while (!baza_.empty() && baza_.back() == '/') baza_.pop_back();
}

Wynik klient::zapytaj(std::string_view metoda, std::string_view sciezka, const Zapytanie& query,
                      const std::string* body) const {
  Prosba p{std::string(metoda), std::string(sciezka), query, std::nullopt};
  if (body != nullptr) p.body = *body;
  return zapytaj(p);
}

Wynik klient::zapytaj(const Prosba& p) const {
  CURL* h = threadHandle();
  if (h == nullptr) return Wynik::porazka("cannot reach " + baza_ + ": out of memory");
  Wymiana w;
  if (Wynik gotowa = w.przygotuj(h, {baza_, token(), limit_}, p); gotowa.blad) return gotowa;
  const CURLcode rc = curl_easy_perform(h);
  Wynik out = w.wynik(h, rc);
  // Forget this request's options (they point into w) but keep the
  // connections for the next one.
  curl_easy_reset(h);
  return out;
}


std::shared_ptr<const klient> nowyKlientZTokenem(std::string baza, klient::ZrodloTokenu token) {
  return std::make_shared<const klient>(std::move(baza), std::move(token));
}

std::shared_ptr<const klient> nowyKlient(std::string baza, std::string token) {
  return nowyKlientZTokenem(std::move(baza), [token = std::move(token)] { return token; });
}

std::string ladnie(std::string_view body) {
  Dokument doc;
  if (!doc.parse(body)) return std::string(body);
  std::string out;
  out.reserve(std::min(body.size() + body.size() / 2, maxPretty + 4096));
  // Writing stops soon after the cap, so a huge answer costs little more
  // than its parse.
  writeIndented(out, doc.root(), 0);
  if (out.size() <= maxPretty) return out;
  std::string cut;
  cut.reserve(prettyNotice.size() + maxPretty + prettyTail.size());
  cut.append(prettyNotice).append(out, 0, maxPretty).append(prettyTail);
  return cut;
}

std::string tekst(const Argumenty& a, std::string_view nazwa, std::string_view domyslny) {
  const nlohmann::json* v = argumentNamed(a, nazwa);
  if (v == nullptr || !v->is_string()) return std::string(domyslny);
  const std::string_view t = trimSpace(v->get_ref<const std::string&>());
  return std::string(t.empty() ? domyslny : t);
}

int64_t liczba(const Argumenty& a, std::string_view nazwa, int64_t domyslny) {
  const nlohmann::json* v = argumentNamed(a, nazwa);
  if (v == nullptr) return domyslny;
  if (v->is_number()) return truncated(v->get<double>());
  if (v->is_string())
    if (const auto n = leadingInteger(v->get_ref<const std::string&>())) return *n;
  return domyslny;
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

Wynik idForPath(std::string_view argument, std::string id) {
  if (id == "." || id == "..")
    return Wynik::porazka(std::string(argument) + " \"" + id +
                          "\" is not a valid id; \".\" and \"..\" are never ids");
  return Wynik::ok(std::move(id));
}

}  // namespace tarvok
