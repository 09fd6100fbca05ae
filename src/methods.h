// SPDX-License-Identifier: Apache-2.0
// The MCP methods the dispatcher knows and the JSON-RPC error codes a message
// is answered with: one list, read by the dispatcher (protocol.h) to choose
// what a message gets, by the plan (message_plan.h) and the revision checks
// (stateless.h) for their codes, and by the metrics (metrics.h), which make a
// series for each method and code at start. A method or code added here is
// counted from then on; one used elsewhere would be counted only once seen.
#ifndef TARVOK_METHODS_H_
#define TARVOK_METHODS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvok {

// The methods, in the order of kMethodNames; unknown is every other name.
enum class Method {
  initialize,
  ping,
  toolsList,
  toolsCall,
  promptsList,
  promptsGet,
  notificationsInitialized,
  notificationsCancelled,
  serverDiscover,
  unknown,
};

inline constexpr std::array<std::string_view, 10> kMethodNames = {
    "initialize",   "ping",        "tools/list",
    "tools/call",   "prompts/list", "prompts/get",
    "notifications/initialized", "notifications/cancelled", "server/discover", "unknown"};

// The method a message names; unknown for any name not in the list (exact
// bytes: a method's letter case matters).
constexpr Method methodOf(std::string_view name) {
  for (size_t i = 0; i + 1 < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  return Method::unknown;
}

constexpr std::string_view methodName(Method m) { return kMethodNames[static_cast<size_t>(m)]; }

// A method that is not served, or a tool that is not in the list before
// revision 2026-07-28.
inline constexpr int64_t kMethodNotFound = -32601;
// Params that cannot be read, an unknown prompt, and from revision
// 2026-07-28 an unknown tool or malformed _meta.
inline constexpr int64_t kInvalidParams = -32602;
// A message not answered before its request's time ran out (message_plan.h).
inline constexpr int64_t kTimeUpCode = -32005;
// Revision 2026-07-28: HTTP headers missing or disagreeing with the body,
// and a protocol version this server does not speak (stateless.h).
inline constexpr int64_t kHeaderMismatch = -32020;
inline constexpr int64_t kUnsupportedVersion = -32022;

// Every code a message is answered with, for the metrics.
inline constexpr std::array<int64_t, 5> kAnswerCodes = {
    kMethodNotFound, kInvalidParams, kTimeUpCode, kHeaderMismatch, kUnsupportedVersion};

}  // namespace tarvok

#endif  // TARVOK_METHODS_H_
