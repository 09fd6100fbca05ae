// SPDX-License-Identifier: Apache-2.0
// The call log: the fields of a line, every line one line of valid UTF-8
// whatever a caller sends, and CallLogWriter gathering an I/O thread's lines
// into one write without losing any.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "http/call_log.h"
#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "base/utf8.h"

namespace tarvok {
namespace {

TEST(CallLogLine, FieldsInOrder) {
  const rpcError error{-32601, "x"};
  EXPECT_EQ(callLogLine(true, "203.0.113.7", "agent-x/1.0.3 (linux)",
                        std::chrono::microseconds(12'999), nullptr, "tools/call",
                           "tarvok_sites", ""),
            "mcp metoda=tools/call narzedzie=tarvok_sites klient=agent-x/1.0.3 demo=true "
            "adres=203.0.113.7 ms=12 ok\n");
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
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    saved_ = ::dup(2);
    ASSERT_GE(::dup2(fds_[1], 2), 0);
  }
  void TearDown() override {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything written so far.
  std::string written() {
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
  boost::asio::io_context ioc(1);
  CallLogWriter log(ioc);
  boost::asio::post(ioc, [&] {
    log.add("mcp one\n");
    log.add("mcp two\n");
    EXPECT_EQ(written(), "") << "kept until the handlers ready now have run";
  });
  ioc.run();
  EXPECT_EQ(written(), "mcp one\nmcp two\n");
}

TEST_F(StderrPipe, CallLogWriterLosesNoLine) {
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
      boost::asio::io_context ioc(1);
      CallLogWriter log(ioc);
      if (c.stopped) ioc.stop();
      log.add("mcp a\n");
      if (c.stopped) {
        EXPECT_EQ(written(), "mcp a\n");
      }
      log.add(big + "\n");  // longer than a batch: alone, after the kept line
      log.add("mcp b\n");
      if (c.runs) ioc.run();
    }
    EXPECT_EQ(written(), c.stopped ? big + "\nmcp b\n" : "mcp a\n" + big + "\nmcp b\n");
  }
}

TEST(CallLogLine, ClientNames) {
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
  for (const C& c : cases) {
    const std::string l = callLogLine(false, "a", c.ua, std::chrono::nanoseconds(0), nullptr,
                                      "initialize", "", c.clientInfo);
    EXPECT_EQ(l, std::string("mcp metoda=initialize narzedzie= klient=") + c.klient +
                     " demo=false adres=a ms=0 ok\n")
        << c.what;
  }
}

TEST(CallLogLine, MethodAndToolNamesVerbatim) {
  EXPECT_EQ(callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr, "tools call",
                        "a b", ""),
            "mcp metoda=tools call narzedzie=a b klient=? demo=false adres=a ms=0 ok\n");
  EXPECT_EQ(callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr, "", "", ""),
            "mcp metoda= narzedzie= klient=? demo=false adres=a ms=0 ok\n");
}

TEST(CallLogLine, ControlCharactersNeverBreakTheLine) {
  const std::string l = callLogLine(false, "a\tb", "ua\x01", std::chrono::nanoseconds(0),
                                    nullptr, "to\nols/call\r", "", "");
  EXPECT_EQ(l, "mcp metoda=to\\nols/call\\r narzedzie= klient=ua\\x01 demo=false adres=a\\tb ms=0 ok\n");
  const std::string t = callLogLine(false, "a", "", std::chrono::nanoseconds(0), nullptr,
                                    "tools/call", "x\ny\x07\x7f", "");
  EXPECT_EQ(t, "mcp metoda=tools/call narzedzie=x\\ny\\x07\\x7f klient=? demo=false adres=a ms=0 ok\n");
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
}

TEST(CallLogLine, EveryLineIsOneLineOfValidUtf8) {
  struct C {
    const char* what;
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
    const std::string l = callLogLine(true, c.pole, "", std::chrono::nanoseconds(0), nullptr,
                                      c.pole, c.pole, "");
    EXPECT_EQ(l, "mcp metoda=" + std::string(c.zapis) + " narzedzie=" + c.zapis +
                     " klient=? demo=true adres=" + c.zapis + " ms=0 ok\n")
        << c.what;
    EXPECT_TRUE(validUtf8(l)) << c.what;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << c.what;
  }
}

}  // namespace
}  // namespace tarvok
