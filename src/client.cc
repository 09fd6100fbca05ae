#include "client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "answer.h"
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
bool leadingInteger(std::string_view s, int64_t* out) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') return false;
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
    if (v < lowest / 10 || v * 10 < lowest + digit) return false;
    v = v * 10 - digit;
  }
  if (i == start) return false;
  if (!negative) {
    if (v == lowest) return false;
    v = -v;
  }
  *out = v;
  return true;
}

const nlohmann::json* member(const Argumenty& a, std::string_view nazwa) {
  if (!a.is_object()) return nullptr;
  const auto it = a.find(std::string(nazwa));
  return it == a.end() ? nullptr : &*it;
}

// ---- the exchange with the service ----------------------------------------

constexpr size_t maxBody = 8388608;
constexpr size_t maxExcerpt = 300;

// Messages reach the agent as one line, whatever a library put into them.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void appendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

std::string encodeQuery(const Zapytanie& query) {
  std::string out;
  for (const auto& [name, values] : query) {  // std::map: ascending byte order
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      appendFormEscaped(out, name);
      out.push_back('=');
      appendFormEscaped(out, value);
    }
  }
  return out;
}

// An HTTP method must be a token; anything else could rewrite the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (const char ch : m) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool asciiPrefix(std::string_view line, std::string_view lowerPrefix) {
  if (line.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// What one transfer has seen so far. The header callback tells apart the
// responses that libcurl follows from the final one, because a failure after
// the final response's headers is reported differently from no answer at all.
struct Transfer {
  std::string body;
  bool cut = false;           // the body reached maxBody and the rest was dropped
  int status = 0;             // of the header block being read
  bool location = false;      // that block carries a Location header
  bool finalHeaders = false;  // the headers of a response that is not followed arrived
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (asciiPrefix(line, "http/")) {
    const size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->location = false;
    t->finalHeaders = false;
    t->body.clear();
    t->cut = false;
  } else if (asciiPrefix(line, "location:")) {
    t->location = !trimSpace(line.substr(9)).empty();
  } else if (asciiPrefix(line, "content-length:")) {
    const long long cl = std::atoll(std::string(line.substr(15)).c_str());
    if (cl > 0) t->body.reserve(std::min<size_t>(static_cast<size_t>(cl), maxBody));
  } else if (line == "\r\n" || line == "\n") {
    const bool followed = t->status >= 300 && t->status < 400 && t->location;
    t->finalHeaders = t->status >= 200 && !followed;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = maxBody - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Stop reading here: the rest would only be dropped, and a huge answer
  // should not keep the exchange busy.
  t->body.append(data, room);
  t->cut = true;
  return 0;
}

std::once_flag curlInit;

// One handle per thread. Its connection cache outlives each request (reset
// keeps it), so every klient used on a thread shares that thread's
// connections to the service.
class Handle {
 public:
  Handle() {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// Loopback never goes through a proxy, whatever the environment says about
// other hosts: the collector listens on this machine.
const std::string& noProxy() {
  static const std::string list = [] {
    std::string l;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        l = v;
        break;
      }
    }
    if (l == "*") return l;
    if (!l.empty()) l.push_back(',');
    l.append("localhost,127.0.0.0/8,::1");
    return l;
  }();
  return list;
}

// libcurl's own words: the detailed text of the error buffer when it has
// one, else the generic text of the code.
std::string curlMessage(CURLcode rc, const char* errbuf) {
  const std::string_view detail = trimSpace(errbuf);
  return oneLine(detail.empty() ? std::string_view(curl_easy_strerror(rc)) : detail);
}

Wynik byStatus(long status, std::string body, std::string_view sciezka) {
  switch (status) {
    case 200:
    case 201:
    case 202:
      return Wynik::ok(std::move(body));
    case 401:
      return Wynik::porazka(
          "authentication was rejected (401). In cloud mode set TARVOK_TOKEN to a console token "
          "from Settings; locally set TARVOK_COLLECTOR_SECRET to the [auth] secret from "
          "/etc/tarvok/collector.toml");
    case 403:
      return Wynik::porazka(
          "this token is not allowed to do that (403); a read-only token cannot start profiling");
    case 404:
      return Wynik::porazka("not found (404): check the site id, " + std::string(sciezka));
  }
  const std::string_view excerpt = trimSpace(body).substr(0, maxExcerpt);
  return Wynik::porazka("console returned " + std::to_string(status) + ": " + std::string(excerpt));
}

// The method and its body on the handle. A POST without a body still sends
// an empty one, and loses libcurl's default form Content-Type.
void setMethod(CURL* h, std::string_view metoda, const std::string* body, curl_slist** headers) {
  const bool post = metoda == "POST";
  if (body != nullptr || post || metoda == "PUT" || metoda == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    if (body == nullptr) *headers = curl_slist_append(*headers, "Content-Type:");
    // CUSTOMREQUEST would keep the word across a 303; a plain POST turns
    // into a GET there as it should.
    if (!post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(metoda).c_str());
  } else if (metoda == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (metoda != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(metoda).c_str());
  }
}

// The parser's complaint about url, or nothing when libcurl can use it. Any
// syntactically valid scheme passes here: the transfer itself then refuses
// everything but http and https, as an unreachable service.
std::string urlProblem(const std::string& url) {
  if (url.find('\0') != std::string::npos) return "invalid URL: it contains a NUL byte";
  CURLU* u = curl_url();
  if (u == nullptr) return "invalid URL: out of memory";
  const CURLUcode rc =
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return "";
  return oneLine("invalid URL \"" + url + "\": " + curl_url_strerror(rc));
}

}  // namespace

klient::klient(std::string baza, ZrodloTokenu token, std::chrono::milliseconds limit)
    : baza_(std::move(baza)), token_(std::move(token)), limit_(limit) {
  while (!baza_.empty() && baza_.back() == '/') baza_.pop_back();
}

Wynik klient::zapytaj(std::string_view metoda, std::string_view sciezka, const Zapytanie& query,
                      const std::string* body) const {
  if (metoda.empty()) metoda = "GET";
  if (!validMethod(metoda))
    return Wynik::porazka(oneLine("invalid method \"" + std::string(metoda) + "\""));
  std::string url = baza_;
  url.append(sciezka);
  if (!query.empty()) {
    url.push_back('?');
    url.append(encodeQuery(query));
  }
  if (std::string problem = urlProblem(url); !problem.empty()) return Wynik::porazka(problem);

  const std::string token = token_ ? token_() : std::string();
  if (!validHeaderValue(token))
    return Wynik::porazka(
        oneLine("cannot reach " + baza_ + ": the token is not a valid header value"));

  CURL* h = threadHandle();
  if (h == nullptr) return Wynik::porazka(oneLine("cannot reach " + baza_ + ": out of memory"));

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  setMethod(h, metoda, body, &headers);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = "";
  static const std::string userAgent = std::string("tarvok-mcp/") + wersja;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An escaped id may still be ".."; it must reach the service as written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without CURLOPT_UNRESTRICTED_AUTH libcurl drops our Authorization header
  // as soon as a redirect leaves the first request's host, port or scheme.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy().c_str());
  // A proxy's answer to CONNECT must not pass for the service's headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Forget this request's options (they point into this frame) but keep the
  // connections for the next one.
  curl_easy_reset(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    const std::string message = curlMessage(rc, errbuf);
    if (!t.finalHeaders || rc == CURLE_TOO_MANY_REDIRECTS)
      return Wynik::porazka(oneLine("cannot reach " + baza_ + ": " + message));
    return Wynik::porazka(message);
  }
  // libcurl takes a connection that closes inside the header block for a
  // complete answer with an empty body; no final response arrived.
  if (!t.finalHeaders)
    return Wynik::porazka(
        "cannot reach " + baza_ + ": the connection closed in the middle of the answer's headers");
  return byStatus(status, std::move(t.body), sciezka);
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
  const nlohmann::json* v = member(a, nazwa);
  if (v == nullptr || !v->is_string()) return std::string(domyslny);
  const std::string_view t = trimSpace(v->get_ref<const std::string&>());
  return std::string(t.empty() ? domyslny : t);
}

int64_t liczba(const Argumenty& a, std::string_view nazwa, int64_t domyslny) {
  const nlohmann::json* v = member(a, nazwa);
  if (v == nullptr) return domyslny;
  if (v->is_number()) return truncated(v->get<double>());
  int64_t n;
  if (v->is_string() && leadingInteger(v->get_ref<const std::string&>(), &n)) return n;
  return domyslny;
}

std::string segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("-_.~$&+:=@", c) != nullptr)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace tarvok
