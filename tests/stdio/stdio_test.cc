// SPDX-License-Identifier: Apache-2.0
// Tool calls side by side over standard input and output: the real binary in
// local mode against a collector stand-in on loopback that holds its answers
// until the test releases them, so that "the calls overlap" is an event the
// test waits for (every request has reached the collector while none is
// answered), never a time.
#include "stdio/line_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "process.h"
#include "session.h"

namespace tarvok {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::callLine;
using testing::Child;
using testing::FakeService;
using testing::Reply;

constexpr const char* kHeld = "/api/v1/alerts";       // tarvok_alerts
constexpr const char* kFast = "/api/v1/php-versions";  // tarvok_php_versions

std::string slowCall(int id) { return callLine(id, "tarvok_alerts", json::object()); }
std::string fastCall(int id) { return callLine(id, "tarvok_php_versions", json::object()); }
std::string cancelOf(int id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "the agent moved on"}}}}
             .dump() +
         "\n";
}

// The same call and cancellation in revision 2026-07-28, with no handshake.
const json kModernMeta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                          {"io.modelcontextprotocol/clientCapabilities", json::object()}};
std::string modernSlowCall(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "tarvok_alerts"}, {"arguments", json::object()}, {"_meta", kModernMeta}}}}
             .dump() +
         "\n";
}
std::string modernCancelOf(int id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"_meta", kModernMeta}}}}
             .dump() +
         "\n";
}

int idOf(const std::optional<std::string>& line) {
  if (!line) return -1;
  const json r = json::parse(*line, nullptr, false);
  return r.is_object() && r.contains("id") && r["id"].is_number_integer() ? r["id"].get<int>() : -2;
}

class Stdio : public ::testing::Test {
 protected:
  Stdio() {
    // Held until release(); the stand-in cuts it short when it goes.
    collector.on(kHeld, Reply{200, R"({"alerts":[]})", std::chrono::minutes(5)});
    collector.on(kFast, Reply{200, R"({"versions":[]})"});
  }
  testing::Env env() const { return {{"TARVOK_MODE", "local"}, {"TARVOK_URL", collector.url()}}; }

  // The ids of the next n answer lines, in the order they came.
  static std::vector<int> nextIds(Child& c, size_t n) {
    std::vector<int> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(idOf(c.readLine(seconds(30))));
    return ids;
  }

  FakeService collector;
};

TEST_F(Stdio, CallsOverlapAndAnswersKeepTheOrderOfTheRequests) {
  Child c({}, env());
  // A fast call behind slow ones: its request is not held back by theirs,
  // but its answer waits for theirs.
  c.write(slowCall(1) + slowCall(2) + fastCall(3) + slowCall(4) + slowCall(5));
  ASSERT_TRUE(collector.waitForRequests(5)) << "the calls ran one after another";
  collector.release();
  EXPECT_EQ(nextIds(c, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  c.closeInput();
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(Stdio, EndOfInputAnswersEveryCallReadThenExits) {
  Child c({}, env());
  c.write(slowCall(1) + fastCall(2) + slowCall(3));
  c.closeInput();
  ASSERT_TRUE(collector.waitForRequests(3));
  collector.release();
  EXPECT_EQ(nextIds(c, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c.readLine(), std::nullopt);
  EXPECT_EQ(c.wait(), 0);
}

TEST_F(Stdio, ACancelledCallIsAnsweredWithNothingAndFreesItsPlace) {
  struct Case {
    const char* era;
    std::string call, cancel;
  } cases[] = {
      {"handshake revisions", slowCall(1), cancelOf(1)},
      {"revision 2026-07-28", modernSlowCall(1), modernCancelOf(1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.era);
    collector.clear();
    Child c({}, env());
    c.write(k.call);
    ASSERT_TRUE(collector.waitForRequests(1));
    // An id that is not in flight is ignored; the named call is dropped, so
    // the ping behind it answers at once though the collector still holds
    // the call's request.
    c.write(cancelOf(99) + k.cancel + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(idOf(c.readLine(seconds(30))), 2);
    c.write(fastCall(3));
    EXPECT_EQ(idOf(c.readLine(seconds(30))), 3);
    c.closeInput();
    EXPECT_EQ(c.readLine(), std::nullopt) << "nothing for the cancelled call";
    EXPECT_EQ(c.wait(), 0);
  }
  collector.release();
}

// Past sixteen messages in flight the reading pauses: the seventeenth call
// waits unread, and so does the cancellation written after it, which then
// comes too late to stop anything. Nothing is refused.
TEST_F(Stdio, SixteenMessagesInFlightAtMostAndNothingRefused) {
  Child c({}, env());
  std::string input;
  for (int id = 1; id <= 17; ++id) input += slowCall(id);
  c.write(input);
  ASSERT_TRUE(collector.waitForRequests(16));
  c.write(cancelOf(1));
  collector.release();
  std::vector<int> want;
  for (int id = 1; id <= 17; ++id) want.push_back(id);
  EXPECT_EQ(nextIds(c, 17), want);
  EXPECT_EQ(collector.requests().size(), 17u);
  c.closeInput();
  EXPECT_EQ(c.wait(), 0);
}

// The transport in this process, fed through a pipe: a call whose token
// cannot be made sends nothing, and the agent is told why.
TEST(StdioServer, ACallWhoseTokenCannotBeMadeFailsWithTheReason) {
  FakeService service;
  server s;
  s.base = service.url();
  s.token = []() -> StatusOr<std::string> { return Status::internal("cannot sign"); };
  s.tools.push_back({"echo", "Echoes.", std::make_shared<const std::string>("{}"),
                     [](const Arguments&) {
                       return Plan{ConsoleRequest{"GET", "/echo", {}, std::nullopt},
                                   [](std::string_view body) { return std::string(body); }};
                     }});
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  s.out = out;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = callLine(4, "echo", json::object());
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  s.run(fds[0]);
  ::close(fds[0]);

  std::rewind(out);
  char buf[512] = "";
  ASSERT_NE(std::fgets(buf, sizeof buf, out), nullptr);
  std::fclose(out);
  EXPECT_EQ(std::string(buf),
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"cannot sign","type":"text"}],"isError":true}})"
            "\n");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tarvok
