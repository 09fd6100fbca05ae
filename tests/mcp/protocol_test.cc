// SPDX-License-Identifier: Apache-2.0
#include "mcp/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/message_plan.h"
#include "mcp/prompts.h"

namespace tarvok {
namespace {

// Checks how decoded JSON requests are answered, with no network involved. The Dispatcher fixture
// holds a tool list, queued console replies and a log of the requests sent; its answer() takes one
// message through a MessagePlan until no work is left and returns the encoded response. Other
// tests call odpowiedz directly and inspect the Step it returns, or check quoting, version choice
// and the prompt list through their own functions. Fixture state lasts for one test, so a later
// answer() in the same test sees the requests and replies left by earlier ones.
TEST(GoQuote, EscapesLikeQuotedStrings) {
  EXPECT_EQ(quoteEscaped("remote"), R"("remote")");
  // The quote, backslash and newline take short escapes. The control byte 0x01 and the byte 0xff,
  // which cannot occur in valid UTF-8, come out as \x with two hex digits.
  EXPECT_EQ(quoteEscaped("a\"b\\c\n\x01\xff"), R"("a\"b\\c\n\x01\xff")");
  // Well-formed multi-byte UTF-8 stays as it is; only the surrounding quotes are added.
  EXPECT_EQ(quoteEscaped("zażółć"), "\"zażółć\"");
}

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    auto schema = std::make_shared<const std::string>(R"({"properties":{},"type":"object"})");
    const auto echo = [](const Arguments& a) {
      // Arguments may be null or lack x, and indexing a const JSON value by a missing key is
      // undefined, so both checks come before a["x"]. dump() gives compact JSON text: the number 2
      // becomes "2", and a string would keep its quotes.
      const std::string x = a.is_object() && a.contains("x") ? a["x"].dump() : "none";
      // The value of x goes out as the query and is also captured by copy for the renderer, which
      // runs after this lambda has returned. The default body "{}" renders as x and any other body
      // renders as itself, so a test can tell which reply it got.
      return Plan{ConsoleRequest{"GET", "/echo", {{"x", {x}}}, std::nullopt},
                  [x](std::string_view body) { return body == "{}" ? x : std::string(body); }};
    };
    tools.push_back({"echo", "Echoes x.", schema, echo, false});
    tools.push_back({"fail", "Always fails.", schema,
                     [](const Arguments&) { return Status::invalidArgument("it <broke>"); },
                     false});
    // Second tool of the same name. A call to echo must reach the first entry; had this one been
    // chosen, the answer would read "2nd". The listing still shows both.
    tools.push_back({"echo", "Shadowed.", schema,
                     [](const Arguments&) {
                       return Plan{{}, [](std::string_view) { return "2nd"; }};
                     },
                     false});
  }

  // The response to one line, driven through the plan of messages as a
  // transport drives it. Each console request is answered at once with the
  // next reply, or the body "{}" when none is left.
  std::string answer(const std::string& line) {
    // The three plain words this method can return, "undecodable", "unfinished" and "none", are
    // not JSON, so they cannot be mistaken for an encoded response.
    StatusOr<rpcRequest> r = decodeRequest(line);
    if (!r) return "undecodable";
    // One fixed instant serves every call on the plan, so no time passes for it however long the
    // test takes.
    const MessagePlan::Clock::time_point now{};
    MessagePlan plan({tools, demo, std::nullopt, 1});
    plan.add(std::move(*r), now);
    // Runs until the plan has no more console work to hand out. A message that needs no request,
    // such as ping, leaves the loop without entering its body.
    while (const std::optional<ConsoleWork> work = plan.next(now)) {
      // The index ties the result back to its message; consoleEnded, toolPlan and rendered must
      // all be given the same one.
      const size_t i = work->index;
      sent.push_back(work->request);
      // Replies are used in the order they were queued, and each is removed once used. A queued
      // Status takes the place of a body and stands for a failed request.
      StatusOr<std::string> reply = std::string("{}");
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
      // A body comes back only when there is something to render. The rendered text must then be
      // handed in through rendered() before the plan is asked for more work; otherwise the loop
      // goes straight on.
      if (std::optional<std::string> body = plan.consoleEnded(i, std::move(reply), now))
        plan.rendered(i, render(plan.toolPlan(i), *body), now);
    }
    // One message was added, so a single outcome is expected. An outcome without a response is how
    // a notification ends.
    const std::optional<MessageOutcome> outcome = plan.nextFinished();
    if (!outcome) return "unfinished";
    return outcome->response ? encodeResponse(*outcome->response) : "none";
  }

  std::vector<toolSpec> tools;
  // Read when answer() builds its plan, so a change takes effect from the next call on.
  bool demo = false;
  // Grows over all answer() calls of a test and is not cleared between them.
  std::vector<ConsoleRequest> sent;
  std::vector<StatusOr<std::string>> replies;
};

TEST_F(Dispatcher, AnswersEachMethod) {
  // Tool names match by exact case, so "Echo" is unknown. The message lists the names in list
  // order and keeps the duplicate echo.
  const std::string unknownTool =
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown tool \"Echo\"; available: echo, fail, echo"}})";
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":1,"method":"notifications/initialized"})", "none"},
      {R"({"id":1,"method":"notifications/cancelled"})", "none"},
      {R"({"method":"whatever"})", "none"},
      {"{}", "none"},
      {R"({"id":"x","method":"Ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found: Ping; supported: initialize, tools/list, tools/call, prompts/list, prompts/get, ping"}})"},
      {R"({"id":2,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"description":"Echoes x.","inputSchema":{"properties":{},"type":"object"},"name":"echo"},{"description":"Always fails.","inputSchema":{"properties":{},"type":"object"},"name":"fail"},{"description":"Shadowed.","inputSchema":{"properties":{},"type":"object"},"name":"echo"}]}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{"x":[1,"<"]}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"[1,\"\u003c\"]","type":"text"}]}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"none","type":"text"}]}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"none","type":"text"}]}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"it \u003cbroke\u003e","type":"text"}],"isError":true}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"Echo"}})", unknownTool},
      {R"({"id":3,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown tool \"\"; available: echo, fail, echo"}})"},
      {R"({"id":3,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":3,"method":"tools/call","params":"echo"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params"}})"},
      {R"({"id":4,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown prompt: ; call prompts/list for the names"}})"},
      {R"({"id":4,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown prompt: nope; call prompts/list for the names"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.want) << c.line;
}

TEST_F(Dispatcher, RunsAToolsPlanOnTheConsoleAndReportsItsFailure) {
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":2}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"2","type":"text"}]}})");
  // Stops the test here if nothing was sent, since the next lines index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/echo");
  // Each query key holds a list of values; x was the number 2, so its one value is the text "2".
  EXPECT_EQ(sent[0].query, (Query{{"x", {"2"}}}));
  // A failed request reaches the agent as a tool error, not a protocol error.
  replies = {Status::unreachable("cannot reach it")};
  EXPECT_EQ(answer(R"({"id":2,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"cannot reach it","type":"text"}],"isError":true}})");
  // An argument error sends nothing.
  answer(R"({"id":3,"method":"tools/call","params":{"name":"fail"}})");
  // Two echo calls sent one request each, the second one failing; the call to fail left the count
  // at 2.
  EXPECT_EQ(sent.size(), 2u);
}

TEST(Dispatch, NamesTheToolItDispatchedAndTheClient) {
  std::vector<toolSpec> tools;
  // The schema may be null here because no case asks for the tool list.
  tools.push_back({"tarvok_sites", "", nullptr,
                   [](const Arguments&) { return Status::invalidArgument("x"); }, false});
  // The tool column is the name as the caller gave it, whether or not such a tool exists, and
  // stays empty when the name is not a string or the method is not tools/call. The klient column
  // joins name and version with a slash, drops the slash when the version is empty, and is empty
  // without a usable name. Member names match in any case, and an invalid byte such as 0xff is
  // replaced by U+FFFD.
  struct Case {
    std::string line, tool, klient;
  } cases[] = {
      // The exact member wins over one that differs in case, for the call and its log alike.
      {R"({"id":1,"method":"tools/call","params":{"name":"tarvok_sites","Name":"tarvok_alerts"}})", "tarvok_sites", ""},
      {R"({"id":1,"method":"tools/call","params":{"Name":"tarvok_alerts"}})", "tarvok_alerts", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":7}})", "", ""},
      {R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"agent-y","version":"0.4"}}})", "", "agent-y/0.4"},
      {R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"agent-y","version":""}}})", "", "agent-y"},
      {R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"","version":"1"}}})", "", ""},
      {R"({"id":1,"method":"initialize","params":{"CLIENTINFO":{"Name":"a","VERSION":"2"}}})", "", "a/2"},
      {R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":7,"version":"2"}}})", "", ""},
      {R"({"id":1,"method":"initialize","params":"nope"})", "", ""},
      {R"({"id":1,"method":"ping","params":{"clientInfo":{"name":"agent-y"}}})", "", ""},
      {R"({"id":1,"method":"prompts/get","params":{"name":"p"}})", "", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":"a b"}})", "a b", ""},
      {"{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"x\xff\"}}", "x\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    const Step k = odpowiedz(tools, false, *decodeRequest(c.line));
    EXPECT_EQ(k.tool, c.tool) << c.line;
    EXPECT_EQ(k.clientInfo, c.klient) << c.line;
  }
}

TEST_F(Dispatcher, NegotiatesTheProtocolVersion) {
  // The raw params text goes in. A known handshake revision is echoed back; absent params, a value
  // of the wrong type and an unknown version all give 2025-06-18. The revision 2026-07-28 gets
  // that default too, as it is not agreed through initialize.
  struct Case {
    std::string params, want;
  } cases[] = {
      {"", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      // An unknown version keeps the answer it had before 2025-11-25 joined.
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-06-18"},
      {R"({"protocolVersion":7})", "2025-06-18"},
      {R"("2024-11-05")", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (const auto& c : cases) EXPECT_EQ(wersjaKlienta(c.params), c.want) << c.params;
}

TEST_F(Dispatcher, InitializeCarriesInstructionsForTheConnection) {
  const std::string init = R"({"id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
  // The instructions between head and tail are long, so the two ends are compared exactly and the
  // middle is searched for telling phrases.
  const std::string head =
      R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"prompts":{},"tools":{}},"instructions":")";
  const std::string tail = R"(","protocolVersion":"2024-11-05","serverInfo":{"name":"tarvok","version":"0.15.7"}}})";
  const std::string tokenAnswer = answer(init);
  EXPECT_EQ(tokenAnswer.substr(0, head.size()), head);
  EXPECT_EQ(tokenAnswer.substr(tokenAnswer.size() - tail.size()), tail);
  // In a raw string \n is a backslash and an n, which is how the encoded JSON spells a line break.
  // The closing quote in the pattern pins this sentence to the end of the instructions.
  EXPECT_NE(tokenAnswer.find(R"(last 24 hours.\n\nThis connection carries a console token, so every answer is about that\naccount's own servers and sites.")"),
            std::string::npos);
  demo = true;
  const std::string demoAnswer = answer(init);
  EXPECT_NE(demoAnswer.find(R"(last 24 hours.\n\nThis connection has NO token)"), std::string::npos);
  EXPECT_NE(demoAnswer.find("/docs/install/quickstart). With their own console token in\\nthe Authorization header, this same endpoint answers about their servers.\""),
            std::string::npos);
}

// The lists are made once per tool list and kept, so a list built anew
// with other tools (or the same names with other descriptions) must never be
// answered from one kept before.
TEST(ToolsList, AnswersTheToolsOfEachListAsItIs) {
  auto schema = std::make_shared<const std::string>(R"({"type":"object"})");
  const auto plan = [](const Arguments&) -> StatusOr<Plan> { return Status::internal("no"); };
  const rpcRequest r = *decodeRequest(R"({"id":1,"method":"tools/list"})");
  // The list is passed by value and destroyed on return, so a later list may occupy the same
  // memory. An address alone therefore cannot identify a kept answer.
  const auto listOf = [&](std::vector<toolSpec> tools) {
    return encodeResponse(*odpowiedz(tools, false, r).response);
  };
  const std::string one = listOf({{"a", "First.", schema, plan, false}});
  EXPECT_EQ(one, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":"First.","inputSchema":{"type":"object"},"name":"a"}]}})");
  EXPECT_EQ(listOf({{"a", "First.", schema, plan, false}}), one);
  // Same tool name and same length as the first list, with only the description changed.
  const std::string other = listOf({{"a", "Other.", schema, plan, false}});
  EXPECT_NE(other.find("Other."), std::string::npos) << other;
  const std::string two = listOf({{"a", "First.", schema, plan, false}, {"b", "Second.", schema, plan, false}});
  EXPECT_NE(two.find(R"("name":"b")"), std::string::npos) << two;
  // Name and description equal the first list's; only the schema text differs, and that must show
  // as well.
  auto otherSchema = std::make_shared<const std::string>(R"({"type":"object","x":1})");
  EXPECT_NE(listOf({{"a", "First.", otherSchema, plan, false}}).find(R"("x":1)"), std::string::npos);
  // More lists than are kept, then the first again.
  for (int i = 0; i < 20; ++i) listOf({{"t" + std::to_string(i), "T.", schema, plan, false}});
  EXPECT_EQ(listOf({{"a", "First.", schema, plan, false}}), one);
}

TEST(Prompts, ListAndGet) {
  // Both sides are cut to 120 bytes, not characters: the dash takes three bytes, and the cut falls
  // inside the name, after "what_".
  EXPECT_EQ(promptList().substr(0, 120),
            std::string(R"({"prompts":[{"description":"Walk the fleet, find the site that hurts most and say why — in plain words.","name":"what_is_slow",)")
                .substr(0, 120));
  // The prompt is given an argument it has no use for; the text comes back whole and the extra is
  // not an error.
  const rpcRequest r =
      *decodeRequest(R"({"id":9,"method":"prompts/get","params":{"name":"what_got_worse","arguments":{"x":1}}})");
  EXPECT_EQ(encodeResponse(*odpowiedz({}, false, r).response),
            R"({"jsonrpc":"2.0","id":9,"result":{"description":"Compare two time windows to see whether a deploy or an update made things slower.","messages":[{"content":{"text":"Check whether anything got worse recently.\n\nCall tarvok_sites, pick a site, then tarvok_compare with two windows — the last 24 hours against the 24 before that.\n\nReport only the differences that matter: which URLs and which components moved, per request, and by how much. If nothing moved beyond noise, say so — that is a useful answer too.","type":"text"},"role":"user"}]}})");
}

}  // namespace
}  // namespace tarvok
