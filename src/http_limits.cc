// The demo counter, the client address rule and the call log of HTTP mode.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <simdjson.h>

#include "http_limits.h"
#include "utf8.h"

namespace tarvok {

// ---- licznikMinutowy ------------------------------------------------------

namespace {

std::chrono::system_clock::time_point startMinuty(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t);
}

}  // namespace

licznikMinutowy::licznikMinutowy(int64_t limit, Zegar z)
    : okno(startMinuty(z())), naMin(limit), zegar(std::move(z)) {}

bool licznikMinutowy::wolno(std::string_view klucz) {
  std::lock_guard<std::mutex> l(mu);
  const auto minuta = startMinuty(zegar());
  if (minuta > okno) {
    okno = minuta;
    licz = {};  // drops the old minute's keys and their memory at once
  }
  const int64_t n = ++licz[std::string(klucz)];
  return naMin >= n;
}

std::shared_ptr<licznikMinutowy> nowyLicznik(int64_t naMin, licznikMinutowy::Zegar zegar) {
  return std::make_shared<licznikMinutowy>(naMin, std::move(zegar));
}

// ---- adresKlienta ---------------------------------------------------------

namespace {

bool prywatny4(const unsigned char a[4]) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool prywatny6(const unsigned char a[16]) {
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, mapped, 12) == 0) return prywatny4(a + 12);
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loopback, 16) == 0) return true;
  return (a[0] & 0xFE) == 0xFC ||                  // fc00::/7, unique local
         (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);  // fe80::/10, link-local
}

// Go's net.SplitHostPort, host only: nullopt when s is not host:port.
std::optional<std::string_view> hostZAdresu(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':')
      return std::nullopt;
    const std::string_view host = s.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (s.find_first_of("[]", end + 1) != std::string_view::npos) return std::nullopt;
    return host;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (s.find_first_of("[]", colon + 1) != std::string_view::npos) return std::nullopt;
  return host;
}

std::string_view socketHost(std::string_view zdalny) {
  return hostZAdresu(zdalny).value_or(zdalny);
}

}  // namespace

bool adresPrywatny(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  std::string h(host);
  if (h.find(':') != std::string::npos) {
    if (const size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    unsigned char a[16];
    return inet_pton(AF_INET6, h.c_str(), a) == 1 && prywatny6(a);
  }
  unsigned char a[4];
  return inet_pton(AF_INET, h.c_str(), a) == 1 && prywatny4(a);
}

std::string adresKlienta(std::string_view forwardedFor, std::string_view zdalny) {
  const std::string_view host = socketHost(zdalny);
  // Only a proxy of ours may speak for the client; anyone else could pick a
  // new address per request and slip past the demo limit.
  if (forwardedFor.empty() || !adresPrywatny(host)) return std::string(host);
  std::string_view najdalszy;  // the left-most non-empty entry seen so far
  std::string_view reszta = forwardedFor;
  while (true) {
    const size_t comma = reszta.rfind(',');
    const std::string_view wpis =
        trimSpace(comma == std::string_view::npos ? reszta : reszta.substr(comma + 1));
    if (!wpis.empty()) {
      if (!adresPrywatny(wpis)) return std::string(wpis);
      najdalszy = wpis;
    }
    if (comma == std::string_view::npos) break;
    reszta = reszta.substr(0, comma);
  }
  return std::string(najdalszy.empty() ? host : najdalszy);
}

// ---- call log -------------------------------------------------------------

namespace {

// Control bytes written as escapes, so that one message is one physical line
// whatever its method or tool name holds.
void dopiszBezpiecznie(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\x");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
}

// Member names match as encoding/json matches them: ASCII letters without
// regard to case, and the four non-ASCII letters that fold onto ASCII ones.
bool rownaNazwa(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
    } else {
      char32_t cp = 0;
      const size_t n = utf8Sequence(key, i, &cp);
      if (n == 0) return false;
      i += n;
      if (cp == 0x017F) folded = 'S';
      else if (cp == 0x212A) folded = 'K';
      else if (cp == 0x0130 || cp == 0x0131) folded = 'I';
      else return false;
    }
    const char want = static_cast<char>(name[j] >= 'a' && name[j] <= 'z' ? name[j] - 32 : name[j]);
    if (folded != want) return false;
    ++j;
  }
  return i == key.size() && j == name.size();
}

// The string members of params that the log needs. Reading is lenient: a
// member of the wrong type is skipped, later members override earlier ones.
struct czlonkowie {
  std::string name, clientName, clientVersion;
};

void czytajKlienta(simdjson::dom::element e, czlonkowie& c) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return;
  for (const auto field : o) {
    std::string_view s;
    if (field.value.get_string().get(s)) continue;
    if (rownaNazwa(field.key, "name")) c.clientName = s;
    else if (rownaNazwa(field.key, "version")) c.clientVersion = s;
  }
}

czlonkowie czytajParams(std::string_view params) {
  czlonkowie c;
  if (params.empty()) return c;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(fixUtf8(params)).get(doc)) return c;
  simdjson::dom::object o;
  if (doc.get_object().get(o)) return c;
  for (const auto field : o) {
    if (rownaNazwa(field.key, "name")) {
      std::string_view s;
      if (!field.value.get_string().get(s)) c.name = s;
    } else if (rownaNazwa(field.key, "clientInfo")) {
      czytajKlienta(field.value, c);
    }
  }
  return c;
}

std::string_view pierwszeSlowo(std::string_view s) {
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = utf8Sequence(s, i, &cp);
    const bool space = n > 0 && isUnicodeSpace(cp);  // an invalid byte is no space
    if (space && start != std::string_view::npos) return s.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
    i += n > 0 ? n : 1;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string nazwaKlienta(std::string_view userAgent, const rpcRequest& r) {
  std::string v(userAgent);
  if (r.Method == "initialize") {
    const czlonkowie c = czytajParams(r.Params);
    if (!c.clientName.empty())
      v = c.clientVersion.empty() ? c.clientName : c.clientName + "/" + c.clientVersion;
  }
  if (trimSpace(v).empty()) return "?";
  std::string slowo(pierwszeSlowo(v));
  std::erase(slowo, '"');
  return slowo;
}

}  // namespace

std::string liniaWywolania(bool demo, std::string_view adres, std::string_view userAgent,
                           std::chrono::nanoseconds czas, const rpcError* blad,
                           const rpcRequest& r) {
  std::string narzedzie;
  if (r.Method == "tools/call") narzedzie = czytajParams(r.Params).name;
  std::string l = "mcp metoda=";
  dopiszBezpiecznie(l, r.Method);
  l.append(" narzedzie=");
  dopiszBezpiecznie(l, narzedzie);
  l.append(" klient=");
  dopiszBezpiecznie(l, nazwaKlienta(userAgent, r));
  l.append(demo ? " demo=true adres=" : " demo=false adres=");
  dopiszBezpiecznie(l, adres);
  l.append(" ms=");
  l.append(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(czas).count()));
  l.append(blad ? " blad=" + std::to_string(blad->Code) : std::string(" ok"));
  l.push_back('\n');
  return l;
}

void zapiszWywolanie(bool demo, std::string_view adres, std::string_view userAgent,
                     std::chrono::nanoseconds czas, const rpcError* blad, const rpcRequest& r) {
  const std::string l = liniaWywolania(demo, adres, userAgent, czas, blad, r);
  // One write per line: lines of concurrent requests never interleave.
  while (::write(STDERR_FILENO, l.data(), l.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace tarvok
