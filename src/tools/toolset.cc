// SPDX-License-Identifier: Apache-2.0
#include "tools/toolset.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace tarvok {

// Builds what catalogue entries and handlers share: properties and schemat shape an input schema,
// schemaText freezes it as shared text, and planGET and tracePlan turn a path, query and renderer
// into a Plan.
nlohmann::json schemat(const nlohmann::json& properties, const std::vector<std::string>& required) {
  nlohmann::json s = nlohmann::json::object();
  s["type"] = "object";
  s["properties"] = properties.is_null() ? nlohmann::json::object() : properties;
  if (!required.empty()) s["required"] = required;
  return s;
}

nlohmann::json properties(std::initializer_list<Argument> args) {
  nlohmann::json p = nlohmann::json::object();
  for (const Argument& a : args) {
    // Keyed by name, so a repeated argument name would keep only the last entry.
    p[a.name] = nlohmann::json{{"type", a.type}, {"description", a.description}};
  }
  return p;
}

std::shared_ptr<const std::string> schemaText(const nlohmann::json& props,
                                              const std::vector<std::string>& required) {
  return std::make_shared<const std::string>(compact(schemat(props, required)));
}

Plan planGET(std::string path, Query q, Renderer r) {
  return Plan{ConsoleRequest{"GET", std::move(path), std::move(q), std::nullopt}, std::move(r)};
}

StatusOr<Plan> tracePlan(const Arguments& a, std::string_view prefix, Renderer r) {
  std::string id = tekst(a, "trace_id", "");
  if (id.empty())
    return Status::invalidArgument("trace_id is required; get one from tarvok_traces");
  const StatusOr<std::string> checked = idForPath("trace_id", std::move(id));
  if (!checked) return checked.status();
  // The prefix is used as given and must end in a slash; /console/v1/traces/ with id 918274 gives
  // /console/v1/traces/918274.
  return planGET(std::string(prefix) + segment(*checked), {}, std::move(r));
}

std::string num(int64_t v) { return std::to_string(v); }

}  // namespace tarvok
