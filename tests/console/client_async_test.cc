// SPDX-License-Identifier: Apache-2.0
#include "console/client_async.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_service.h"
#include "console/transfer.h"

namespace tarvok {
namespace {

// What the client reports to its observer, as the metrics see it.
class CountingObserver : public ConsoleObserver {
 public:
  void consoleInFlight(int change) override { inFlight += change; }
  void consoleEnded(ConsoleOutcome outcome, std::chrono::microseconds) override {
    ++ended[static_cast<size_t>(outcome)];
  }
  int inFlight = 0;
  int ended[static_cast<size_t>(ConsoleOutcome::reset) + 1] = {};
};

// More transfers than one multi handle takes, all started before any runs,
// so that they spread over several; every third is cancelled at once. The
// rest must each be answered once, whichever handle carried it.
TEST(AsyncClient, TransfersOverSeveralHandlesAllEndAndCancelledOnesStaySilent) {
  testing::FakeService console;
  console.on("/console/v1/sites", {200, "{\"sites\":[]}"});
  boost::asio::io_context ioc;
  AsyncClient client(ioc, console.url());
  CountingObserver seen;
  client.measure(&seen);

  ConsoleRequest sites;
  sites.path = "/console/v1/sites";
  constexpr int kCalls = 600;
  std::vector<int> answered(kCalls, 0);
  std::vector<uint64_t> ids;
  for (int i = 0; i < kCalls; ++i)
    ids.push_back(client.send(sites, "t", [&answered, i](StatusOr<std::string> w) {
      EXPECT_TRUE(w.ok()) << w.message();
      ++answered[i];
    }));
  for (int i = 0; i < kCalls; i += 3) client.cancel(ids[i]);
  // Over HTTP/1.1 a cancelled transfer leaves at once.
  EXPECT_EQ(seen.inFlight, kCalls - (kCalls + 2) / 3);

  ioc.run();  // returns once nothing is left to wait for

  EXPECT_EQ(seen.inFlight, 0);
  EXPECT_EQ(seen.ended[static_cast<size_t>(ConsoleOutcome::cancelled)], (kCalls + 2) / 3);
  EXPECT_EQ(seen.ended[static_cast<size_t>(ConsoleOutcome::s2xx)], kCalls - (kCalls + 2) / 3);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answered[i], i % 3 == 0 ? 0 : 1) << "call " << i;
}

// The console closes every connection after its answer, so libcurl closes
// each socket and opens another, mostly under a number just freed, while
// other transfers open and close theirs. Every call must be answered: a
// number must never be taken for the socket that had it before.
TEST(AsyncClient, AnswersWhenTheConsoleClosesEveryConnection) {
  testing::FakeService console;
  console.on("/console/v1/sites", {200, "{\"sites\":[]}", {}, {{"Connection", "close"}}});
  boost::asio::io_context ioc;
  AsyncClient client(ioc, console.url());
  CountingObserver seen;
  client.measure(&seen);

  ConsoleRequest sites;
  sites.path = "/console/v1/sites";
  constexpr int kChains = 4;
  constexpr int kRounds = 25;
  int answered = 0;
  // Each chain sends its next call from the last one's answer.
  std::function<void(int)> next = [&](int round) {
    client.send(sites, "t", [&, round](StatusOr<std::string> w) {
      EXPECT_TRUE(w.ok()) << w.message();
      ++answered;
      if (round + 1 < kRounds) next(round + 1);
    });
  };
  for (int i = 0; i < kChains; ++i) next(0);
  ioc.run();

  EXPECT_EQ(answered, kChains * kRounds);
  EXPECT_EQ(seen.ended[static_cast<size_t>(ConsoleOutcome::s2xx)], kChains * kRounds);
  EXPECT_EQ(seen.inFlight, 0);
}

TEST(ConsoleTransport, ReadsTheSettings) {
  struct Case {
    const char* http2;
    unsigned libcurl;
    std::optional<ConsoleHttp> http;  // nullopt: refused
    const char* message;
  };
  const Case cases[] = {
      {"", 0x075801, ConsoleHttp::negotiate, ""},
      {"auto", 0x075801, ConsoleHttp::negotiate, ""},
      {"off", 0x075801, ConsoleHttp::http1, ""},
      {"prior-knowledge", 0x080000, ConsoleHttp::priorKnowledge, ""},
      // Taken as written: another spelling is a slip to report, not to guess at.
      {"AUTO", 0x075801, std::nullopt,
       "TARVOK_CONSOLE_HTTP2 must be auto, prior-knowledge or off, not \"AUTO\""},
      {"Off", 0x075801, std::nullopt,
       "TARVOK_CONSOLE_HTTP2 must be auto, prior-knowledge or off, not \"Off\""},
      {"prior-knowledge", 0x075801, std::nullopt,
       "TARVOK_CONSOLE_HTTP2=prior-knowledge needs libcurl 8.0.0 or later (this one is 7.88.1, "
       "which cannot reuse such a connection); use auto with an https console"},
      {"h2c", 0x080000, std::nullopt,
       "TARVOK_CONSOLE_HTTP2 must be auto, prior-knowledge or off, not \"h2c\""},
  };
  for (const Case& c : cases) {
    const StatusOr<ConsoleTransport> t = readConsoleTransport(c.http2, "", c.libcurl);
    ASSERT_EQ(t.ok(), c.http.has_value()) << c.http2;
    if (c.http) {
      EXPECT_EQ(t->http, *c.http) << c.http2;
    } else {
      EXPECT_EQ(t.message(), c.message);
    }
  }
}

// Which requests may become HTTP/2 streams decides how many transfers share
// a multi handle, so a wrong answer either splits streams over needless
// connections or crowds HTTP/1.1 connections into one handle.
TEST(ConsoleTransport, TellsWhichRequestsMayBeStreams) {
  struct Case {
    ConsoleHttp http;
    const char* url;
    bool streams;
  };
  const Case cases[] = {
      {ConsoleHttp::negotiate, "https://console.example", true},
      {ConsoleHttp::negotiate, "HTTPS://console.example", true},
      {ConsoleHttp::negotiate, "http://127.0.0.1:8080", false},
      {ConsoleHttp::priorKnowledge, "http://127.0.0.1:8080", true},
      {ConsoleHttp::priorKnowledge, "https://console.example", true},
      {ConsoleHttp::http1, "https://console.example", false},
  };
  for (const Case& c : cases) {
    useConsoleTransport({c.http, ""});
    EXPECT_EQ(mayMultiplex(c.url), c.streams) << c.url << " " << static_cast<int>(c.http);
  }
  useConsoleTransport({});
}

TEST(ConsoleTransport, RefusesACaFileThatCannotBeRead) {
  const auto t = readConsoleTransport("", "/nonexistent/ca.pem", runningLibcurl());
  EXPECT_EQ(t.message(), "TARVOK_CONSOLE_CA_FILE: cannot read /nonexistent/ca.pem");
  const auto dir = readConsoleTransport("", TARVOK_SOURCE_DIR "/src", runningLibcurl());
  EXPECT_EQ(dir.message(),
            "TARVOK_CONSOLE_CA_FILE: " TARVOK_SOURCE_DIR "/src is a directory, not a PEM file");
  const auto empty = readConsoleTransport("", "/dev/null", runningLibcurl());
  EXPECT_EQ(empty.message(), "TARVOK_CONSOLE_CA_FILE: cannot read /dev/null");
  const auto ok = readConsoleTransport("", TARVOK_SOURCE_DIR "/README.md", runningLibcurl());
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->caFile, TARVOK_SOURCE_DIR "/README.md");
}

}  // namespace
}  // namespace tarvok
