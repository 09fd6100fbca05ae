// SPDX-License-Identifier: Apache-2.0
// What both tool sets (cloud in tools.cc, local in local.cc) are made of:
// catalogue entries, input schema builders and the plan builder that every
// tool ends in.
//
// A tool is a function from its arguments to a Plan (plan.h): the one request
// it needs and the renderer of its reply, or its argument error. Tool lists
// hold no client, so one list is built per catalogue for the life of the
// process and shared by every caller; the asynchronous client that runs the
// plans belongs to the mode's transport.
#ifndef TARVOK_TOOLSET_H_
#define TARVOK_TOOLSET_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/arguments.h"
#include "mcp/plan.h"
#include "mcp/protocol.h"

namespace tarvok {

// One input schema object: {"properties":…,"required":[…],"type":"object"},
// "required" only when the list is not empty.
nlohmann::json schemat(const nlohmann::json& properties, const std::vector<std::string>& required);

// One argument of an input schema, as tools/list shows it.
struct Argument {
  const char* name;
  const char* type;  // "string" or "integer"
  const char* description;
};

// A "properties" object with one {"description","type"} member per argument.
nlohmann::json properties(std::initializer_list<Argument> args);

// The compact text of a schema, shared by every list of its catalogue.
std::shared_ptr<const std::string> schemaText(const nlohmann::json& props,
                                              const std::vector<std::string>& required);

// A GET of path with query q whose reply r renders.
Plan planGET(std::string path, Query q, Renderer r);

// One trace by the trace_id argument: a GET of prefix and the escaped id.
StatusOr<Plan> tracePlan(const Arguments& a, std::string_view prefix, Renderer r);

// A decimal integer as a query value.
std::string num(int64_t v);

// The token for one request to the tracing service ("" for none), or why
// none could be made; the request then fails with that.
using TokenSource = std::function<StatusOr<std::string>()>;

// A tool set and the service it talks to, as a mode starts them.
struct Toolset {
  std::vector<toolSpec> tools;
  std::string base;   // the service's base URL
  TokenSource token;  // asked before every request
};

}  // namespace tarvok

#endif  // TARVOK_TOOLSET_H_
