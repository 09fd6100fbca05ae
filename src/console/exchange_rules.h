// SPDX-License-Identifier: Apache-2.0
// The rules of one exchange with the tracing service that hold however the
// request travels (libcurl in transfer.h, a kept HTTP/1.1 connection in
// plain_http.h): what may be sent, how the query is written, how much of a
// reply is kept, who the program says it is, and the agent's result of the
// status the service answered with.
#ifndef TARVOK_CONSOLE_EXCHANGE_RULES_H_
#define TARVOK_CONSOLE_EXCHANGE_RULES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "console/console_outcome.h"
#include "console/console_request.h"

namespace tarvok {

// The most of a reply's body kept (8 MiB); the rest is not read.
inline constexpr size_t kMaxReplyBody = 8388608;

// Messages reach the agent as one line, whatever a library put into them:
// each line break becomes one space and trailing spaces go, nothing else
// changes. Not jednaLinia (text_format.h), which is for report cells: that
// also folds tabs and runs of spaces and trims both ends, and it would change
// the spacing of a message the service or libcurl wrote.
std::string oneLine(std::string_view s);

// The query form-encoded, its names in ascending byte order; "" for none.
std::string encodeQuery(const Query& query);

// The request's method: "GET" when it names none.
inline std::string_view methodOf(const ConsoleRequest& p) {
  return p.method.empty() ? std::string_view("GET") : std::string_view(p.method);
}

// An HTTP method must be a token; anything else could rewrite the request
// line.
bool validMethod(std::string_view m);

// A header value must not break the header block.
bool validHeaderValue(std::string_view v);

// "tarvok-mcp/<version>", sent as the User-Agent of every request.
const std::string& userAgent();

// The agent's result of a reply that came whole: its body when the service
// said yes (200, 201, 202), else a refusal with the message for the agent.
// path is the request's, for the message of a 404.
StatusOr<std::string> resultOfReply(long status, std::string body, std::string_view path);

// How a request ended, for the observer, from the agent's result w and the
// status of the reply (0 for none): a failure by its code, a refusal by its
// status's class. An answer whose body broke off is no 2xx, whatever its
// status line said.
ConsoleOutcome outcomeOf(const StatusOr<std::string>& w, long status);

}  // namespace tarvok

#endif  // TARVOK_CONSOLE_EXCHANGE_RULES_H_
