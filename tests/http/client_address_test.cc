// SPDX-License-Identifier: Apache-2.0
// adresKlienta, the client address a request is counted under: the socket's
// host, or the X-Forwarded-For entry the trusted proxies vouch for, with
// hostile entries ending the walk and one /64 one client.
#include <atomic>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/minute_counter.h"
#include "fake_clock.h"
#include "http/client_address.h"
#include "net/net_address.h"

namespace tarvok {
namespace {


using testing::FakeClock;
constexpr int64_t M = testing::kMinuteStart;

struct ProxyAddressCase {
  const char* what;
  std::string forwarded;
  const char* remote;
  const char* want;
};

class ProxyAddress : public ::testing::TestWithParam<ProxyAddressCase> {};

TEST_P(ProxyAddress, DefaultProxies) {
  const ProxyAddressCase& c = GetParam();
  EXPECT_EQ(adresKlienta(TrustedNetworks::defaults(), c.forwarded, c.remote), c.want)
      << c.what << ": [" << c.forwarded << "] via " << c.remote;
}

INSTANTIATE_TEST_SUITE_P(
    Ordinary, ProxyAddress,
    ::testing::Values(
        // Without the header: the socket's host.
        ProxyAddressCase{"IPv4 peer", "", "192.0.2.4:80", "192.0.2.4"},
        ProxyAddressCase{"IPv6 peer", "", "[2001:db8::1]:5555", "2001:db8::/64"},
        ProxyAddressCase{"peer without port", "", "192.0.2.4", "192.0.2.4"},
        ProxyAddressCase{"IPv6 loopback peer", "", "[::1]:9", "::/64"},
        ProxyAddressCase{"mapped peer", "", "[::ffff:198.51.100.2]:80", "198.51.100.2"},
        ProxyAddressCase{"peer with a zone", "", "[fe80::1%eth0]:9", "fe80::/64"},
        // From a peer that is no proxy of ours the header is ignored.
        ProxyAddressCase{"public peer", "203.0.113.7", "198.51.100.2:4000", "198.51.100.2"},
        ProxyAddressCase{"public IPv6 peer", "10.0.0.1", "[2001:db8::1]:1", "2001:db8::/64"},
        // From a proxy of ours: the right-most entry that is not a proxy.
        ProxyAddressCase{"one proxy", "203.0.113.7, 10.0.0.1", "127.0.0.1:9", "203.0.113.7"},
        ProxyAddressCase{"spaces around", "  203.0.113.7  ", "127.0.0.1:9", "203.0.113.7"},
        ProxyAddressCase{"left of the client is the client's own claim",
                         "198.51.100.9, 203.0.113.7", "10.1.2.3:9", "203.0.113.7"},
        ProxyAddressCase{"empty entries are skipped", "203.0.113.7,,  ,192.168.1.1", "[::1]:9",
                         "203.0.113.7"},
        ProxyAddressCase{"IPv6 entry behind a link-local peer", "2001:db8::7, fd00::1",
                         "[fe80::1%eth0]:9", "2001:db8::/64"},
        ProxyAddressCase{"mapped entry behind a mapped peer", "::ffff:203.0.113.7",
                         "[::ffff:127.0.0.1]:9", "203.0.113.7"},
        // Client 198.51.100.23 -> proxy A 10.0.0.1 -> proxy B 10.0.0.2 -> us.
        ProxyAddressCase{"two proxies", "198.51.100.23, 10.0.0.1", "10.0.0.2:40000",
                         "198.51.100.23"},
        ProxyAddressCase{"two proxies, the client's own header in front",
                         "6.6.6.6, 198.51.100.23, 10.0.0.1", "10.0.0.2:40000", "198.51.100.23"},
        // Every entry a proxy: the left-most one.
        ProxyAddressCase{"all proxies", "10.0.0.2, 172.16.5.5, 127.0.0.1", "127.0.0.1:9",
                         "10.0.0.2"},
        ProxyAddressCase{"all proxies after an empty entry", " , 192.168.0.1", "127.0.0.1:9",
                         "192.168.0.1"},
        // No entry at all: the socket's host.
        ProxyAddressCase{"blank header", "   ", "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"only commas", ",,", "172.31.255.255:9", "172.31.255.255"},
        // A peer that is no IP address is one fixed client, header or not.
        ProxyAddressCase{"unix socket", "203.0.113.7", "@/run/tarvok.sock", "nieznany"},
        ProxyAddressCase{"no peer", "", "", "nieznany"}));

INSTANTIATE_TEST_SUITE_P(
    Hostile, ProxyAddress,
    ::testing::Values(
        // Entries that are no address end the walk instead of being keys.
        ProxyAddressCase{"junk left of a proxy", "junk1, 10.0.0.7", "127.0.0.1:9", "10.0.0.7"},
        ProxyAddressCase{"other junk, same client", "junk2, 10.0.0.7", "127.0.0.1:9", "10.0.0.7"},
        ProxyAddressCase{"junk alone", "junk", "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"an address left of junk is not believed", "203.0.113.9, junk, 10.0.0.7",
                         "127.0.0.1:9", "10.0.0.7"},
        ProxyAddressCase{"6 KB entry", std::string(6000, 'x') + ", 10.0.0.7", "127.0.0.1:9",
                         "10.0.0.7"},
        ProxyAddressCase{"6 KB of digits", std::string(6000, '1'), "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"fields forged with spaces", "1.2.3.4 ms=0 ok fake=1", "127.0.0.1:9",
                         "127.0.0.1"},
        ProxyAddressCase{"a line break", "203.0.113.7\nmcp metoda=x", "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"host name", "client.example", "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"unknown", "unknown, 10.0.0.7", "127.0.0.1:9", "10.0.0.7"},
        ProxyAddressCase{"zone", "fe80::1%eth0", "127.0.0.1:9", "127.0.0.1"},
        ProxyAddressCase{"port out of range", "203.0.113.5:70000", "127.0.0.1:9", "127.0.0.1"},
        // One host written differently is one client.
        ProxyAddressCase{"IPv4 with port", "203.0.113.5:443", "127.0.0.1:9", "203.0.113.5"},
        ProxyAddressCase{"mapped", "::ffff:203.0.113.5", "127.0.0.1:9", "203.0.113.5"},
        ProxyAddressCase{"mapped in brackets with port", "[::ffff:203.0.113.5]:443", "127.0.0.1:9",
                         "203.0.113.5"},
        ProxyAddressCase{"IPv6 upper case", "2001:DB8::5", "127.0.0.1:9", "2001:db8::/64"},
        ProxyAddressCase{"IPv6 in brackets with port", "[2001:db8::5]:443", "127.0.0.1:9",
                         "2001:db8::/64"},
        ProxyAddressCase{"IPv6 written in full", "2001:0db8:0000:0000:0000:0000:0000:0005",
                         "127.0.0.1:9", "2001:db8::/64"},
        // One /64 is one client.
        ProxyAddressCase{"another host of the /64", "2001:db8::ffff:1234:5678:9abc", "127.0.0.1:9",
                         "2001:db8::/64"},
        ProxyAddressCase{"the next /64", "2001:db8:0:1::5", "127.0.0.1:9", "2001:db8:0:1::/64"}));

TEST(ProxyAddress, TheProxyListIsTheOperators) {
  const TrustedNetworks one = *readNetworks("192.0.2.0/24");
  EXPECT_EQ(adresKlienta(one, "203.0.113.7, 10.0.0.1", "192.0.2.10:9"), "10.0.0.1")
      << "10.0.0.1 is no proxy of this list";
  EXPECT_EQ(adresKlienta(one, "203.0.113.7", "127.0.0.1:9"), "127.0.0.1")
      << "loopback is no proxy of this list";
  const TrustedNetworks noneLeft = *readNetworks("none");
  EXPECT_EQ(adresKlienta(noneLeft, "203.0.113.7", "127.0.0.1:9"), "127.0.0.1");
  EXPECT_EQ(adresKlienta(noneLeft, "", "[2001:db8::1]:9"), "2001:db8::/64");
}

TEST(ProxyAddress, JunkEntriesAreOneClientOfTheDemoLimit) {
  FakeClock z;
  z.set(M + 1);
  auto l = nowyLicznik(30, z.fn());
  const TrustedNetworks d = TrustedNetworks::defaults();
  int wolno = 0;
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    const std::string forwarded = "junk" + std::to_string(i) + ", 10.0.0.7";
    const std::string key = adresKlienta(d, forwarded, "127.0.0.1:9");
    keys.insert(key);
    if (l->wolno(key)) ++wolno;
  }
  EXPECT_EQ(wolno, 30);
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace tarvok
