// SPDX-License-Identifier: Apache-2.0
// The demo counter, the client address rule and the call log of HTTP mode.
#include "http_limits.h"

#include <algorithm>

#include "ascii.h"
#include "log.h"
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

licznikMinutowy::decyzja licznikMinutowy::sprawdz(std::string_view klucz, int64_t count) {
  // Declared before the lock so that the old minute's keys are freed after
  // it is released: tens of thousands of them need not hold up other callers.
  std::unordered_map<std::string, int64_t> stare;
  std::lock_guard<std::mutex> l(mu);
  const auto teraz = zegar();
  const auto minuta = startMinuty(teraz);
  if (minuta > okno) {
    okno = minuta;
    // A swap with a fresh map: clear() would keep the bucket array of the
    // busiest minute for good.
    stare.swap(licz);
  }
  const int64_t n = licz[std::string(klucz)] += count;
  const auto doKonca =
      std::chrono::ceil<std::chrono::seconds>(okno + std::chrono::minutes(1) - teraz).count();
  return {naMin >= n, static_cast<int>(std::max<int64_t>(1, doKonca))};
}

licznikMinutowy::zajetosc licznikMinutowy::stan() const {
  std::lock_guard<std::mutex> l(mu);
  return {licz.size(), licz.bucket_count()};
}

std::shared_ptr<licznikMinutowy> nowyLicznik(int64_t naMin, licznikMinutowy::Zegar zegar) {
  return std::make_shared<licznikMinutowy>(naMin, std::move(zegar));
}

// ---- adresKlienta ---------------------------------------------------------

namespace {

// The socket peer as an address. The zone of a link-local peer is dropped:
// the key is a /64 prefix, which a zone does not change.
std::optional<adresIP> adresGniazda(std::string_view zdalny) {
  if (zdalny.size() > 128) return std::nullopt;
  std::string s(zdalny);
  if (const size_t zone = s.find('%'); zone != std::string::npos) {
    const size_t end = s.find(']', zone);
    s.erase(zone, end == std::string::npos ? std::string::npos : end - zone);
  }
  return czytajAdres(s);
}

}  // namespace

std::string adresKlienta(const sieciZaufane& zaufane, std::string_view forwardedFor,
                         std::string_view zdalny) {
  const auto gniazdo = adresGniazda(zdalny);
  if (!gniazdo) return std::string(kNieznanyKlient);
  // Only a proxy of ours may speak for the client; anyone else could pick a
  // new address per request and slip past the demo limit.
  if (!zaufane.zawiera(*gniazdo)) return kluczAdresu(*gniazdo);
  adresIP ostatni = *gniazdo;  // the last address walked
  std::string_view reszta = forwardedFor;
  while (!reszta.empty()) {
    const size_t comma = reszta.rfind(',');
    const std::string_view wpis =
        trimSpace(comma == std::string_view::npos ? reszta : reszta.substr(comma + 1));
    reszta = comma == std::string_view::npos ? std::string_view() : reszta.substr(0, comma);
    if (wpis.empty()) continue;
    const auto a = czytajAdres(wpis);
    // Whoever wrote a non-address there is not a proxy we know: nothing to
    // its left can be believed.
    if (!a) break;
    if (!zaufane.zawiera(*a)) return kluczAdresu(*a);
    ostatni = *a;
  }
  return kluczAdresu(ostatni);
}

std::string adresKlienta(std::string_view forwardedFor, std::string_view zdalny) {
  static const sieciZaufane domyslne = sieciZaufane::domyslne();
  return adresKlienta(domyslne, forwardedFor, zdalny);
}

// ---- call log -------------------------------------------------------------

namespace {

// Everything that could end a line or is not UTF-8 is written as an escape,
// so that one message is one physical line of valid UTF-8 whatever its
// fields hold: C0 controls and DEL as \n, \r, \t or \xHH, each
// byte of an invalid sequence as \xHH, C1 controls (NEL among them) and the
// line and paragraph separators U+2028 and U+2029 as \uHHHH.
void dopiszBezpiecznie(std::string& out, std::string_view s) {
  const auto bajt = [&](unsigned char c) {
    out.append("\\x");
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0xF]);
  };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(s[i++]);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: bajt(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8Sequence(s, i, &cp);
    if (n == 0) {
      for (const size_t end = i + invalidSubpart(s, i); i < end; ++i)
        bajt(static_cast<unsigned char>(s[i]));
      continue;
    }
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0xF]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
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

std::string nazwaKlienta(std::string_view userAgent, std::string_view klientInfo) {
  const std::string_view v = klientInfo.empty() ? userAgent : klientInfo;
  if (trimSpace(v).empty()) return "?";
  std::string slowo(pierwszeSlowo(v));
  std::erase(slowo, '"');
  return slowo;
}

}  // namespace

std::string liniaWywolania(bool demo, std::string_view adres, std::string_view userAgent,
                           std::chrono::nanoseconds czas, const rpcError* blad,
                           std::string_view metoda, std::string_view narzedzie,
                           std::string_view klientInfo) {
  std::string l = "mcp metoda=";
  dopiszBezpiecznie(l, metoda);
  l.append(" narzedzie=");
  dopiszBezpiecznie(l, narzedzie);
  l.append(" klient=");
  dopiszBezpiecznie(l, nazwaKlienta(userAgent, klientInfo));
  l.append(demo ? " demo=true adres=" : " demo=false adres=");
  dopiszBezpiecznie(l, adres);
  l.append(" ms=");
  l.append(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(czas).count()));
  l.append(blad ? " blad=" + std::to_string(blad->Code) : std::string(" ok"));
  l.push_back('\n');
  return l;
}

void zapiszWywolanie(bool demo, std::string_view adres, std::string_view userAgent,
                     std::chrono::nanoseconds czas, const rpcError* blad, std::string_view metoda,
                     std::string_view narzedzie, std::string_view klientInfo) {
  writeStderrLine(liniaWywolania(demo, adres, userAgent, czas, blad, metoda, narzedzie, klientInfo));
}

}  // namespace tarvok
