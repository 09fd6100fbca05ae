// SPDX-License-Identifier: Apache-2.0
#include "client_address.h"

#include <optional>

#include "utf8.h"

namespace tarvok {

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

}  // namespace tarvok
