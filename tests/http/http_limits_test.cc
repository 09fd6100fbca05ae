// SPDX-License-Identifier: Apache-2.0
// The pieces of HTTP mode that need no socket: the demo counter, the client
// address rule, the call-log line, the token rule and the JSON writer of
// answers.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_endpoint.h"
#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "base/utf8.h"

namespace tarvok {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A clock the test moves by hand.
constexpr int64_t M = 1'700'000'040;  // the first second of a minute

// The time sits behind a shared pointer, so every copy of it, the one inside a counter's clock
// included, sees a later set(). It is atomic, so a clock read on another thread would be no data
// race.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  void set(int64_t unix) { now->store(unix); }
  // The closure takes its own copy of the pointer, not of the time: a counter built from it
  // follows later set() calls and may outlive this struct.
  licznikMinutowy::Clock fn() const {
    return [t = now] { return system_clock::time_point(seconds(t->load())); };
  }
};

// M+40 and M+59 lie in the same minute and share one count of 30, so the 31st call is refused at
// both. M+60 is the next minute's first second.
TEST(MinuteCounter, ThirtyFirstCallOfAMinuteIsRefusedUntilTheMinuteChanges) {
  FakeClock z;
  z.set(M + 40);
  auto l = nowyLicznik(30, z.fn());
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(l->wolno("a")) << i;
  EXPECT_FALSE(l->wolno("a"));
  z.set(M + 59);
  EXPECT_FALSE(l->wolno("a"));
  // Asked while "a" is already refused: one key's full count must not hold back another.
  EXPECT_TRUE(l->wolno("b")) << "keys are counted apart";
  z.set(M + 60);
  EXPECT_TRUE(l->wolno("a")) << "a new minute starts from zero";
}

// Sixty calls pass within two seconds, 30 at M+59 and 30 at M+60, because the count belongs to the
// calendar minute. A sliding window would refuse the second thirty.
TEST(MinuteCounter, WindowIsFixedNotSliding) {
  FakeClock z;
  z.set(M + 59);  // last second of a minute
  auto l = nowyLicznik(30, z.fn());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  z.set(M + 60);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("k"));
  EXPECT_FALSE(l->wolno("k"));
}

TEST(MinuteCounter, RefusedCallsCountAndAClockSetBackKeepsTheWindow) {
  FakeClock z;
  z.set(M + 10);
  auto l = nowyLicznik(2, z.fn());
  EXPECT_TRUE(l->wolno(""));  // the empty key is a key like any other
  EXPECT_TRUE(l->wolno(""));
  EXPECT_FALSE(l->wolno(""));
  // M-120 is a different minute from the counted one, but an earlier one. Only a later minute
  // starts a fresh count, otherwise setting the clock back would hand out the limit again.
  z.set(M - 120);  // the clock went back two minutes
  EXPECT_FALSE(l->wolno(""));
  // Two minutes past the counted one: once the clock is ahead again, the count starts over.
  z.set(M + 120);
  EXPECT_TRUE(l->wolno(""));
}

// Eight threads make 20 calls each on one key with no lock of their own, so the counter itself has
// to keep two threads from both taking the last place.
TEST(MinuteCounter, ConcurrentCallersNeverExceedTheLimit) {
  auto l = nowyLicznik(30);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (l->wolno("x")) ++allowed;
    });
  // The threads use the counter and the tally by reference, so they must be finished before the
  // tally is read and before either goes out of scope.
  for (auto& t : ts) t.join();
  // 160 calls within at most two minutes (should the minute roll mid-test).
  EXPECT_GE(allowed.load(), 30);
  // Two minutes at 30 calls each are the most the limit allows. Without a change of minute the
  // tally is exactly 30.
  EXPECT_LE(allowed.load(), 60);
}

TEST(MinuteCounter, RetryAfterIsTheRestOfTheCountedMinute) {
  using std::chrono::milliseconds;
  // Milliseconds here, unlike FakeClock's whole seconds, because the rounding of part seconds is
  // what is being tested.
  auto now = std::make_shared<std::atomic<int64_t>>(M * 1000 + 40'000);  // in ms
  auto l = nowyLicznik(1, [now] {
    return system_clock::time_point(milliseconds(now->load()));
  });
  // The rows run in order against one counter with a limit of 1, so each depends on the ones
  // before it: the first call of a minute takes its only place and the rest of that minute is
  // refused. Reordering rows changes the expected values.
  struct C {
    int64_t ms;  // since M
    bool wolno;
    int wholeSeconds;
  } cases[] = {
      {40'000, true, 20},
      {40'000, false, 20},
      {40'001, false, 20},   // 19.999 s left: rounded up, so waiting that long is enough
      {59'999, false, 1},    // never 0
      {60'000, true, 60},    // a new minute, a full minute left
      {60'500, false, 60},
      {119'999, false, 1},
      {-60'000, false, 180},  // the clock set back: the counted minute still ends at M+120
  };
  for (const C& c : cases) {
    now->store(M * 1000 + c.ms);
    // check() takes a place just as wolno() does, and also tells how long the minute has left. At
    // 40'001 ms that is 60'000 - 40'001 = 19'999 ms, given as 20 s.
    const auto d = l->check("k");
    EXPECT_EQ(d.wolno, c.wolno) << c.ms;
    // The time left is given for allowed calls too. In the last row the counted minute ends at 120
    // s and the clock stands at -60 s, hence 180, more than a minute.
    EXPECT_EQ(d.secondsLeft, c.wholeSeconds) << c.ms;
  }
}

// Bytes the allocator has handed out and not had back, as glibc counts them.
size_t heapInUse() {
  // glibc serves large blocks by mmap and counts them apart from the arenas. A big bucket array
  // can be in either place, so both figures are added.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(MinuteCounter, ANewMinuteForgetsThePreviousMinutesKeysAndTheirMemory) {
  FakeClock z;
  z.set(M + 1);
  auto l = nowyLicznik(30, z.fn());
  // This first call comes before the measurement, so that what the counter allocates for its first
  // key is already in the baseline.
  EXPECT_TRUE(l->wolno("198.51.100.9"));
  const size_t before = heapInUse();
  for (int i = 0; i < 20'000; ++i) l->wolno("203.0.113." + std::to_string(i));
  // 20'000 keys at a low estimate of 32 bytes each make 640'000 bytes. If the figure has not grown
  // by that much, mallinfo2 is not seeing the allocations, as when another malloc replaces
  // glibc's, and the check below would pass without proving anything.
  if (heapInUse() < before + 20'000 * 32)
    GTEST_SKIP() << "this allocator does not report what it has handed out";
  z.set(M + 60);
  // Nothing frees the old keys until a call arrives in the new minute, so this call has to come
  // before the second measurement.
  EXPECT_TRUE(l->wolno("198.51.100.1"));
  // The busy minute's keys took over a megabyte, their buckets alone more
  // than 150 KiB: a map cleared instead of replaced would keep the buckets.
  EXPECT_LT(heapInUse(), before + 64 * 1024) << "the busy minute's keys or buckets are kept";
  // The loop above already counted this address once, at i = 7. Had that count survived, only 29
  // of these 30 calls would pass.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l->wolno("203.0.113.7")) << "counted afresh";
}

// The header is a std::string because some rows build entries of 6000 characters. The remote side
// is written as the socket reports it, mostly with a port, and the last field is the key the
// client is counted under.
struct ProxyAddressCase {
  const char* what;
  std::string forwarded;
  const char* remote;
  const char* want;
};

class ProxyAddress : public ::testing::TestWithParam<ProxyAddressCase> {};

// Runs for each row of both tables below, with the default list of proxies. The failure message
// repeats the header and the peer, since the generated test names carry only an index.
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
  // A list given by the operator replaces the defaults instead of adding to them, so private and
  // loopback addresses stop being proxies unless they are listed.
  const TrustedNetworks one = *readNetworks("192.0.2.0/24");
  EXPECT_EQ(adresKlienta(one, "203.0.113.7, 10.0.0.1", "192.0.2.10:9"), "10.0.0.1")
      << "10.0.0.1 is no proxy of this list";
  EXPECT_EQ(adresKlienta(one, "203.0.113.7", "127.0.0.1:9"), "127.0.0.1")
      << "loopback is no proxy of this list";
  // The word "none" reads as a list without networks. No peer is a proxy then, and the header is
  // ignored even from loopback.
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

TEST(CallLogLine, FieldsInOrder) {
  // Only the code reaches the log line, as blad=-32601; the message "x" does not.
  const rpcError error{-32601, "x"};
  // 12'999 microseconds are logged as 12 ms: part milliseconds are dropped, not rounded. The user
  // agent is cut at its first space, which removes "(linux)".
  EXPECT_EQ(callLogLine(true, "203.0.113.7", "agent-x/1.0.3 (linux)",
                        std::chrono::microseconds(12'999), nullptr, "tools/call",
                           "tarvok_sites", ""),
            "mcp metoda=tools/call narzedzie=tarvok_sites klient=agent-x/1.0.3 demo=true "
            "adres=203.0.113.7 ms=12 ok\n");
  // Just under a millisecond is logged as 0. The method keeps its capital letter, and a client
  // that sent no name is shown as "?".
  EXPECT_EQ(callLogLine(false, "::/64", "", std::chrono::nanoseconds(999'999), &error, "Ping",
                           "", ""),
            "mcp metoda=Ping narzedzie= klient=? demo=false adres=::/64 ms=0 blad=-32601\n");
  // A tool result marked as an error is a failure for whoever reads the log,
  // though it is no JSON-RPC error.
  EXPECT_EQ(callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr, "tools/call",
                        "tarvok_sites", "", /*toolError=*/true),
            "mcp metoda=tools/call narzedzie=tarvok_sites klient=? demo=false adres=a ms=0 "
            "isError\n");
}

// Standard error into a pipe for the length of a test, to see what the call
// log writes.
class StderrPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NONBLOCK makes a read of the empty pipe return at once, which is what ends the loop in
    // written(); a blocking read would hang the test. The flag holds for the write end too, so a
    // write into a full pipe fails instead of waiting.
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    // Keeps the real standard error under another descriptor, because the dup2 below closes what
    // descriptor 2 refers to now.
    saved_ = ::dup(2);
    ASSERT_GE(::dup2(fds_[1], 2), 0);
  }
  // Descriptor 2 is pointed back at the real standard error first, which also drops the pipe's
  // copy held there. Then the spare descriptor and both ends of the pipe are closed, so no test
  // leaks descriptors into the next.
  void TearDown() override {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything written so far.
  std::string written() {
    // Reading empties the pipe, so each call returns only what was written since the previous
    // call. Expectations after an earlier call must leave out what that call returned.
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(StderrPipe, CallLogWriterGathersTheLinesOfOneTurn) {
  // The lines are added inside a handler because the writer puts its write off to a later handler
  // of the same context. On one thread that handler cannot run before this one returns.
  boost::asio::io_context ioc(1);
  CallLogWriter log(ioc);
  boost::asio::post(ioc, [&] {
    log.add("mcp one\n");
    log.add("mcp two\n");
    EXPECT_EQ(written(), "") << "kept until the handlers ready now have run";
  });
  ioc.run();
  // Checked while the writer still exists, so the text must come from the write it posted and not
  // from its destructor.
  EXPECT_EQ(written(), "mcp one\nmcp two\n");
}

TEST_F(StderrPipe, CallLogWriterLosesNoLine) {
  // With the newline added below, this line is one byte longer than a batch, so it cannot be
  // gathered with the others.
  const std::string big(CallLogWriter::kBatchBytes, 'x');
  struct Case {
    const char* what;
    bool stopped;  // the context stopped before the lines came
    bool runs;     // the context runs the posted write
  } cases[] = {
      {"kept lines are written when the writer goes", false, false},
      {"a stopped context writes at once", true, false},
      {"the posted write runs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The order of declaration matters: the writer is destroyed first, while its context still
      // exists. The inner block makes that happen before the pipe is read below, so lines written
      // by the destructor are counted.
      boost::asio::io_context ioc(1);
      CallLogWriter log(ioc);
      if (c.stopped) ioc.stop();
      log.add("mcp a\n");
      if (c.stopped) {
        // With the context stopped no posted write would run, so the line must be out as soon as
        // add() returns. This read also takes it out of the pipe.
        EXPECT_EQ(written(), "mcp a\n");
      }
      log.add(big + "\n");  // longer than a batch: alone, after the kept line
      log.add("mcp b\n");
      // Only the last case runs the context. In the first, nothing runs the posted write, and the
      // line still kept comes out when the writer is destroyed.
      if (c.runs) ioc.run();
    }
    // The stopped case lacks "mcp a" because the check above has already read it. In every case
    // the lines keep the order in which they were added.
    EXPECT_EQ(written(), c.stopped ? big + "\nmcp b\n" : "mcp a\n" + big + "\nmcp b\n");
  }
}

TEST(CallLogLine, ClientNames) {
  // The two possible sources of the name, then what the line shows. The choice is made before any
  // cutting: a clientInfo of one space is not empty, so it wins over "curl/8" and then yields "?".
  struct C {
    const char* what;
    const char* ua;
    const char* clientInfo;
    const char* klient;
  } cases[] = {
      {"clientInfo wins over the header", "curl/8", "agent-y/0.4", "agent-y/0.4"},
      {"name without version", "curl/8", "agent-y", "agent-y"},
      {"name cut at the first space", "", "Claude Code/1", "Claude"},
      {"no clientInfo keeps the header", "curl/8", "", "curl/8"},
      {"header cut at the first space", "agent-x/1.0.3 (linux)", "", "agent-x/1.0.3"},
      {"cut at Unicode white space", "a\u00a0b", "", "a"},
      {"cut at a line separator", "a\u2028b", "", "a"},
      {"no header", "", "", "?"},
      {"white-space header", " \t ", "", "?"},
      {"white-space clientInfo", "curl/8", " ", "?"},
      {"leading white space", "  ua/1 x", "", "ua/1"},
      {"quotes removed", "\"quoted\"/1 x", "", "quoted/1"},
      {"only quotes", "\"\"", "", ""},
      {"an invalid byte is no space", "a\xff" "b c", "", "a\\xffb"},
  };
  // Quotes are removed after the test for an empty name, so a header of two quotes gives an empty
  // field and not "?". In the invalid-byte row the literal is split because a hex escape would
  // otherwise take in the following "b".
  for (const C& c : cases) {
    const std::string l = callLogLine(false, "a", c.ua, std::chrono::nanoseconds(0), nullptr,
                                      "initialize", "", c.clientInfo);
    EXPECT_EQ(l, std::string("mcp metoda=initialize narzedzie= klient=") + c.klient +
                     " demo=false adres=a ms=0 ok\n")
        << c.what;
  }
}

TEST(CallLogLine, MethodAndToolNamesVerbatim) {
  // Unlike the client's name, these two are not cut at a space, so a reader of the log cannot
  // split the line on spaces alone.
  EXPECT_EQ(callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr, "tools call",
                        "a b", ""),
            "mcp metoda=tools call narzedzie=a b klient=? demo=false adres=a ms=0 ok\n");
  // An empty method or tool leaves its field empty; the "?" stands only for a client without a
  // name.
  EXPECT_EQ(callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr, "", "", ""),
            "mcp metoda= narzedzie= klient=? demo=false adres=a ms=0 ok\n");
}

TEST(CallLogLine, ControlCharactersNeverBreakTheLine) {
  // Values that come from the request are escaped in each field, here address, client and method.
  // An unescaped line break in a method name would let a caller forge a second log line.
  const std::string l = callLogLine(false, "a\tb", "ua\x01", std::chrono::nanoseconds(0),
                                    nullptr, "to\nols/call\r", "", "");
  EXPECT_EQ(l, "mcp metoda=to\\nols/call\\r narzedzie= klient=ua\\x01 demo=false adres=a\\tb ms=0 ok\n");
  const std::string t = callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr,
                                    "tools/call", "x\ny\x07\x7f", "");
  EXPECT_EQ(t, "mcp metoda=tools/call narzedzie=x\\ny\\x07\\x7f klient=? demo=false adres=a ms=0 ok\n");
  // The one line break left is the line's own end.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
}

TEST(CallLogLine, EveryLineIsOneLineOfValidUtf8) {
  struct C {
    const char* what;
    // A std::string with an explicit length where needed: the NUL row would end after "a" if it
    // were a plain C string.
    std::string pole;
    const char* zapis;
  };
  const C cases[] = {
      {"plain ASCII", "tarvok_sites", "tarvok_sites"},
      {"valid non-ASCII stays", "zażółć €\U0001F600", "zażółć €\U0001F600"},
      {"no-break space stays", "a\u00a0b", "a\u00a0b"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape", "\x1b[2J", "\\x1b[2J"},
      {"line separator", "a\u2028b", "a\\u2028b"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"next line (C1)", "a\u0085b", "a\\u0085b"},
      {"other C1 controls", "\u0080\u009f", "\\u0080\\u009f"},
      {"lone invalid byte", "a\xff" "b", "a\\xffb"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"truncated sequence", "a\xe2\x80", "a\\xe2\\x80"},
      {"truncated sequence before ASCII", "\xe2\x80x", "\\xe2\\x80x"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a separator cut short", "\xe2\x80\n", "\\xe2\\x80\\n"},
  };
  for (const C& c : cases) {
    // One value goes through address, method and tool at once. The client's name is left out
    // because it is cut at white space, so rows such as the no-break space would come out
    // differently there.
    const std::string l = callLogLine(true, c.pole, "", std::chrono::nanoseconds(0), nullptr,
                                      c.pole, c.pole, "");
    EXPECT_EQ(l, "mcp metoda=" + std::string(c.zapis) + " narzedzie=" + c.zapis +
                     " klient=? demo=true adres=" + c.zapis + " ms=0 ok\n")
        << c.what;
    EXPECT_TRUE(validUtf8(l)) << c.what;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << c.what;
  }
}

TEST(Token, BearerRule) {
  // The braces fill the members in the order they are declared, and the second is the demo token.
  // A member inserted before it would break this line.
  const uslugaHTTP u{{}, "DEMO", nullptr};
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
  // Only a missing or blank header selects the demo account. A header that is there but holds no
  // usable Bearer token gives an empty token with demo false, so a caller with a mistyped
  // credential is not quietly served demo data. The scheme's case is ignored, the token's is kept,
  // and a space, not a tab, must follow the scheme.
  for (const C& c : cases) {
    const Access d = u.tokenZZadania(c.header);
    EXPECT_EQ(d.token, c.token) << "[" << c.header << "]";
    EXPECT_EQ(d.demo, c.demo) << "[" << c.header << "]";
  }
  const uslugaHTTP withoutDemo{{}, "", nullptr};
  // Without a demo account a missing header yields an empty token, the case in which a request has
  // no account to act for.
  EXPECT_EQ(withoutDemo.tokenZZadania("").token, "");
}

TEST(WriteJson, EscapesAndReplacesContentType) {
  HttpAnswer w;
  // Set in lower case on purpose: pisz() must find it whatever its case and replace it. Otherwise
  // there would be three headers below, two of them content types.
  w.set("content-type", "text/plain");
  w.set("Access-Control-Allow-Origin", "*");
  pisz(w, 401, bladRPC(-32001, "send <token> & go"));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"send "
            "\\u003ctoken\\u003e \\u0026 go\"}}\n");
  ASSERT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(*w.header("Content-Type"), "application/json");
  // The version is spelled out here, so a change of the server's version has to change this line
  // as well.
  EXPECT_EQ(health().body, "{\"ok\":true,\"version\":\"0.15.7\"}\n");
}

}  // namespace
}  // namespace tarvok
