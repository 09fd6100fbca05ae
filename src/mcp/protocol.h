// SPDX-License-Identifier: Apache-2.0
// The MCP dispatcher: what each method of a decoded message (jsonrpc.h)
// answers.
//
// It answers a message in two steps, so that a tool call can wait on the
// tracing service without holding a thread: odpowiedz() reads the params
// once and either answers at once or hands back the plan of a tool call;
// after the plan has run, finishCall() makes its response. Both
// transports run these two steps through one plan (message_plan.h). Nothing
// here throws; a tool that throws is answered as a failure.
#ifndef TARVOK_PROTOCOL_H_
#define TARVOK_PROTOCOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "mcp/jsonrpc.h"
#include "mcp/plan.h"
#include "mcp/stateless.h"

namespace tarvok {

// One tool. InputSchema is the compact JSON text of its schema object; plan
// turns the call's arguments into the request to make and its renderer.
//
// The title and the hints are what a client shows people and goes by when it
// decides which calls need the user's approval; tools/list carries them for
// revision 2026-07-28 only. A tool without zapis only reads; one with it
// never deletes or overwrites anything. Every tool speaks to the tracing
// service alone, so none reaches an open world.
struct toolSpec {
  std::string Name;
  std::string Description;
  std::shared_ptr<const std::string> InputSchema;
  std::function<StatusOr<Plan>(const Arguments&)> plan;
  bool zapis = false;  // the call changes something in the tracing service
  std::string title = "";   // a few words naming the tool for people
  bool idempotent = false;  // with zapis: calling again with the same arguments adds nothing
};

// The dispatcher's first step on one message.
struct Step {
  std::optional<rpcResponse> response;  // when it is ready (none for a notification)
  std::optional<Plan> plan;    // a tool call still to run: then finish with finishCall
  std::string tool;            // tools/call: the tool name dispatched, as the params gave it
  // initialize, or any modern request: clientInfo as "name/version" or "name"
  std::string clientInfo;
  bool modern = false;         // served as revision 2026-07-28 (see stateless.h)
  int status = 200;            // the HTTP status of a single message's HTTP answer
};

// Answers r from a tool list, or hands back the plan of its tool call. http
// holds the request's headers in HTTP mode, nullptr on standard input and
// output. A request without modern metadata is answered as the handshake
// revisions define; a modern one as revision 2026-07-28 does.
Step odpowiedz(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r,
                  const McpHeaders* http = nullptr);

// The response to the tool call r whose plan ran to w: its text, or its
// failure's message as an error result; modern as odpowiedz said.
rpcResponse finishCall(const rpcRequest& r, const StatusOr<std::string>& w,
                       bool modern = false);

// What the response to r is expected to take, in bytes, before any of it is
// made: the size of a list, a guess for a tool call (its report is not known
// until the console replies). 0 for a notification.
int64_t expectedResponseSize(const std::vector<toolSpec>& tools, const rpcRequest& r);

// The protocol version to answer initialize with.
std::string wersjaKlienta(std::string_view params);
std::vector<std::string> nazwyNarzedzi(const std::vector<toolSpec>& tools);

// s in double quotes for a message, every character that would not show as
// itself escaped: \" and \\, \n and the other C escapes, \xHH for other
// control bytes and for bytes that are not UTF-8, \uHHHH for invisible and
// formatting characters. It is the form a person reads in an error message,
// where every character of the name must show. quoted (json_write.h) would
// not do: its escapes are undone when the message is parsed, and it leaves
// invisible characters as they are.
std::string quoteEscaped(std::string_view s);

}  // namespace tarvok

#endif  // TARVOK_PROTOCOL_H_
