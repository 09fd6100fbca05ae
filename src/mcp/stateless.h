// SPDX-License-Identifier: Apache-2.0
// Requests of the stateless protocol revision 2026-07-28, beside the
// handshake revisions that initialize negotiates.
//
// A modern request carries its protocol version and the client's capabilities
// in params._meta, so it is served with no handshake and no memory of earlier
// requests; over HTTP it also mirrors the version, the method and the tool or
// prompt name into headers that must agree with the body. This module decides
// whether a request is modern, checks what such a request must carry (the
// refusals come back as ready answers with their HTTP status), builds the
// server/discover result and adds what every modern result carries
// (resultType, the server's identity, the caching hints of lists). It also
// reads the W3C trace context that goes on with the request to the tracing
// service. The dispatcher (protocol.cc) decides what to answer; requests
// without modern metadata never reach the checks here and are answered
// exactly as before.
#ifndef TARVOK_STATELESS_H_
#define TARVOK_STATELESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/status.h"

namespace tarvok {

struct rpcRequest;
struct rpcResponse;

inline constexpr const char* kModernVersion = "2026-07-28";

// The versions a client reaches through initialize; a header naming one of
// them belongs to a handshake client.
inline constexpr std::array<std::string_view, 4> kHandshakeVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// How long a client may keep a list or the discovery result, and whether a
// shared cache may hand it to other callers. The tool list and the
// instructions follow the caller's credential (the demo account offers fewer
// tools and other instructions), so they are private; the prompt catalogue is
// the same for everyone. All of them change only with a new release, so an
// hour of freshness costs a client at most an hour of an old list after an
// upgrade.
inline constexpr int64_t kListTtlMs = 3600000;
inline constexpr const char* kToolsScope = "private";
inline constexpr const char* kPromptsScope = "public";
inline constexpr const char* kDiscoverScope = "private";

// The request headers of HTTP mode that the protocol reads. A header that was
// not sent is nullopt; the trace context is empty when absent.
struct McpHeaders {
  std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
  std::optional<std::string> method;           // Mcp-Method
  std::optional<std::string> name;             // Mcp-Name
  std::string traceparent, tracestate;
};

// The W3C trace context passed on to the tracing service; both empty when the
// request carried none that is well formed.
struct TraceContext {
  std::string traceparent, tracestate;
};

// The params' _meta object, or nullptr.
const nlohmann::json* metaOf(const nlohmann::json& params);

// Whether a request is to be served as revision 2026-07-28: its _meta names
// a protocol version or client capabilities, or (HTTP) its
// MCP-Protocol-Version header names a version that no handshake revision
// uses. params is the parsed params (discarded or null when there are none).
bool isModern(const nlohmann::json& params, const McpHeaders* http);
// The same for a request whose params are still raw text.
bool modernRequest(const rpcRequest& r, const McpHeaders* http);
// Whether an HTTP request is modern by its headers alone: its
// MCP-Protocol-Version names a version that no handshake revision uses. The
// refusals decided before the body is read go by this; every client of
// revision 2026-07-28 sends the header on every POST, and one that does not
// is refused for it once its body is read.
bool modernHeaders(const McpHeaders& http);

// A modern request's refusal: the JSON-RPC error and the HTTP status it
// goes with.
struct Refusal {
  int status = 0;
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON of the error's data member; empty for none
};

// What the checks of a modern request decide before its method is looked
// at: it is served, or refused for missing or malformed _meta keys (-32602),
// an unsupported version (-32022), or over HTTP headers missing or
// disagreeing with the body (-32020).
struct [[nodiscard]] ModernCheck {
  static ModernCheck serve() { return {}; }
  static ModernCheck refuse(Refusal r) { return {true, std::move(r)}; }

  bool refused = false;
  Refusal refusal;  // when refused
};
ModernCheck checkModern(const rpcRequest& r, const nlohmann::json& params,
                        const McpHeaders* http);

// The caller's name from a modern request's _meta clientInfo, as
// "name/version" or "name"; empty without one.
std::string modernClientInfo(const nlohmann::json& params);

// A client's name for the call log: "name/version", "name" without a
// version, "" without a name; a member that is null or no string is absent.
std::string clientLabel(const nlohmann::json* name, const nlohmann::json* version);

// The result of server/discover, as compact JSON text. Its serverInfo is
// the one for people too: a title, a description and the documentation
// address; every other result names the server and its version only.
std::string discoverResult(bool demo);

// A result object of the handshake revisions with what a modern result adds:
// resultType and the server's identity, and for a list its caching hints
// (cacheScope null: none).
std::string modernResult(std::string_view result, const char* cacheScope = nullptr);

// The trace context to pass on: from a modern request's _meta when it carries
// a well-formed traceparent, else from the HTTP headers. A tracestate goes
// only with the traceparent it came with, and only when well formed.
TraceContext traceFrom(const nlohmann::json* meta, const McpHeaders* http);

bool validTraceparent(std::string_view v);
bool validTracestate(std::string_view v);

// A header value that may be sent in the "=?base64?...?=" form, decoded;
// refused when the encoded form does not decode.
StatusOr<std::string> decodeHeaderValue(std::string_view v);

}  // namespace tarvok

#endif  // TARVOK_STATELESS_H_
