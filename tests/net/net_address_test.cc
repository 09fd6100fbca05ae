// SPDX-License-Identifier: Apache-2.0
// Addresses as text: client keys, trusted proxy lists and the loopback checks
// against DNS rebinding.
#include <gtest/gtest.h>

#include "net/net_address.h"

namespace tarvok {
namespace {

// Checks how text becomes an address and what is then decided from it. Addresses are reduced to
// one key per client, printed and read back, and matched against trusted networks; listen
// addresses are split for binding; and Host and Origin values are tested for loopback. Each test
// walks a table of literal rows and shares no state with the others. A null pointer in an expected
// field stands for a refusal, so the loops look for it before they compare anything.
struct AddressKeyCase {
  const char* text;
  const char* key;  // null: not an address
};

// IPv4 addresses are kept whole and lose their port; IPv6 addresses are cut to their first 64
// bits, so 2001:db8::5 and [2001:db8::5]:443 share a key. Mapped addresses count as IPv4 in
// hexadecimal too: in ::ffff:cb00:7105 the bytes cb, 00, 71 and 05 are 203, 0, 113 and 5.
TEST(AddressKey, OneFormPerClient) {
  // Declared before the table because its row keeps only the pointer from c_str(), so the string
  // has to live as long as the rows.
  const std::string longText(6000, '1');
  const AddressKeyCase cases[] = {
      // IPv4, with and without a port.
      {"203.0.113.5", "203.0.113.5"},
      {"203.0.113.5:443", "203.0.113.5"},
      {"203.0.113.5:0", "203.0.113.5"},
      {"203.0.113.5:65535", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      // IPv4-mapped IPv6 is the IPv4 host it carries.
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"::FFFF:203.0.113.5", "203.0.113.5"},
      {"[::ffff:203.0.113.5]:443", "203.0.113.5"},
      {"::ffff:cb00:7105", "203.0.113.5"},
      // IPv6: lower case, its /64, with or without brackets and port.
      {"2001:DB8::5", "2001:db8::/64"},
      {"2001:db8::5", "2001:db8::/64"},
      {"[2001:db8::5]", "2001:db8::/64"},
      {"[2001:db8::5]:443", "2001:db8::/64"},
      {"2001:0db8:0000:0000:ffff:ffff:ffff:ffff", "2001:db8::/64"},
      {"2001:db8:0:1:aaaa::1", "2001:db8:0:1::/64"},
      {"2001:db8:0:2::1", "2001:db8:0:2::/64"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4::/64"},
      {"2001:0:0:1::9", "2001:0:0:1::/64"},  // only the longer run of zeros is shortened
      {"2001:db8::5:443", "2001:db8::/64"},  // without brackets the last group is the address's
      {"::1", "::/64"},
      {"::", "::/64"},
      {"::1.2.3.4", "::/64"},  // the old IPv4-compatible form is plain IPv6
      // Not addresses.
      {"", nullptr},
      {"localhost", nullptr},
      {"example.com", nullptr},
      {"example.com:443", nullptr},
      {"junk1", nullptr},
      {"unknown", nullptr},
      {" 203.0.113.5", nullptr},
      {"203.0.113.5 ", nullptr},
      {"203.0.113.5 ms=0 ok fake=1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"203.0.113.5:", nullptr},
      {"203.0.113.5:65536", nullptr},
      {"203.0.113.5:123456", nullptr},
      {"203.0.113.5:-1", nullptr},
      {"203.0.113.5:4x", nullptr},
      {"[203.0.113.5]:80", nullptr},  // brackets are for IPv6
      {"[2001:db8::5", nullptr},
      {"[2001:db8::5]443", nullptr},
      {"[2001:db8::5]:", nullptr},
      {"[[2001:db8::5]]", nullptr},
      {"2001:db8::5]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"2001:db8:::5", nullptr},
      {"1::2:3:4:5:6:7:8", nullptr},
      {"2001:db8::g", nullptr},
      {"\xff", nullptr},
      {longText.c_str(), nullptr},
  };
  for (const AddressKeyCase& c : cases) {
    const auto k = addressKey(c.text);
    // Null is handled first because it can neither be compared as text nor printed.
    if (c.key == nullptr) {
      // *k in the message is read only when the check fails, which is when k does hold a value.
      EXPECT_FALSE(k) << "[" << c.text << "] gave " << *k;
    } else {
      // Stops the test when there is no key, before the next line dereferences it.
      ASSERT_TRUE(k) << "[" << c.text << "]";
      EXPECT_EQ(*k, c.key) << "[" << c.text << "]";
    }
  }
}

// Six groups with their colons take 30 bytes, the dotted IPv4 part 15, the brackets 2 and the port
// 6, which makes 53.
TEST(AddressKey, TheLongestWrittenFormIsRead) {
  // Texts past 64 bytes are refused unread; the longest real one is shorter.
  EXPECT_EQ(*addressKey("[0000:0000:0000:0000:0000:ffff:255.255.255.255]:65535"),
            "255.255.255.255");
  // As long as the text above, but its first groups are not the mapped prefix, so it stays IPv6
  // and only the first four groups are left in the key.
  EXPECT_EQ(*addressKey("[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535"),
            "ffff:ffff:ffff:ffff::/64");
}

// Reads the address and asks the networks about it. Text that cannot be read is reported as a
// failure of its own, so a mistyped address in a list of outsiders does not pass as merely not
// contained.
bool contains(const TrustedNetworks& s, const char* address) {
  const auto a = readAddress(address);
  EXPECT_TRUE(a) << address;
  return a && s.contains(*a);
}

// What peerText writes must be accepted by readAddress, which drops the port again.
TEST(AddressKey, PeerTextIsReadBack) {
  const struct {
    const char* address;
    unsigned short port;
    const char* text;
  } cases[] = {
      {"203.0.113.5", 443, "203.0.113.5:443"},
      {"::ffff:203.0.113.5", 1, "203.0.113.5:1"},  // a dual-stack listener's IPv4 peer
      {"2001:db8::5", 65535, "[2001:db8::5]:65535"},
      {"::1", 0, "[::1]:0"},
  };
  for (const auto& c : cases) {
    // make_address throws on text it cannot read, so a bad row ends the test here. It also keeps a
    // mapped address as IPv6, which is the form handed to peerText.
    const IpAddress a = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(peerText(a, c.port), c.text) << c.address;
    const StatusOr<IpAddress> back = readAddress(peerText(a, c.port));
    ASSERT_TRUE(back) << c.address << ": " << back.message();
    // Compared with the address as readAddress gives it and not with a: a mapped address comes
    // back as IPv4, while a is still IPv6, and the two would not be equal.
    EXPECT_EQ(*back, *readAddress(c.address)) << c.address;
  }
}

TEST(TrustedNetworksTest, DefaultsAreLoopbackPrivateAndLinkLocal) {
  const TrustedNetworks d = TrustedNetworks::defaults();
  for (const char* a : {"127.0.0.1", "127.255.0.9", "10.0.0.0", "10.255.255.255", "172.16.0.0",
                        "172.31.255.255", "192.168.0.1", "169.254.1.1", "::1", "fc00::1",
                        "fdff::1", "fe80::1", "febf::1", "::ffff:10.1.1.1", "::ffff:127.0.0.1",
                        "10.0.0.1:80", "[::1]", "[::1]:9"})
    EXPECT_TRUE(contains(d, a)) << a;
  for (const char* a : {"203.0.113.7", "172.15.255.255", "172.32.0.0", "192.169.0.1", "11.0.0.1",
                        "0.0.0.0", "::", "::2", "fe00::1", "fec0::1", "2001:db8::1",
                        "::ffff:203.0.113.7", "::127.0.0.1", "255.255.255.255"})
    EXPECT_FALSE(contains(d, a)) << a;
}

TEST(TrustedNetworksTest, ParsedLists) {
  struct C {
    const char* text;
    std::vector<const char*> w;
    std::vector<const char*> outside;
  };
  const C cases[] = {
      {"10.0.0.0/8, ::1/128, 192.0.2.7",
       {"10.0.0.1", "10.255.255.255", "::1", "192.0.2.7"},
       {"11.0.0.0", "192.0.2.6", "192.0.2.8", "127.0.0.1", "::2"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.1"}},  // host bits are ignored
      {" 192.0.2.0/24 ,2001:db8::/32\t", {"192.0.2.255", "2001:db8:ffff::1"}, {"2001:db9::1"}},
      {"0.0.0.0/0", {"203.0.113.7", "::ffff:1.2.3.4"}, {"2001:db8::1"}},
      {"::/0", {"2001:db8::1", "::1"}, {"203.0.113.7", "::ffff:1.2.3.4"}},
      {"192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.6"}},
      // Mapped networks and addresses are IPv4 ones.
      {"::ffff:10.0.0.0/104", {"10.5.5.5", "::ffff:10.5.5.5"}, {"11.0.0.0"}},
      {"::ffff:192.0.2.7", {"192.0.2.7"}, {"192.0.2.8"}},
      {"203.0.113.7", {"::ffff:203.0.113.7"}, {}},
      {"FE80::/10", {"fe80::1"}, {"fec0::1"}},
      // Empty or blank: the defaults; "none": nothing at all.
      {"", {"127.0.0.1", "10.0.0.1", "fe80::1"}, {"203.0.113.7"}},
      {" \t ", {"127.0.0.1"}, {"203.0.113.7"}},
      {"none", {}, {"127.0.0.1", "10.0.0.1", "::1"}},
      {" None ", {}, {"127.0.0.1"}},
  };
  for (const C& c : cases) {
    const StatusOr<TrustedNetworks> w = readNetworks(c.text);
    // A refused list has no networks to ask, so the test stops here with the reason.
    ASSERT_TRUE(w) << c.text << ": " << w.message();
    for (const char* a : c.w) EXPECT_TRUE(contains(*w, a)) << c.text << " should hold " << a;
    for (const char* a : c.outside) EXPECT_FALSE(contains(*w, a)) << c.text << " holds " << a;
  }
}

// Only commas separate entries. Two networks joined by a space or a semicolon are one bad entry
// and are quoted as one. "none" counts only when it stands alone, and an empty entry beside a
// comma is an error although a wholly blank list means the defaults. Ports and brackets, which
// readAddress accepts, are refused in a list.
TEST(TrustedNetworksTest, BadListsAreRefusedWithTheEntryNamed) {
  struct C {
    const char* text;
    // Only a part of the message, looked up with find; the rest of the wording is left open.
    const char* inError;
  };
  const C cases[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::/129", "\"::/129\""},
      {"10.0.0.0/", "\"10.0.0.0/\""},
      {"/8", "\"/8\""},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\""},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\""},
      {"10.0.0.0/ 8", "\"10.0.0.0/ 8\""},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\""},
      {"10.0.0.0/0x8", "\"10.0.0.0/0x8\""},
      {"10.0.0.0/99999999999999999999", "\"10.0.0.0/99999999999999999999\""},
      {"10.0.0.0/8 192.168.0.0/16", "\"10.0.0.0/8 192.168.0.0/16\""},
      {"10.0.0.0/8; 192.168.0.0/16", "\"10.0.0.0/8; 192.168.0.0/16\""},
      {"proxy.internal", "\"proxy.internal\""},
      {"10.0.0.1:80", "\"10.0.0.1:80\""},
      {"[::1]", "\"[::1]\""},
      {"fe80::/10%eth0", "\"fe80::/10%eth0\""},
      {"10.0.0.0/8, none", "\"none\""},
      {"10.0.0.0/8,", "empty entry"},
      {",10.0.0.0/8", "empty entry"},
      {"10.0.0.0/8,, ::1", "empty entry"},
      {",", "empty entry"},
  };
  for (const C& c : cases) {
    const StatusOr<TrustedNetworks> w = readNetworks(c.text);
    EXPECT_FALSE(w) << c.text;
    EXPECT_NE(w.message().find(c.inError), std::string::npos) << c.text << ": " << w.message();
    // No row has a line break of its own, so this holds the message itself to one line.
    EXPECT_EQ(w.message().find('\n'), std::string::npos);
  }
}

// host decides which fields count: when it is null only error is compared, otherwise only host and
// port.
struct ListenCase {
  const char* text;
  const char* host;  // null: refused, with error
  const char* port;
  const char* error;
};

// An empty port after the colon becomes "0", and an empty host stays empty, so ":" gives "" and
// "0". The port remains text and may be a service name such as http. Without a colon the port is
// missing; with several, the host needs brackets.
TEST(ListenAddressTest, SplitsForTheResolverOrSaysWhatIsMissing) {
  const ListenCase cases[] = {
      {":8080", "", "8080", nullptr},
      {"127.0.0.1:8080", "127.0.0.1", "8080", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"127.0.0.1:", "127.0.0.1", "0", nullptr},
      {":", "", "0", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {"[::]:", "::", "0", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"8080", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]8080", nullptr, nullptr, "missing port in address"},
      {"[::1:8080", nullptr, nullptr, "missing ']' in address"},
      {"::1:8080", nullptr, nullptr, "too many colons in address"},
      {"a:b:8080", nullptr, nullptr, "too many colons in address"},
  };
  for (const ListenCase& c : cases) {
    const StatusOr<ListenAddress> a = splitListenAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.status().code(), StatusCode::kInvalidArgument) << c.text;
      // The whole message is compared, so it must not carry the address that was refused.
      EXPECT_EQ(a.message(), c.error) << c.text;
      // A refused address has no host or port, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.message();
    // The brackets are gone from the host. A zone such as %eth0 is kept, although addressKey
    // refuses one.
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// Shared by the three tables below, where text is in turn an address, a Host value and an Origin
// value.
struct LoopbackCase {
  const char* text;
  bool loop;
};

// The address a listener was bound to; how it was written is the
// listener's test (http_listener_test).
TEST(Loopback, BoundAddress) {
  const LoopbackCase cases[] = {
      {"127.0.0.1", true},    {"127.9.9.9", true},      {"::1", true},
      {"::ffff:127.0.0.1", true},                       {"::ffff:127.9.9.9", true},
      {"0.0.0.0", false},     {"::", false},            {"192.168.1.5", false},
      {"10.0.0.1", false},    {"2001:db8::1", false},   {"::ffff:10.0.0.1", false},
      {"::2", false},
  };
  for (const LoopbackCase& c : cases)
    EXPECT_EQ(isLoopback(boost::asio::ip::make_address(c.text)), c.loop) << c.text;
}

TEST(Loopback, HostHeader) {
  const LoopbackCase cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LOCALHOST:8080", true},
      {"localhost.", true},
      {"localhost.:3000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},
      {"[::ffff:127.0.0.1]:80", true},
      // What a rebinding page sends, and look-alikes.
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"sub.localhost", false},
      {"localhost..", false},
      {"localhostx", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"2130706433", false},
      {"0x7f000001", false},
      {"0.0.0.0:8080", false},
      {"10.0.0.1", false},
      {"::1", false},  // IPv6 in Host needs brackets
      {"[::2]", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"localhost:", false},
      {"localhost:80:80", false},
      {"localhost:http", false},
      {"localhost:99999", false},
      {" localhost", false},
      {"", false},
  };
  for (const LoopbackCase& c : cases) EXPECT_EQ(isLoopbackHost(c.text), c.loop) << c.text;
}

// The value has to be http or https, a loopback host and perhaps a port, with nothing after it;
// even a single trailing slash is refused, as is a user name before the host. Browsers send "null"
// for an origin they will not name, and that does not count as loopback.
TEST(Loopback, OriginHeader) {
  const LoopbackCase cases[] = {
      {"http://localhost:3000", true},
      {"http://localhost", true},
      {"https://localhost:8443", true},
      {"HTTP://LOCALHOST", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"https://[::1]", true},
      {"null", false},
      {"", false},
      {"http://", false},
      {"http://evil.example", false},
      {"https://evil.example:8080", false},
      {"http://localhost.evil.example", false},
      {"http://localhost/", false},
      {"http://localhost:3000/path", false},
      {"http://user@localhost", false},
      {"http://localhost@evil.example", false},
      {"ws://localhost", false},
      {"file://", false},
      {"localhost", false},
      {"http:/localhost", false},
  };
  for (const LoopbackCase& c : cases) EXPECT_EQ(isLoopbackOrigin(c.text), c.loop) << c.text;
}

// Host must be loopback in any case, and Origin too when it is present. A request without Origin
// passes, since clients other than browsers need not send one.
TEST(Loopback, RequestNeedsBothHostAndAnyOrigin) {
  EXPECT_TRUE(loopbackRequestAllowed("localhost:8080", std::nullopt));
  EXPECT_TRUE(loopbackRequestAllowed("127.0.0.1:8080", "http://localhost:3000"));
  EXPECT_FALSE(loopbackRequestAllowed("evil.example:8080", std::nullopt));
  // After DNS rebinding a page's request reaches the loopback address but still carries the page's
  // own name in Host. A loopback Origin does not make up for that.
  EXPECT_FALSE(loopbackRequestAllowed("evil.example:8080", "http://localhost:3000"));
  // The reverse case: the Host is right, but a page from elsewhere made the request, and only
  // Origin tells.
  EXPECT_FALSE(loopbackRequestAllowed("localhost:8080", "http://evil.example"));
  EXPECT_FALSE(loopbackRequestAllowed("localhost:8080", "null"));
  EXPECT_FALSE(loopbackRequestAllowed("localhost:8080", ""));  // present but empty
  EXPECT_FALSE(loopbackRequestAllowed("", std::nullopt));     // no Host at all
}

}  // namespace
}  // namespace tarvok
