// The cloud tool set: eleven tools over the console API, shared by cloud
// mode and HTTP mode.
#ifndef TARVOK_TOOLS_H_
#define TARVOK_TOOLS_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "protocol.h"

namespace tarvok {

// One input schema object: {"properties":…,"required":[…],"type":"object"},
// "required" only when the list is not empty.
nlohmann::json schemat(const nlohmann::json& properties, const std::vector<std::string>& required);

// The site_id argument, or the message that sends the agent to tarvok_sites.
Wynik idSerwisu(const Argumenty& a);

// from and to for the last window_minutes (okno when absent, 0 or less),
// ending now.
Zapytanie zakresOkna(const Argumenty& a, int64_t okno);

// One argument of an input schema, as tools/list shows it.
struct Argument {
  const char* name;
  const char* type;  // "string" or "integer"
  const char* description;
};

// A "properties" object with one {"description","type"} member per argument.
nlohmann::json properties(std::initializer_list<Argument> args);

// The compact text of a schema, to share between tool lists.
std::shared_ptr<const std::string> schemaText(const nlohmann::json& props,
                                              const std::vector<std::string>& required);

// The eleven tools, in list order, each bound to k.
std::vector<toolSpec> zbudujNarzedzia(std::shared_ptr<const klient> k);

// The start of cloud mode. With an empty token it writes the diagnostic to
// standard error and returns nullopt; the caller ends with status 2.
std::optional<std::vector<toolSpec>> startChmury(std::string_view url, std::string_view token);

}  // namespace tarvok

#endif  // TARVOK_TOOLS_H_
