// SPDX-License-Identifier: Apache-2.0
// Requests of revision 2026-07-28 through the dispatcher, on standard input
// and output (no headers) and with the headers HTTP mode reads; and the W3C
// trace context that goes on to the tracing service.
#include "base/build_info.h"
#include "mcp/stateless.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/prompts.h"
#include "mcp/protocol.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Builds request lines around a shared _meta member, decodes them and passes them to odpowiedz
// with a tool list and, in some cases, HTTP headers. The returned Step then shows whether the
// request counted as modern, and holds either a response, with a result or an error, or a plan for
// a tool call. Such a plan is turned into a response by finishCall, which has to be told the
// Step's modern flag. kMeta is a complete member without a trailing comma, so the lines put it
// last in params and close the braces after it.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"agent","version":"2"}})";

// b_tool stands before a_tool, so a listing that sorted by name would be noticed.
std::vector<toolSpec> tools() {
  auto schema = std::make_shared<const std::string>(R"({"type":"object"})");
  const auto plan = [](const Arguments&) {
    return Plan{ConsoleRequest{"GET", "/x", {}, std::nullopt},
                [](std::string_view) { return "ok"; }};
  };
  return {{"b_tool", "B.", schema, plan, false}, {"a_tool", "A.", schema, plan, false}};
}

// Gives the headers of a well-formed modern request. The name stays unset unless passed, which by
// itself makes a tools/call over HTTP refusable.
McpHeaders headers(std::string method, std::optional<std::string> name = std::nullopt) {
  McpHeaders h;
  h.protocolVersion = kModernVersion;
  h.method = std::move(method);
  h.name = std::move(name);
  return h;
}

TEST(Stateless, RefusalsAndRemovedMethods) {
  // A body counts as modern by its protocol members in _meta, even if some are missing, or by the
  // version header alone, as in the first row. An unknown tool is -32602 here, where a handshake
  // request gets -32601. Any disagreement between headers and body, or a header that is missing or
  // cannot be decoded, is -32020.
  struct Case {
    const char* what;
    std::string line;
    // Without a value the request is treated as coming from standard input, and no header checks
    // apply.
    std::optional<McpHeaders> http;
    int64_t code;
    int status;
  } cases[] = {
      {"no _meta, modern header", R"({"id":1,"method":"tools/list"})", headers("tools/list"), -32602, 400},
      {"_meta without a version", R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
       std::nullopt, -32602, 400},
      {"_meta without capabilities", R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       std::nullopt, -32602, 400},
      {"clientInfo without a version", R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"x"}}}})",
       std::nullopt, -32602, 400},
      {"capabilities not an object", R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
       std::nullopt, -32602, 400},
      {"version not spoken", R"({"id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       std::nullopt, -32022, 400},
      {"ping was removed", R"({"id":1,"method":"ping","params":{)" + kMeta + "}}", std::nullopt, -32601, 404},
      {"initialize was removed", R"({"id":1,"method":"initialize","params":{)" + kMeta + "}}", std::nullopt, -32601, 404},
      {"unknown tool is invalid params", R"({"id":1,"method":"tools/call","params":{"name":"nope",)" + kMeta + "}}",
       std::nullopt, -32602, 200},
      {"no MCP-Protocol-Version header", R"({"id":1,"method":"tools/list","params":{)" + kMeta + "}}",
       [] { auto h = headers("tools/list"); h.protocolVersion.reset(); return h; }(), -32020, 400},
      {"header version differs", R"({"id":1,"method":"tools/list","params":{)" + kMeta + "}}",
       [] { auto h = headers("tools/list"); h.protocolVersion = "2025-11-25"; return h; }(), -32020, 400},
      {"no Mcp-Method", R"({"id":1,"method":"tools/list","params":{)" + kMeta + "}}",
       [] { auto h = headers(""); h.method.reset(); return h; }(), -32020, 400},
      {"Mcp-Method differs", R"({"id":1,"method":"tools/list","params":{)" + kMeta + "}}", headers("prompts/list"), -32020, 400},
      {"no Mcp-Name", R"({"id":1,"method":"tools/call","params":{"name":"a_tool",)" + kMeta + "}}", headers("tools/call"), -32020, 400},
      {"Mcp-Name differs", R"({"id":1,"method":"prompts/get","params":{"name":"what_is_slow",)" + kMeta + "}}",
       headers("prompts/get", "what_is_failing"), -32020, 400},
      {"Mcp-Name not base64", R"({"id":1,"method":"tools/call","params":{"name":"a_tool",)" + kMeta + "}}",
       headers("tools/call", "=?base64?!!!!?="), -32020, 400},
  };
  const auto list = tools();
  for (const Case& c : cases) {
    // The pointer borrows the headers held in the case, which outlives the call; null means there
    // are no headers.
    const Step k = odpowiedz(list, false, *decodeRequest(c.line), c.http ? &*c.http : nullptr);
    EXPECT_TRUE(k.modern) << c.what;
    // The error is read through this response below, so the test has to stop here if either is
    // absent.
    ASSERT_TRUE(k.response && k.response->Error) << c.what;
    EXPECT_EQ(k.response->Error->Code, c.code) << c.what << ": " << k.response->Error->Message;
    // The id is kept as JSON text, so the number 1 compares equal to the string "1".
    EXPECT_EQ(k.response->ID, "1") << c.what;
    // The status matters to HTTP, so it is compared only where the case has headers.
    if (c.http) {
      EXPECT_EQ(k.status, c.status) << c.what;
    }
  }
  // The unsupported version names what is spoken and what was asked for.
  const Step k = odpowiedz(list, false, *decodeRequest(std::string(cases[5].line)));
  EXPECT_EQ(encodeResponse(*k.response),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-11-25","supported":["2026-07-28"]}}})");
}

TEST(Stateless, ResultsCarryTheirTypeIdentityAndCachingHints) {
  struct Case {
    std::string method, extra;
    const char* scope;  // nullptr: no caching hints
  } cases[] = {
      {"server/discover", "", "private"},
      {"tools/list", "", "private"},
      {"prompts/list", "", "public"},
      {"prompts/get", R"("name":"what_is_slow",)", nullptr},
  };
  // The method is filled in for each case, because a modern request is refused when Mcp-Method
  // differs from the body.
  McpHeaders http = headers("");
  const auto list = tools();
  for (const Case& c : cases) {
    http.method = c.method;
    // The encoded form must compare equal to the plain name in the body. The value stays set
    // afterwards, which does no harm while prompts/get is the last case.
    if (c.method == "prompts/get") http.name = "=?base64?d2hhdF9pc19zbG93?=";  // what_is_slow
    // extra brings its own trailing comma. For prompts/get this gives
    // "params":{"name":"what_is_slow","_meta":{...}} and the final braces close params and the
    // request.
    const std::string line =
        R"({"id":"q","method":")" + c.method + R"(","params":{)" + c.extra + kMeta + "}}";
    // Each line runs twice, without headers and with them, and must give the same result both
    // times.
    for (const McpHeaders* h : std::initializer_list<const McpHeaders*>{nullptr, &http}) {
      const Step k = odpowiedz(list, false, *decodeRequest(line), h);
      ASSERT_TRUE(k.response && !k.response->Error) << c.method;
      EXPECT_EQ(k.status, 200) << c.method;
      // There is no initialize to remember the client from, so its name and version come from the
      // _meta of each request.
      EXPECT_EQ(k.clientInfo, "agent/2") << c.method;
      const json r = json::parse(k.response->Result);
      EXPECT_EQ(r["resultType"], "complete") << c.method;
      const json& info = r["_meta"]["io.modelcontextprotocol/serverInfo"];
      if (c.method == "server/discover") {
        // The identity for people, where a client shows what it connected to.
        EXPECT_EQ(info, json({{"description", "What is slow or failing in PHP applications, "
                                              "from the Tarvok request tracing service"},
                              {"name", "tarvok"},
                              {"title", "Tarvok"},
                              {"version", "0.15.7"},
                              {"websiteUrl", kDocsUrl}}));
      } else {
        // Whole objects are compared, so a title or description appearing outside server/discover
        // would fail here.
        EXPECT_EQ(info, json({{"name", "tarvok"}, {"version", "0.15.7"}})) << c.method;
      }
      if (c.scope) {
        EXPECT_EQ(r["cacheScope"], c.scope) << c.method;
        // One hour in milliseconds: 60 * 60 * 1000.
        EXPECT_EQ(r["ttlMs"], 3600000) << c.method;
      } else {
        EXPECT_FALSE(r.contains("ttlMs")) << c.method;
      }
    }
  }
  // Asks with the demo flag set, so the instructions must be the ones instrukcje(true) gives.
  const json discover = json::parse(odpowiedz(list, true, *decodeRequest(R"({"id":1,"method":"server/discover","params":{)" + kMeta + "}}")).response->Result);
  EXPECT_EQ(discover["supportedVersions"], json::array({"2026-07-28"}));
  EXPECT_EQ(discover["capabilities"], json::parse(R"({"prompts":{},"tools":{}})"));
  EXPECT_EQ(discover["instructions"], instrukcje(true));
}

// Before the body is read only the headers tell a modern request: the
// version header, when it names no handshake revision.
TEST(Stateless, ModernByHeadersAlone) {
  // An absent or empty version is not modern, nor is a known handshake revision. An unknown one
  // such as 2027-01-01 is modern, so it does not fall back to the handshake. Each row sets the
  // same method header, which shows that the method does not decide.
  const struct {
    std::optional<std::string> version;
    bool modern;
  } cases[] = {
      {std::nullopt, false}, {"", false},          {"2024-11-05", false}, {"2025-06-18", false},
      {"2025-11-25", false}, {"2026-07-28", true}, {"2027-01-01", true},
  };
  for (const auto& c : cases) {
    McpHeaders h;
    h.protocolVersion = c.version;
    h.method = "tools/list";
    EXPECT_EQ(modernHeaders(h), c.modern) << c.version.value_or("(none)");
  }
}

TEST(Stateless, ToolCallsKeepTheListOrderAndMarkTheirResult) {
  const auto list = tools();
  const Step listed = odpowiedz(list, false, *decodeRequest(R"({"id":1,"method":"tools/list","params":{)" + kMeta + "}}"));
  const json names = json::parse(listed.response->Result)["tools"];
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "b_tool");  // the list's order, not sorted
  // Kept in a variable because the request is needed twice: to get the plan, and again in
  // finishCall for the id.
  const rpcRequest call = *decodeRequest(R"({"id":2,"method":"tools/call","params":{"name":"a_tool",)" + kMeta + "}}");
  const Step k = odpowiedz(list, false, call);
  // A valid tool call yields a plan and not yet a response; the tool's text is supplied later.
  ASSERT_TRUE(k.plan && k.modern);
  // The modern flag adds _meta and resultType to the content. A tool result carries no caching
  // hints.
  EXPECT_EQ(encodeResponse(finishCall(call, std::string("done"), k.modern)),
            R"({"jsonrpc":"2.0","id":2,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarvok","version":"0.15.7"}},"content":[{"text":"done","type":"text"}],"resultType":"complete"}})");
  // A modern notification gets no answer, whatever it carries.
  EXPECT_FALSE(odpowiedz(list, false, *decodeRequest(R"({"method":"notifications/cancelled","params":{"requestId":2}})"), nullptr).response);
}

TEST(Stateless, TraceContextGoesOnOnlyWhenWellFormed) {
  // The W3C form: version, 32 hex digits of trace id, 16 of parent id and 2 of flags, joined by
  // dashes, 55 characters in all.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const std::string other = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";
  // A well-formed traceparent in a modern _meta wins over the headers; a malformed one gives way
  // to the headers' pair. Hex digits must be lower case and the trace id not all zeros. Version 00
  // allows nothing after the flags, while a later version may have more fields, which are cut off:
  // 01-...-01-what goes on as 01-...-01. A bad tracestate is dropped without losing the parent.
  struct Case {
    const char* what;
    std::string meta;  // members of a modern _meta, or "legacy:" members of a plain _meta
    std::string headerParent, headerState;
    std::string wantParent, wantState;
  } cases[] = {
      {"modern _meta", R"("traceparent":")" + parent + R"(","tracestate":"vendor=a1,b@sys=x y")", other, "h=1",
       parent, "vendor=a1,b@sys=x y"},
      {"malformed _meta falls back to the headers", R"("traceparent":"00-zz")", other, "h=1", other, "h=1"},
      {"headers on a handshake request", "legacy:", other, "", other, ""},
      {"_meta of a handshake request is not read", R"(legacy:"traceparent":")" + parent + R"(")", "", "", "", ""},
      {"upper-case hex", "", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", "", "", ""},
      {"zero trace id", "", "00-00000000000000000000000000000000-b7ad6b7169203331-01", "", "", ""},
      {"version ff", "", "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "", "", ""},
      {"version 00 with more fields", "", parent + "-x", "", "", ""},
      {"a later version's extra fields stay behind", "", "01" + parent.substr(2) + "-what", "", "01" + parent.substr(2), ""},
      {"header injection", "", parent + "\r\nX-Evil: 1", "", "", ""},
      {"malformed tracestate dropped alone", "", parent, "UPPER=1", parent, ""},
      {"tracestate with a comma in a value", "", parent, "a=b,c", parent, ""},
  };
  const auto list = tools();
  for (const Case& c : cases) {
    const bool legacy = c.meta.starts_with("legacy:");
    // The marker "legacy:" is 7 characters long; what follows it are the members themselves.
    const std::string members = legacy ? c.meta.substr(7) : c.meta;
    // For a modern case the last brace of kMeta is taken off, the members are added after a comma,
    // and the brace is put back. With no members this yields kMeta unchanged.
    std::string meta =
        legacy ? R"("_meta":{)" + members + "}"
               : kMeta.substr(0, kMeta.size() - 1) + (members.empty() ? "" : "," + members) + "}";
    McpHeaders h;
    // Modern headers must name the same method and tool as the body, or the call would be refused
    // before it had a plan. A handshake case leaves them unset, as a version header would make it
    // modern.
    if (!legacy) h = headers("tools/call", "a_tool");
    h.traceparent = c.headerParent;
    h.tracestate = c.headerState;
    const Step k = odpowiedz(list, false,
                                *decodeRequest(R"({"id":1,"method":"tools/call","params":{"name":"a_tool",)" + meta + "}}"), &h);
    // A malformed trace context is left out but does not refuse the call, so a plan is expected in
    // every case.
    ASSERT_TRUE(k.plan) << c.what;
    EXPECT_EQ(k.modern, !legacy) << c.what;
    // The trace context travels on the console request inside the plan, not in the answer to the
    // client.
    EXPECT_EQ(k.plan->request.traceparent, c.wantParent) << c.what;
    EXPECT_EQ(k.plan->request.tracestate, c.wantState) << c.what;
  }
}

TEST(Stateless, HeaderValuesInTheirBase64Form) {
  // A value without the base64 wrapper is returned as it stands.
  EXPECT_EQ(*decodeHeaderValue("plain_name"), "plain_name");
  EXPECT_EQ(*decodeHeaderValue("=?base64?SGVsbG8sIOS4lueVjA==?="), "Hello, 世界");
  // The wrapper keeps spaces at both ends, which HTTP would strip from a plain header value.
  EXPECT_EQ(*decodeHeaderValue("=?base64?IHBhZGRlZCA=?="), " padded ");
  // Three characters without padding are not a full base64 group. A wrapped value that cannot be
  // decoded is an error and is not taken as plain text.
  EXPECT_FALSE(decodeHeaderValue("=?base64?abc?="));
}

}  // namespace
}  // namespace tarvok
