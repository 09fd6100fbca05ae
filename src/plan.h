// SPDX-License-Identifier: Apache-2.0
// The plan of one tool call: every tool of both tool sets answers with one
// request to the tracing service, so a tool is written as a function from its
// arguments to a plan: the request it needs (method, path, sorted query,
// optional body) and the renderer that turns the successful answer into the
// agent's text. A tool whose arguments cannot be used returns a failed
// StatusOr<Plan> instead; nothing is sent for it.
//
// Plans are plain values: every mode runs them on the asynchronous client.
#ifndef TARVOK_PLAN_H_
#define TARVOK_PLAN_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"

namespace tarvok {

// Query parameters: name to values, sent in ascending byte order of names.
using Query = std::map<std::string, std::vector<std::string>>;

// One request to the tracing service, relative to a client's base URL.
struct ConsoleRequest {
  std::string method = "GET";
  std::string path;  // starts with "/", escaped, without the query
  Query query;
  std::optional<std::string> body;  // sent as application/json when present
  // The caller's W3C trace context, sent on as the headers of the same
  // names so that the service's traces join the agent's; empty for none.
  // Only well-formed values get here (stateless.h).
  std::string traceparent = {}, tracestate = {};
};

// Turns a successful answer's body into the text the agent reads. Renderers
// never fail: an answer they cannot decode comes back as ladnie() shows it.
using Renderer = std::function<std::string(std::string_view body)>;

struct Plan {
  ConsoleRequest request;
  Renderer render;
};

// The agent's text for a plan's successful answer. A renderer that throws
// (its JSON library may) becomes an internal error instead of ending the
// process.
StatusOr<std::string> render(const Plan& p, std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_PLAN_H_
