// SPDX-License-Identifier: Apache-2.0
// The plan of messages on its own: no console, no sockets, no clock. The
// tests play the driver: they add messages, take the console requests the
// plan hands out, end them in the order a test needs and read what leaves.
#include "mcp/message_plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mcp/methods.h"

namespace tarvok {
namespace {

using Clock = MessagePlan::Clock;
const Clock::time_point kT0{};

rpcRequest call(const std::string& id, const std::string& x = "a") {
  return *decodeRequest(R"({"jsonrpc":"2.0","id":)" + id +
                        R"(,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
                        x + R"("}}})");
}
rpcRequest ping(const std::string& id) {
  return *decodeRequest(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
}
rpcRequest note() { return *decodeRequest(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"); }
std::string cancelOf(const std::string& requestId) {
  return R"({"requestId":)" + requestId + R"(,"reason":"not needed"})";
}

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    auto schema = std::make_shared<const std::string>(R"({"type":"object"})");
    tools_.push_back({"echo", "Echoes x.", schema,
                      [](const Arguments& a) {
                        return Plan{ConsoleRequest{"GET", "/echo/" + a.value("x", ""), {}, {}},
                                    [](std::string_view body) { return "got " + std::string(body); }};
                      },
                      false});
    tools_.push_back({"fail", "Fails.", schema,
                      [](const Arguments&) { return Status::invalidArgument("no"); }, false});
  }

  MessagePlan make(size_t bound) {
    return MessagePlan(PlanSettings{tools_, false, std::nullopt, bound});
  }

  // Every console request the plan hands out now, as their paths.
  static std::vector<std::string> sendAll(MessagePlan& p, size_t limit = MessagePlan::kNoLimit) {
    std::vector<std::string> paths;
    while (auto w = p.next(kT0, limit)) paths.push_back(std::to_string(w->index) + w->request.path);
    return paths;
  }

  // Ends message i's request with body and renders it as a driver would.
  static void answerBody(MessagePlan& p, size_t i, const std::string& body,
                         Clock::time_point at = kT0) {
    if (auto b = p.consoleEnded(i, body, at)) p.rendered(i, render(p.toolPlan(i), *b), at);
  }

  // The ids of the answers that leave now, "-" for an outcome with none.
  static std::vector<std::string> leaving(MessagePlan& p) {
    std::vector<std::string> ids;
    while (auto o = p.nextFinished()) ids.push_back(o->response ? o->response->ID : "-");
    return ids;
  }

  std::vector<toolSpec> tools_;
};

using Ids = std::vector<std::string>;

TEST_F(PlanTest, AnswersWhatNeedsNoConsoleAtOnceInOrder) {
  MessagePlan p = make(4);
  p.add(ping("1"), kT0);
  p.add(note(), kT0);
  p.add(*decodeRequest(R"({"id":2,"method":"tools/call","params":{"name":"fail"}})"), kT0);
  p.add(ping("3"), kT0);
  EXPECT_TRUE(sendAll(p).empty());
  EXPECT_EQ(leaving(p), (Ids{"1", "-", "2", "3"}));
  EXPECT_EQ(p.unfinished(), 0u);
}

TEST_F(PlanTest, RequestsOverlapAndAnswersKeepTheOrderOfTheMessages) {
  MessagePlan p = make(4);
  p.add(call("1", "slow"), kT0);
  p.add(call("2", "fast"), kT0);
  p.add(ping("3"), kT0);
  // The fast call's request goes out while the slow one waits.
  EXPECT_EQ(sendAll(p), (Ids{"0/echo/slow", "1/echo/fast"}));
  answerBody(p, 1, "fast");
  EXPECT_TRUE(leaving(p).empty());  // held behind the slow one
  answerBody(p, 0, "slow", kT0 + std::chrono::seconds(1));
  std::vector<MessageOutcome> out;
  while (auto o = p.nextFinished()) out.push_back(std::move(*o));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].response->Result.find("got slow"), std::string::npos);
  EXPECT_EQ(out[0].tool, "echo");
  EXPECT_EQ(out[0].took, std::chrono::seconds(1));
  EXPECT_NE(out[1].response->Result.find("got fast"), std::string::npos);
  EXPECT_EQ(out[2].response->ID, "3");
}

TEST_F(PlanTest, TheBoundHoldsAndTheMessagesBehindAWaitingCallStartInOrder) {
  MessagePlan p = make(2);
  for (const char* id : {"1", "2", "3"}) p.add(call(id, id), kT0);
  p.add(ping("4"), kT0);
  EXPECT_EQ(sendAll(p), (Ids{"0/echo/1", "1/echo/2"}));
  EXPECT_EQ(p.consoleInFlight(), 2u);
  // A driver that can take no more lowers the limit: nothing starts.
  answerBody(p, 1, "x");
  EXPECT_TRUE(sendAll(p, 1).empty());
  EXPECT_EQ(sendAll(p), (Ids{"2/echo/3"}));
  // A failed request answers its message with the failure; the ping behind
  // the third call started once the call had its request.
  ASSERT_FALSE(p.consoleEnded(0, Status::unreachable("cannot reach it"), kT0));
  answerBody(p, 2, "y");
  std::vector<MessageOutcome> out;
  while (auto o = p.nextFinished()) out.push_back(std::move(*o));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].response->toolError);
  EXPECT_EQ(out[3].response->ID, "4");
  EXPECT_EQ(p.consoleInFlight(), 0u);
}

TEST_F(PlanTest, TimeUpAnswersEveryMessageLeftAndStartsNothingMore) {
  MessagePlan p = make(1);
  p.add(ping("1"), kT0);
  p.add(call("2"), kT0);
  p.add(call("3"), kT0);
  p.add(note(), kT0);
  EXPECT_EQ(sendAll(p), (Ids{"1/echo/a"}));
  EXPECT_EQ(p.timeUp(kT0), (std::vector<size_t>{1}));
  EXPECT_TRUE(sendAll(p).empty());
  EXPECT_FALSE(p.consoleEnded(1, std::string("late"), kT0));
  std::vector<MessageOutcome> out;
  while (auto o = p.nextFinished()) out.push_back(std::move(*o));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0].timedOut);
  // The call whose request was in flight was dispatched; the one waiting
  // for room never was; the notification gets no answer.
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(out[i].timedOut);
    EXPECT_EQ(out[i].response->Error->Code, kTimeUp.handshake);
    EXPECT_EQ(out[i].response->Error->Message, kTimeUpMessage);
  }
  EXPECT_TRUE(out[1].dispatched);
  EXPECT_EQ(out[1].tool, "echo");
  EXPECT_FALSE(out[2].dispatched);
  EXPECT_FALSE(out[3].response);
}

TEST_F(PlanTest, CancellationStopsTheMessageItNamesWhileItIsWorkedOn) {
  struct Case {
    const char* name;
    std::string params;
    int answeredFirst;  // how many of the calls end before the cancellation
    Ids leave;          // ids answered, in order
    std::optional<size_t> stop;  // the request the driver must cancel
    size_t live;        // messages in flight right after it
  } cases[] = {
      {"in flight", cancelOf("2"), 0, {"1", "3"}, 1, 2},
      {"the same number written otherwise", cancelOf("2.0"), 0, {"1", "3"}, 1, 2},
      {"a string id is another id", cancelOf("\"2\""), 0, {"1", "2", "3"}, std::nullopt, 3},
      {"waiting for room", cancelOf("3"), 0, {"1", "2"}, std::nullopt, 2},
      {"rendering", cancelOf("1"), 1, {"2", "3"}, std::nullopt, 2},
      {"answered, held for order", cancelOf("2"), 2, {"1", "2", "3"}, std::nullopt, 3},
      {"unknown", cancelOf("9"), 0, {"1", "2", "3"}, std::nullopt, 3},
      {"no requestId", R"({"reason":"x"})", 0, {"1", "2", "3"}, std::nullopt, 3},
      {"params not an object", "[2]", 0, {"1", "2", "3"}, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePlan p = make(2);
    for (const char* id : {"1", "2", "3"}) p.add(call(id, id), kT0);
    ASSERT_EQ(sendAll(p), (Ids{"0/echo/1", "1/echo/2"}));
    std::optional<std::string> rendering;
    if (c.answeredFirst >= 1) rendering = p.consoleEnded(0, std::string("1"), kT0);
    if (c.answeredFirst >= 2) answerBody(p, 1, "2");
    EXPECT_EQ(p.cancel(c.params), c.stop);
    EXPECT_EQ(p.live(), c.live);
    // A stopped request frees its room at once; what comes back for it
    // later is ignored.
    sendAll(p);
    if (rendering) p.rendered(0, render(p.toolPlan(0), *rendering), kT0);
    answerBody(p, 0, "z");
    answerBody(p, 1, "z");
    sendAll(p);
    answerBody(p, 2, "z");
    EXPECT_EQ(p.consoleInFlight(), 0u);
    EXPECT_EQ(leaving(p), c.leave);
    EXPECT_EQ(p.unfinished(), 0u);
  }
}

}  // namespace
}  // namespace tarvok
