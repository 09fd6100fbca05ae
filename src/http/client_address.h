// SPDX-License-Identifier: Apache-2.0
// The client address rule of HTTP mode: which client a request counts as,
// for the demo limit and the call log. A pure function of its inputs; what a
// caller sends (X-Forwarded-For) reaches the key only as a canonical address.
#ifndef TARVOK_CLIENT_ADDRESS_H_
#define TARVOK_CLIENT_ADDRESS_H_

#include <string>
#include <string_view>

#include "net/net_address.h"

namespace tarvok {

// The key of a request whose socket peer is no IP address at all (a Unix
// socket, say): all such requests are one client.
inline constexpr std::string_view kUnknownClient = "nieznany";

// The client key of a request (addressKey of net_address.h), for the demo
// limit and the call log. remote is the socket peer as host:port, an IPv6
// host in brackets, a zone allowed; forwardedFor holds every X-Forwarded-For
// value of the request joined by ", " (empty when there is none).
//
// X-Forwarded-For is read only when the peer is one of the trusted proxies.
// Its entries are walked right to left, each an address with an optional
// port and brackets; entries of trusted are skipped and empty ones ignored.
// The key is that of the first entry outside trusted; when an entry is not
// an address the walk ends there and the key is the last address walked (or
// the peer's); when every entry is in trusted, the left-most one's. Header
// text never reaches the key except as a canonical address, and a peer that
// is no IP address gives kUnknownClient.
std::string adresKlienta(const TrustedNetworks& trusted, std::string_view forwardedFor,
                         std::string_view remote);

}  // namespace tarvok

#endif  // TARVOK_CLIENT_ADDRESS_H_
