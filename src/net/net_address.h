// SPDX-License-Identifier: Apache-2.0
// IP addresses as HTTP mode meets them: the socket peer, X-Forwarded-For
// entries, the listen address and the Host and Origin of a request.
//
// Every function here is pure. Text that is not an address is refused (an
// invalid-argument Status saying why, or false for the checks), never with
// an exception. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always read
// as the IPv4 address it carries, so one host has one form whichever socket
// family it came through.
//
// A client key (addressKey) is the canonical text that identifies one caller
// for the demo limit and the call log:
//   IPv4  dotted decimal                   203.0.113.5
//   IPv6  its /64 prefix, RFC 5952 text     2001:db8::/64
// An IPv6 host usually holds a whole /64, so a finer key would let it be as
// many clients as it likes.
#ifndef TARVOK_NET_ADDRESS_H_
#define TARVOK_NET_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/status.h"

namespace tarvok {

using IpAddress = boost::asio::ip::address;

// An address written as a bare address (1.2.3.4, 2001:DB8::5, ::ffff:1.2.3.4),
// with a port (1.2.3.4:443, [2001:db8::5]:443) or in brackets without one
// ([2001:db8::5]). IPv4 must be four decimal parts; an IPv6 zone (%eth0),
// white space, host names and a port past 65535 are refused. A mapped IPv6
// address comes back as IPv4.
StatusOr<IpAddress> readAddress(std::string_view text);

// A socket peer as text, "host:port": a mapped address as the IPv4 address it
// carries, IPv6 in brackets ([2001:db8::5]:443). readAddress reads it back.
std::string peerText(const IpAddress& a, unsigned short port);

// The client key of an address (see above).
std::string addressKey(const IpAddress& a);

// The client key of an address in any form readAddress accepts.
StatusOr<std::string> addressKey(std::string_view text);

// A list of networks, for the proxies whose X-Forwarded-For is believed.
class TrustedNetworks {
 public:
  // Loopback (127.0.0.0/8, ::1), the private ranges (10.0.0.0/8,
  // 172.16.0.0/12, 192.168.0.0/16, fc00::/7) and link-local (169.254.0.0/16,
  // fe80::/10).
  static TrustedNetworks defaults();

  // Whether a is in one of the networks. A mapped address is judged as the
  // IPv4 address it carries (readAddress has already made it one).
  bool contains(const IpAddress& a) const;

  // Adds a network; host bits below its prefix are ignored. A network of
  // mapped addresses (::ffff:0:0/96 or narrower) is added as the IPv4 one.
  void add(const boost::asio::ip::network_v4& n);
  void add(const boost::asio::ip::network_v6& n);

 private:
  std::vector<boost::asio::ip::network_v4> v4;  // each in canonical form
  std::vector<boost::asio::ip::network_v6> v6;
};

// A listen address (TARVOK_HTTP_ADDR, TARVOK_METRICS_ADDR) split for the
// resolver: host, empty for every interface, an IPv6 one without its
// brackets; port, a number or a service name, "0" (any) when left empty.
struct ListenAddress {
  std::string host;
  std::string port;
};

// Splits host:port or [host]:port. The port is left to the resolver, and a
// bare IPv6 address is refused, since its last colon cannot be told from the
// port's. The messages are those the listener shows after the address:
// "missing ']' in address", "missing port in address", "too many colons in
// address". (readAddress reads the other kind of address: a peer's or a
// header's, where the port is optional and must be a number.)
StatusOr<ListenAddress> splitListenAddress(std::string_view address);

// Reads a comma-separated list of networks: CIDR (10.0.0.0/8, fd00::/8) or a
// bare address for a single host (192.0.2.7, ::1). Host bits below the prefix
// are ignored (10.1.2.3/8 is 10.0.0.0/8); white space around entries is
// allowed. A value that is empty or only white space means defaults(); the
// word "none" means an empty list, so that X-Forwarded-For is never believed.
// An empty entry or one that is not a network is an error; its message is
// one line, without the variable's name.
StatusOr<TrustedNetworks> readNetworks(std::string_view text);

// ---- loopback checks against DNS rebinding -----------------------------------
//
// A service listening on loopback only is reachable from the browser on the
// same machine, and a page of any site can reach it once its own host name
// resolves to 127.0.0.1. Such requests show themselves by a Host that is
// not a loopback name, or an Origin that is not a loopback origin.

// Whether a listener bound to a serves loopback only: a is in 127.0.0.0/8,
// is ::1, or is a mapped 127.x.x.x. What was bound decides, not how the
// listen address was written (localhost binds 127.0.0.1); the unspecified
// addresses (every interface) are not loopback.
bool isLoopback(const IpAddress& a);

// Whether a Host header value names this machine through loopback:
// localhost in any case, 127.x.x.x or [::1] (or a mapped 127.x.x.x in
// brackets), each with or without a port. "localhost." (the absolute form
// of the same name) counts too; "sub.localhost" and an empty value do not.
bool isLoopbackHost(std::string_view host);

// Whether an Origin header value is http or https to a loopback host as
// isLoopbackHost reads it: http://localhost:3000, https://127.0.0.1,
// http://[::1]:8080. "null", a path or user info, and any other origin are not.
bool isLoopbackOrigin(std::string_view origin);

// Whether a request to a loopback listener may be served: its Host is a
// loopback name and its Origin, when the request has one, a loopback origin.
bool loopbackRequestAllowed(std::string_view host, std::optional<std::string_view> origin);

}  // namespace tarvok

#endif  // TARVOK_NET_ADDRESS_H_
