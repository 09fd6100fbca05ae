// JSON-RPC 2.0 records, the MCP server state and its dispatcher.
//
// A request line decodes into an rpcRequest whose id and params stay raw JSON
// text; odpowiedz() answers it from the server's tool list and the fixed
// texts of prompts.h. In standard input and output mode run() reads one line
// at a time (at most 8 MiB) and send() writes every answer as one line,
// flushed at once. The HTTP endpoint reuses the records and odpowiedz().
// Nothing here throws; a line that does not decode is skipped silently.
#ifndef TARVOK_PROTOCOL_H_
#define TARVOK_PROTOCOL_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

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
};

struct rpcResponse {
  std::string JSONRPC = "2.0";
  std::string ID;      // raw JSON; written as null when empty
  std::string Result;  // compact JSON text of the result object; empty when none
  std::optional<rpcError> Error;
};

// Decodes one message. Member names match regardless of letter case, unknown
// members are ignored, invalid UTF-8 inside strings reads as U+FFFD. Fails
// (nullopt) on anything that is not one JSON object, on trailing data, and on
// a non-string "jsonrpc" or "method".
std::optional<rpcRequest> decodeRequest(std::string_view line);

// Decodes a JSON array of messages (an HTTP batch); nullopt when the text is
// not an array or any element fails to decode.
std::optional<std::vector<rpcRequest>> decodeBatch(std::string_view text);

// One response as a compact JSON text, without the line feed.
std::string encodeResponse(const rpcResponse& r);

// One tool. InputSchema is the compact JSON text of its schema object, shared
// by every tool list built from the same catalogue.
struct toolSpec {
  std::string Name;
  std::string Description;
  std::shared_ptr<const std::string> InputSchema;
  std::function<Wynik(const Argumenty&)> call;
  bool zapis = false;  // the call changes something in the tracing service
};

struct server {
  std::FILE* out = nullptr;  // standard input and output mode only
  std::mutex mu;             // held by send around encode, write and flush
  std::vector<toolSpec> tools;
  bool demo = false;

  // Serves request lines from the file descriptor until it ends, a read
  // fails or a line is longer than the 8 MiB maximum.
  void run(int fd);
  void handle(rpcRequest r);
  void send(const rpcResponse& r);

  // The answer to one request, or nullopt when none is due.
  std::optional<rpcResponse> odpowiedz(const rpcRequest& r) const;
};

// The protocol version to answer initialize with.
std::string wersjaKlienta(std::string_view params);
std::vector<std::string> nazwyNarzedzi(const std::vector<toolSpec>& tools);

// A member of a JSON object as the request decoder matches names: exactly,
// else regardless of ASCII letter case. nullptr when absent or not an object.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);

// The compact text of a JSON string holding s (for building results by hand).
std::string quoted(std::string_view s);

// Go's %q: s in double quotes with escapes for quotes, backslashes and
// non-printable characters.
std::string goQuote(std::string_view s);

}  // namespace tarvok

#endif  // TARVOK_PROTOCOL_H_
