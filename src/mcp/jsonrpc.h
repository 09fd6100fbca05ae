// SPDX-License-Identifier: Apache-2.0
// JSON-RPC 2.0 messages as this server reads and writes them.
//
// A message decodes into an rpcRequest whose id and params stay raw JSON
// text, so that an id comes back exactly as it was written (1.0, -0, a number
// past a double) and params are parsed once, by the dispatcher. Decoding is
// lenient where clients differ (member names in any letter case, invalid
// UTF-8 read as U+FFFD) and strict about the shape (one object, nothing
// after it). Responses are written compactly with the one JSON writer.
// Nothing here throws.
#ifndef TARVOK_JSONRPC_H_
#define TARVOK_JSONRPC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/status.h"

namespace tarvok {

struct rpcRequest {
  std::string JSONRPC;
  std::string ID;      // raw JSON, written compactly; empty when absent
  std::string Method;
  std::string Params;  // raw JSON, written compactly; empty when absent
};

struct rpcError {
  int64_t Code = 0;
  std::string Message;
  std::string data = {};  // raw JSON of the "data" member; empty (and not written) for none
};

struct rpcResponse {
  std::string JSONRPC = "2.0";
  std::string ID;      // raw JSON; written as null when empty
  std::string Result;  // compact JSON text of the result object; empty when none
  std::optional<rpcError> Error;
  bool toolError = false;  // a tool result marked isError; never written, for the metrics
};

// Decodes one message. Member names match regardless of letter case, unknown
// members are ignored, invalid UTF-8 inside strings reads as U+FFFD. Fails
// (invalid argument, saying why) on anything that is not one JSON object, on
// trailing data, and on a non-string "jsonrpc" or "method".
StatusOr<rpcRequest> decodeRequest(std::string_view line);

// Decodes a JSON array of messages (an HTTP batch); fails when the text is
// not an array or any element fails to decode.
StatusOr<std::vector<rpcRequest>> decodeBatch(std::string_view text);

// One response as a compact JSON text, without the line feed.
std::string encodeResponse(const rpcResponse& r);

// A member of a JSON object as the request decoder matches names: exactly,
// else regardless of ASCII letter case. nullptr when absent or not an object.
const nlohmann::json* memberAnyCase(const nlohmann::json& obj, std::string_view name);

}  // namespace tarvok

#endif  // TARVOK_JSONRPC_H_
