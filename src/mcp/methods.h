// SPDX-License-Identifier: Apache-2.0
// The MCP methods the dispatcher knows and the JSON-RPC error codes a message
// is answered with: one list, read by the dispatcher (protocol.h) to choose
// what a message gets, by the plan (message_plan.h), the revision checks
// (stateless.h) and the HTTP endpoint's refusals (http_endpoint.h) for their
// codes, and by the metrics (metrics.h), which make a series for each method
// and code at start. A method or code added here is counted from then on;
// one used elsewhere would be counted only once seen.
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

// JSON-RPC's codes for an HTTP request refused whole: a body that is empty
// or not JSON; a request this server does not take (another HTTP method, a
// body that could not be read, a batch too large or of revision 2026-07-28).
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
// A method that is not served, or a tool that is not in the list before
// revision 2026-07-28.
inline constexpr int64_t kMethodNotFound = -32601;
// Params that cannot be read, an unknown prompt, and from revision
// 2026-07-28 an unknown tool or malformed _meta.
inline constexpr int64_t kInvalidParams = -32602;
// Revision 2026-07-28: HTTP headers missing or disagreeing with the body,
// and a protocol version this server does not speak (stateless.h).
inline constexpr int64_t kHeaderMismatch = -32020;
inline constexpr int64_t kUnsupportedVersion = -32022;

// The refusals that are this server's own, not JSON-RPC's or MCP's. Each has
// two codes. The handshake revisions get the one they have always got, from
// the range JSON-RPC leaves to servers (-32099 to -32000). Revision
// 2026-07-28 keeps that range for MCP and its legacy, so a request of that
// revision gets a code outside all that JSON-RPC reserves (-32768 to
// -32000); its last digits are the other's, so both read the same in a log.
struct OwnCode {
  int64_t handshake;
  int64_t modern;
  constexpr int64_t of(bool isModern) const { return isModern ? modern : handshake; }
};
// No usable bearer token, and no demo account to fall back to (401).
inline constexpr OwnCode kTokenRequired{-32001, -31001};
// The demo account's per-minute limit (429).
inline constexpr OwnCode kDemoLimit{-32002, -31002};
// Too many requests in flight for one caller (429).
inline constexpr OwnCode kCallerBusy{-32003, -31003};
// Too many requests in flight in the process, or no room for a large
// answer (503).
inline constexpr OwnCode kServerBusy{-32004, -31004};
// A message not answered before its request's time ran out (message_plan.h).
inline constexpr OwnCode kTimeUp{-32005, -31005};
// A Host or Origin that is not loopback on a loopback listener (403).
inline constexpr OwnCode kRebinding{-32006, -31006};

// Every code a message is answered with, for the metrics; the other codes
// answer a whole HTTP request, which the metrics count by status.
inline constexpr std::array<int64_t, 6> kResponseCodes = {
    kMethodNotFound, kInvalidParams,  kTimeUp.handshake,
    kTimeUp.modern,  kHeaderMismatch, kUnsupportedVersion};

}  // namespace tarvok

#endif  // TARVOK_METHODS_H_
