// SPDX-License-Identifier: Apache-2.0
// One request to the tracing service as every console client takes it: a
// plain value, made by a tool's plan and sent by the client; and the one
// percent-encoder that writes its path segments and its query.
#ifndef TARVOK_CONSOLE_CONSOLE_REQUEST_H_
#define TARVOK_CONSOLE_CONSOLE_REQUEST_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Appends s to out percent-encoded: ASCII letters, digits and the bytes of
// keep stay as they are; a space becomes "+" when spaceAs says so (a
// form-encoded query); every other byte becomes %XX in upper-case hex.
enum class SpaceAs { percent, plus };
void appendPercentEncoded(std::string& out, std::string_view s, std::string_view keep,
                          SpaceAs spaceAs = SpaceAs::percent);

}  // namespace tarvok

#endif  // TARVOK_CONSOLE_CONSOLE_REQUEST_H_
