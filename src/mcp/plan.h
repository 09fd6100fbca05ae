// SPDX-License-Identifier: Apache-2.0
// The plan of one tool call: every tool of both tool sets answers with one
// request to the tracing service, so a tool is written as a function from its
// arguments to a plan: the request it needs (method, path, sorted query,
// optional body) and the renderer that turns the successful reply into the
// agent's text. A tool whose arguments cannot be used returns a failed
// StatusOr<Plan> instead; nothing is sent for it.
//
// Plans are plain values: every mode runs them on the asynchronous client.
#ifndef TARVOK_MCP_PLAN_H_
#define TARVOK_MCP_PLAN_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/status.h"
#include "console/console_request.h"

namespace tarvok {

// Turns a successful reply's body into the text the agent reads. Renderers
// never fail: a reply they cannot decode comes back as ladnie() shows it.
using Renderer = std::function<std::string(std::string_view body)>;

// The decoded "arguments" object of a tools/call: always a JSON object (an
// absent or null "arguments" becomes an empty one). Tools read it only
// through tekst() and liczba() of tools/arguments.h, which treat every
// number as a double.
using Arguments = nlohmann::json;

struct Plan {
  ConsoleRequest request;
  Renderer render;
};

// The agent's text for a plan's successful reply. A renderer that throws
// (its JSON library may) becomes an internal error instead of ending the
// process.
StatusOr<std::string> render(const Plan& p, std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_MCP_PLAN_H_
