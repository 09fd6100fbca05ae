// SPDX-License-Identifier: Apache-2.0
// Types and constants that every module of tarvok-mcp shares.
//
// An operation that can fail returns a Status or a StatusOr of its value
// (status.h), whose message is one line written for the agent or the
// operator.
#ifndef TARVOK_COMMON_H_
#define TARVOK_COMMON_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "status.h"

namespace tarvok {

// The program version: printed by --version, in serverInfo and the HTTP start line.
inline constexpr const char* wersja = "0.15.7";

// Deployment addresses, fixed at build time (see CMakeLists.txt).
inline constexpr const char* defaultConsole = TARVOK_DEFAULT_CONSOLE_URL;
inline constexpr const char* quickstartUrl = TARVOK_QUICKSTART_URL;
inline constexpr const char* publicEndpoint = TARVOK_PUBLIC_ENDPOINT;
inline constexpr const char* docsUrl = TARVOK_DOCS_URL;

// The decoded "arguments" object of a tools/call: always a JSON object (an
// absent or null "arguments" becomes an empty one). Read it only through
// tekst() and liczba() of arguments.h, which treat every number as a double.
using Arguments = nlohmann::json;

// The wall clock in whole Unix seconds.
int64_t nowUnix();

}  // namespace tarvok

#endif  // TARVOK_COMMON_H_
