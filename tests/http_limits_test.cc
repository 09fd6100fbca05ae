// The pieces of HTTP mode that need no socket: the demo counter, the client
// address rule, the call-log line, the token rule and the JSON writer of
// answers.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http_endpoint.h"

namespace tarvok {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A clock the test moves by hand.
constexpr int64_t M = 1'700'000'040;  // the first second of a minute

// The time sits behind a shared pointer so that the test and the counter read the same value, and
// it is atomic so that a read from another thread is well defined.
struct Zegar {
  std::shared_ptr<std::atomic<int64_t>> teraz = std::make_shared<std::atomic<int64_t>>(0);
  void ustaw(int64_t unix) { teraz->store(unix); }
  // The function holds its own copy of the pointer: it sees later calls of ustaw and stays valid
  // even if this object is gone.
  licznikMinutowy::Zegar fn() const {
    return [t = teraz] { return system_clock::time_point(seconds(t->load())); };
  }
};

TEST(Licznik, ThirtyFirstCallOfAMinuteIsRefusedUntilTheMinuteChanges) {
  Zegar z;
  // M is a multiple of 60, so M + 40 and M + 59 fall in the same minute and M + 60 opens the next
  // one.
  z.ustaw(M + 40);
  auto l = nowyLicznik(30, z.fn());
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(l->wolno("a")) << i;
  EXPECT_FALSE(l->wolno("a"));
  z.ustaw(M + 59);
  EXPECT_FALSE(l->wolno("a"));
  EXPECT_TRUE(l->wolno("b")) << "keys are counted apart";
  z.ustaw(M + 60);
  EXPECT_TRUE(l->wolno("a")) << "a new minute starts from zero";
}

TEST(Licznik, WindowIsFixedNotSliding) {
  Zegar z;
  z.ustaw(M + 59);  // last second of a minute
  auto l = nowyLicznik(30, z.fn());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  // One second later a full 30 calls pass again, 60 within two seconds. A sliding window would
  // still hold the first 30 and refuse these.
  z.ustaw(M + 60);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  EXPECT_FALSE(l->wolno("k"));
}

TEST(Licznik, RefusedCallsCountAndAClockSetBackKeepsTheWindow) {
  Zegar z;
  z.ustaw(M + 10);
  auto l = nowyLicznik(2, z.fn());
  EXPECT_TRUE(l->wolno(""));  // the empty key is a key like any other
  EXPECT_TRUE(l->wolno(""));
  EXPECT_FALSE(l->wolno(""));
  z.ustaw(M - 120);  // the clock went back two minutes
  // The minute of M - 120 has seen no calls, yet the call is refused: an earlier time does not
  // open a new window. Only a later minute does, as M + 120 shows.
  EXPECT_FALSE(l->wolno(""));
  z.ustaw(M + 120);
  EXPECT_TRUE(l->wolno(""));
}

TEST(Licznik, ConcurrentCallersNeverExceedTheLimit) {
  // No clock is passed here, so the counter runs on its default one and the minute may change
  // during the test.
  auto l = nowyLicznik(30);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (l->wolno("x")) ++allowed;
    });
  for (auto& t : ts) t.join();
  // 160 calls within at most two minutes (should the minute roll mid-test).
  EXPECT_GE(allowed.load(), 30);
  // With 160 calls over at most two minutes, one of the minutes gets at least 80 and so uses up
  // its 30. Two full minutes give the upper bound of 60.
  EXPECT_LE(allowed.load(), 60);
}

// One row: the forwarding header's value, the peer's address as the socket gives it, usually with
// a port, and the client address expected from the two.
struct AdresCase {
  const char* forwarded;
  const char* zdalny;
  const char* want;
};

class Adres : public ::testing::TestWithParam<AdresCase> {};

TEST_P(Adres, Rule) {
  const AdresCase& c = GetParam();
  EXPECT_EQ(adresKlienta(c.forwarded, c.zdalny), c.want) << c.forwarded << " via " << c.zdalny;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Adres,
    ::testing::Values(
        // Without the header: the socket's host.
        AdresCase{"", "192.0.2.4:80", "192.0.2.4"},
        AdresCase{"", "[2001:db8::1]:5555", "2001:db8::1"},
        AdresCase{"", "192.0.2.4", "192.0.2.4"},  // no port: unchanged
        AdresCase{"", "[::1]", "[::1]"},
        // From a public peer the header is ignored: it could be anything.
        AdresCase{"203.0.113.7", "198.51.100.2:4000", "198.51.100.2"},
        AdresCase{"10.0.0.1", "[2001:db8::1]:1", "2001:db8::1"},
        // From a proxy of ours: the right-most entry that is not private.
        AdresCase{"203.0.113.7, 10.0.0.1", "127.0.0.1:9", "203.0.113.7"},
        AdresCase{"  203.0.113.7  ", "127.0.0.1:9", "203.0.113.7"},
        AdresCase{"198.51.100.9, 203.0.113.7", "10.1.2.3:9", "203.0.113.7"},
        AdresCase{"203.0.113.7,,  ,192.168.1.1", "[::1]:9", "203.0.113.7"},
        AdresCase{"not-an-ip, 10.0.0.1", "127.0.0.1:9", "not-an-ip"},
        AdresCase{"2001:db8::7, fd00::1", "[fe80::1%eth0]:9", "2001:db8::7"},
        AdresCase{"::ffff:203.0.113.7", "[::ffff:127.0.0.1]:9", "::ffff:203.0.113.7"},
        // Every entry private: the left-most one.
        AdresCase{"10.0.0.2, 172.16.5.5, 127.0.0.1", "127.0.0.1:9", "10.0.0.2"},
        AdresCase{" , 192.168.0.1", "127.0.0.1:9", "192.168.0.1"},
        // No entry at all: the socket's host.
        AdresCase{"   ", "127.0.0.1:9", "127.0.0.1"},
        AdresCase{",,", "172.31.255.255:9", "172.31.255.255"}));

TEST(AdresPrywatny, Ranges) {
  for (const char* a : {"127.0.0.1", "127.255.0.9", "10.0.0.0", "10.255.255.255", "172.16.0.0",
                        "172.31.255.255", "192.168.0.1", "169.254.1.1", "::1", "fc00::1",
                        "fdff::1", "fe80::1", "febf::1", "fe80::1%lo", "::ffff:10.1.1.1",
                        "::ffff:127.0.0.1"})
    EXPECT_TRUE(adresPrywatny(a)) << a;
  for (const char* a : {"", "203.0.113.7", "172.15.255.255", "172.32.0.0", "192.169.0.1",
                        "11.0.0.1", "::", "::2", "fe00::1", "fec0::1", "2001:db8::1",
                        "::ffff:203.0.113.7", "localhost", "10.0.0.1:80", "[::1]", "1.2.3"})
    EXPECT_FALSE(adresPrywatny(a)) << a;
}

// Fills the request directly instead of decoding it, so a test can pass params that are not valid
// JSON. The id stays unset.
rpcRequest req(std::string method, std::string params = "") {
  rpcRequest r;
  r.Method = std::move(method);
  r.Params = std::move(params);
  return r;
}

TEST(LiniaWywolania, FieldsInOrder) {
  const rpcError blad{-32601, "x"};
  // Durations are cut to whole milliseconds, not rounded: 12,999 microseconds give 12. The client
  // name ends at the header's first space, which drops "(linux)".
  EXPECT_EQ(liniaWywolania(true, "203.0.113.7", "agent-x/1.0.3 (linux)",
                           std::chrono::microseconds(12'999), nullptr,
                           req("tools/call", R"({"name":"tarvok_sites","arguments":{}})")),
            "mcp metoda=tools/call narzedzie=tarvok_sites klient=agent-x/1.0.3 demo=true "
            "adres=203.0.113.7 ms=12 ok\n");
  // Even 999,999 nanoseconds count as 0 ms. A non-null error replaces "ok" with its code, and the
  // method is logged in the case it was sent.
  EXPECT_EQ(liniaWywolania(false, "::1", "", std::chrono::nanoseconds(999'999), &blad,
                           req("Ping")),
            "mcp metoda=Ping narzedzie= klient=? demo=false adres=::1 ms=0 blad=-32601\n");
}

TEST(LiniaWywolania, ToolAndClientNames) {
  struct C {
    const char* what;
    rpcRequest r;
    const char* ua;
    const char* narzedzie;
    const char* klient;
  };
  // Repeated members are merged, not replaced: the second clientInfo brings only a version, and
  // the name "a" from the first stays, giving "a/3". A blank header is logged as "?", but one made
  // only of quotes leaves the name empty.
  const C cases[] = {
      {"clientInfo wins over the header", req("initialize", R"({"clientInfo":{"name":"agent-y","version":"0.4"}})"), "curl/8", "", "agent-y/0.4"},
      {"name without version", req("initialize", R"({"clientInfo":{"name":"agent-y","version":""}})"), "curl/8", "", "agent-y"},
      {"name cut at the first space", req("initialize", R"({"clientInfo":{"name":"Claude Code","version":"1"}})"), "", "", "Claude"},
      {"empty name keeps the header", req("initialize", R"({"clientInfo":{"name":"","version":"1"}})"), "curl/8", "", "curl/8"},
      {"clientInfo only read for initialize", req("ping", R"({"clientInfo":{"name":"agent-y"}})"), "curl/8", "", "curl/8"},
      {"member names match without case", req("initialize", R"({"CLIENTINFO":{"Name":"a","VERSION":"2"}})"), "", "", "a/2"},
      {"wrong-typed member is skipped", req("initialize", R"({"clientInfo":{"name":7,"version":"2"}})"), "ua", "", "ua"},
      {"later member wins", req("initialize", R"({"clientInfo":{"name":"a"},"clientInfo":{"version":"3"}})"), "", "", "a/3"},
      {"params not JSON", req("initialize", "{nope"), "ua", "", "ua"},
      {"white-space header", req("ping"), " \t ", "", "?"},
      {"quotes removed", req("ping"), "\"quoted\"/1 x", "", "quoted/1"},
      {"only quotes", req("ping"), "\"\"", "", ""},
      {"tool name", req("tools/call", R"({"name":"tarvok_trace"})"), "", "tarvok_trace", "?"},
      {"tool name of wrong type", req("tools/call", R"({"name":5,"arguments":{}})"), "", "", "?"},
      {"tool name only for tools/call", req("prompts/get", R"({"name":"p"})"), "", "", "?"},
      {"tool name with spaces verbatim", req("tools/call", R"({"name":"a b"})"), "", "a b", "?"},
      {"params with invalid UTF-8", req("tools/call", "{\"name\":\"x\xff\"}"), "", "x\xEF\xBF\xBD", "?"},
  };
  for (const C& c : cases) {
    const std::string l =
        liniaWywolania(false, "a", c.ua, std::chrono::nanoseconds(0), nullptr, c.r);
    // Everything but the method, tool and client is held constant, so a mismatch points at the
    // name rules.
    const std::string want = "mcp metoda=" + c.r.Method + " narzedzie=" + c.narzedzie +
                             " klient=" + c.klient + " demo=false adres=a ms=0 ok\n";
    EXPECT_EQ(l, want) << c.what;
  }
}

TEST(LiniaWywolania, ControlCharactersNeverBreakTheLine) {
  // The method holds a real line break, so it is not equal to "tools/call" and no tool name is
  // read from the params. The method, client and address are each written with escapes.
  const std::string l = liniaWywolania(
      false, "a\tb", "ua\x01", std::chrono::nanoseconds(0), nullptr,
      req("to\nols/call\r", "{\"name\":\"x\\ny\\u0007\\u007f\"}"));
  EXPECT_EQ(l, "mcp metoda=to\\nols/call\\r narzedzie= klient=ua\\x01 demo=false adres=a\\tb ms=0 ok\n");
  const std::string t = liniaWywolania(false, "a", "", std::chrono::nanoseconds(0), nullptr,
                                       req("tools/call", "{\"name\":\"x\\ny\\u0007\\u007f\"}"));
  EXPECT_EQ(t, "mcp metoda=tools/call narzedzie=x\\ny\\x07\\x7f klient=? demo=false adres=a ms=0 ok\n");
  // The single line break is the one that ends the entry.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
}

TEST(Token, BearerRule) {
  // The fields are the console's base URL, the demo token and the call counter; reading a token
  // needs no counter.
  const uslugaHTTP u{"http://x", "DEMO", nullptr};
  struct C {
    const char* header;
    const char* token;
    bool demo;
  } cases[] = {
      {"", "DEMO", true},
      {"  \t ", "DEMO", true},
      {"Bearer abc", "abc", false},
      {"bearer AbC", "AbC", false},
      {"BEARER   spaced  ", "spaced", false},
      {"  Bearer x  ", "x", false},
      {"Bearer", "", false},
      {"Bearer    ", "", false},
      {"Bearer\tabc", "", false},
      {"Basic dXNlcjpwdw==", "", false},
      {"Bearerabc", "", false},
      {"Token abc", "", false},
  };
  // The demo token is given only for a blank header. A header that is present but malformed yields
  // an empty token with demo false, so a mistyped credential does not turn into a demo call. The
  // scheme matches in any case and must be followed by a space, not a tab; the token keeps its
  // case.
  for (const C& c : cases) {
    const dostep d = u.tokenZZadania(c.header);
    EXPECT_EQ(d.token, c.token) << "[" << c.header << "]";
    EXPECT_EQ(d.demo, c.demo) << "[" << c.header << "]";
  }
  const uslugaHTTP bezDemo{"http://x", "", nullptr};
  EXPECT_EQ(bezDemo.tokenZZadania("").token, "");
}

TEST(Pisz, EscapesAndReplacesContentType) {
  odpowiedzHTTP w;
  w.ustaw("content-type", "text/plain");
  w.ustaw("Access-Control-Allow-Origin", "*");
  pisz(w, 401, bladRPC(-32001, "send <token> & go"));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.tresc,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"send "
            "\\u003ctoken\\u003e \\u0026 go\"}}\n");
  ASSERT_EQ(w.naglowki.size(), 2u);
  EXPECT_EQ(*w.naglowek("Content-Type"), "application/json");
  // The version is compared literally, so this line has to change together with it.
  EXPECT_EQ(zdrowie().tresc, "{\"ok\":true,\"version\":\"0.15.7\"}\n");
}

}  // namespace
}  // namespace tarvok
