// SPDX-License-Identifier: Apache-2.0
#include "http/client_address.h"

#include "base/utf8.h"

namespace tarvok {

namespace {

// The socket peer as an address. The zone of a link-local peer is dropped:
// the key is a /64 prefix, which a zone does not change.
StatusOr<IpAddress> parsePeerAddress(std::string_view remote) {
  if (remote.size() > 128) return Status::invalidArgument("longer than any address");
  std::string s(remote);
  if (const size_t zone = s.find('%'); zone != std::string::npos) {
    const size_t end = s.find(']', zone);
    s.erase(zone, end == std::string::npos ? std::string::npos : end - zone);
  }
  return readAddress(s);
}

}  // namespace

std::string adresKlienta(const TrustedNetworks& trusted, std::string_view forwardedFor,
                         std::string_view remote) {
  const StatusOr<IpAddress> socket = parsePeerAddress(remote);
  if (!socket) return std::string(kUnknownClient);
  // Only a proxy of ours may speak for the client; anyone else could pick a
  // new address per request and slip past the demo limit.
  if (!trusted.contains(*socket)) return addressKey(*socket);
  IpAddress last = *socket;  // the last address walked
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry =
        trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (entry.empty()) continue;
    const StatusOr<IpAddress> a = readAddress(entry);
    // Whoever wrote a non-address there is not a proxy we know: nothing to
    // its left can be believed.
    if (!a) break;
    if (!trusted.contains(*a)) return addressKey(*a);
    last = *a;
  }
  return addressKey(last);
}

}  // namespace tarvok
