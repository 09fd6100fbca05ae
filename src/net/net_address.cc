// SPDX-License-Identifier: Apache-2.0
// IP addresses, trusted networks and the loopback checks of HTTP mode.
#include "net/net_address.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tarvok {

namespace ip = boost::asio::ip;

namespace {

// The longest text worth parsing: a bracketed IPv6 address with an embedded
// IPv4 part and a port is 53 bytes. Anything longer is refused before any
// copy, however long the header that carried it.
constexpr size_t kLongest = 64;

// The one message for each way bareAddress refuses a text, so it doesn't tell which check failed.
Status notAnAddress() { return Status::invalidArgument("not an IP address"); }

// A bare address, exactly as written: no port, no brackets, no zone. The
// character check keeps white space and zone ids out, which the system's
// parser would otherwise take.
StatusOr<IpAddress> bareAddress(std::string_view s) {
  if (s.empty() || s.size() > kLongest) return notAnAddress();
  if (s.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return notAnAddress();
  // Given an error code, make_address reports failure through it instead of throwing, which keeps
  // exceptions out of every reader built on this.
  boost::system::error_code ec;
  const IpAddress a = ip::make_address(std::string(s), ec);
  if (ec) return notAnAddress();
  return a;
}

IpAddress unmapped(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// A decimal port, 0 to 65535.
bool port(std::string_view s) {
  unsigned n = 0;
  // Five digits make at most 99999, so the number cannot overflow n before the range check.
  if (s.empty() || s.size() > 5) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Requiring end to reach the last character refuses "80x", where from_chars would stop happily
  // after 80.
  return ec == std::errc() && end == s.data() + s.size() && n <= 65535;
}

// The host of host:port, [host]:port, [host] or a bare host; refused when
// the port is not a number or the brackets do not close. A host with more
// than one colon and no brackets is an IPv6 address without a port.
StatusOr<std::string_view> withoutPort(std::string_view s) {
  const auto badPort = [] {
    return Status::invalidArgument("a port that is not a number from 0 to 65535");
  };
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return Status::invalidArgument("missing ']'");
    const std::string_view rest = s.substr(end + 1);
    // After the bracket comes either nothing or a colon and a port: "[::1]x" and "[::1]:" both
    // fail here.
    if (!rest.empty() && (rest.front() != ':' || !port(rest.substr(1)))) return badPort();
    const std::string_view host = s.substr(1, end - 1);
    if (host.find(':') == std::string_view::npos)
      return Status::invalidArgument("brackets hold an IPv6 address only");
    // A view into s, valid only as long as the caller's text. Nothing has yet checked that it is
    // an address; the callers do.
    return host;
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return s;
  }
  if (!port(s.substr(colon + 1))) return badPort();
  return s.substr(0, colon);
}

bool localhostName(std::string_view s) {
  return equalFoldAscii(s, "localhost") || equalFoldAscii(s, "localhost.");
}

// localhost, or a loopback address written bare.
bool loopbackHost(std::string_view host) {
  if (localhostName(host)) return true;
  const StatusOr<IpAddress> a = bareAddress(host);
  return a.ok() && unmapped(*a).is_loopback();
}

}  // namespace

std::string peerText(const IpAddress& a, unsigned short port) {
  const IpAddress plain = unmapped(a);
  const std::string host = plain.to_string();
  return plain.is_v6() ? "[" + host + "]:" + std::to_string(port)
                       : host + ":" + std::to_string(port);
}

StatusOr<IpAddress> readAddress(std::string_view text) {
  // Measured over the whole text, brackets and port included; bareAddress later measures the host
  // alone.
  if (text.size() > kLongest) return Status::invalidArgument("longer than any address");
  const StatusOr<std::string_view> host = withoutPort(text);
  if (!host) return host.status();
  const StatusOr<IpAddress> a = bareAddress(*host);
  if (!a) return a.status();
  return unmapped(*a);
}

std::string addressKey(const IpAddress& address) {
  // Without this step every mapped address would share the key ::/64, since its first eight bytes
  // are all zero.
  const IpAddress a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  ip::address_v6::bytes_type b = a.to_v6().to_bytes();
  // Bytes are in network order, so clearing the last eight keeps the /64 prefix:
  // 2001:db8:0:1:a:b:c:d gives 2001:db8:0:1::/64. The address rebuilt from bytes carries no zone
  // either.
  std::fill(b.begin() + 8, b.end(), 0);
  return ip::address_v6(b).to_string() + "/64";
}

StatusOr<std::string> addressKey(std::string_view text) {
  const StatusOr<IpAddress> a = readAddress(text);
  if (!a) return a.status();
  return addressKey(*a);
}

// ---- TrustedNetworks -------------------------------------------------------------

TrustedNetworks TrustedNetworks::defaults() {
  // The result is dereferenced unchecked, so each entry of this literal must parse. It must also
  // stay non-empty, because readNetworks answers empty text by calling defaults() again.
  return *readNetworks("127.0.0.0/8, ::1, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, "
                       "169.254.0.0/16, fe80::/10");
}

// contains() compares canonical networks for equality, so an entry stored with host bits set would
// never match.
void TrustedNetworks::add(const ip::network_v4& n) { v4.push_back(n.canonical()); }

void TrustedNetworks::add(const ip::network_v6& n) {
  if (n.address().is_v4_mapped() && n.prefix_length() >= 96) {
    const ip::address_v4 a = ip::make_address_v4(ip::v4_mapped, n.address());
    add(ip::network_v4(a, static_cast<unsigned short>(n.prefix_length() - 96)));
    return;
  }
  v6.push_back(n.canonical());
}

bool TrustedNetworks::contains(const IpAddress& address) const {
  const IpAddress a = unmapped(address);
  if (a.is_v4()) {
    return std::any_of(v4.begin(), v4.end(), [&](const ip::network_v4& n) {
      return ip::network_v4(a.to_v4(), n.prefix_length()).canonical() == n;
    });
  }
  ip::address_v6 a6 = a.to_v6();
  // Equality of IPv6 addresses counts the scope id, so a link-local peer that arrives with a zone
  // would otherwise miss fe80::/10.
  a6.scope_id(0);
  return std::any_of(v6.begin(), v6.end(), [&](const ip::network_v6& n) {
    return ip::network_v6(a6, n.prefix_length()).canonical() == n;
  });
}

namespace {

// One entry of the list: a bare address or address/prefix.
Status addEntry(TrustedNetworks& s, std::string_view entry) {
  const auto unusable = [entry] {
    return Status::invalidArgument(
        "\"" + std::string(entry) +
        "\" is not an IP address or network such as 10.0.0.0/8 or fd00::/8");
  };
  const size_t slash = entry.find('/');
  const StatusOr<IpAddress> a = bareAddress(entry.substr(0, slash));
  if (!a) return unusable();
  // Without a slash the full length stands, so the entry matches a single host.
  unsigned length = a->is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view p = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), length);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return unusable();
    // Must come before the casts below, which would turn 65544 into 8; the network constructors
    // also throw on a length out of range.
    if (length > (a->is_v4() ? 32u : 128u)) return unusable();
  }
  if (a->is_v4()) s.add(ip::network_v4(a->to_v4(), static_cast<unsigned short>(length)));
  else s.add(ip::network_v6(a->to_v6(), static_cast<unsigned short>(length)));
  return Status();
}

}  // namespace

StatusOr<TrustedNetworks> readNetworks(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return TrustedNetworks::defaults();
  if (equalFoldAscii(text, "none")) return TrustedNetworks{};
  TrustedNetworks networks;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view entry = trimSpace(text.substr(0, comma));
    // A trailing comma ends here too: the text left after it is empty.
    if (entry.empty())
      return Status::invalidArgument("empty entry; separate networks with single commas");
    if (Status added = addEntry(networks, entry); !added.ok()) return added;
    if (comma == std::string_view::npos) return networks;
    text.remove_prefix(comma + 1);
  }
}

// ---- listen addresses ----------------------------------------------------------

StatusOr<ListenAddress> splitListenAddress(std::string_view address) {
  const auto bad = [](const char* m) { return Status::invalidArgument(m); };
  ListenAddress a;
  size_t colon;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == address.npos) return bad("missing ']' in address");
    // The size test guards the index after it, as "[::1]" ends at its bracket.
    if (end + 1 >= address.size() || address[end + 1] != ':') return bad("missing port in address");
    a.host = address.substr(1, end - 1);
    colon = end + 1;
  } else {
    colon = address.rfind(':');
    if (colon == address.npos) return bad("missing port in address");
    a.host = address.substr(0, colon);
    // The split was at the last colon, so ::1:80 leaves the host ::1 and is refused here.
    if (a.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  a.port = address.substr(colon + 1);
  if (a.port.empty()) a.port = "0";
  return a;
}

// ---- loopback checks ----------------------------------------------------------

bool isLoopback(const IpAddress& a) { return unmapped(a).is_loopback(); }

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const StatusOr<std::string_view> h = withoutPort(host);
    return h.ok() && loopbackHost(*h);
  }
  const size_t colon = host.find(':');
  // A bare ::1 fails here, because ":1" after its first colon is no port; so does "localhost:"
  // with its empty one.
  if (colon != std::string_view::npos && !port(host.substr(colon + 1))) return false;
  const std::string_view name = host.substr(0, colon);
  // An IPv6 address in Host must be in brackets.
  return name.find(':') == std::string_view::npos && loopbackHost(name);
}

bool isLoopbackOrigin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() &&
        equalFoldAscii(origin.substr(0, scheme.size()), scheme))
      return isLoopbackHost(origin.substr(scheme.size()));
  }
  return false;
}

// A missing Origin passes, but one that is present and empty is refused.
bool loopbackRequestAllowed(std::string_view host, std::optional<std::string_view> origin) {
  return isLoopbackHost(host) && (!origin || isLoopbackOrigin(*origin));
}

}  // namespace tarvok
