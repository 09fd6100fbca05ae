// HTTP mode: MCP for many agents at once over streamable HTTP (POST only),
// with a health route, a rate-limited read-only demo account and a call log.
#ifndef TARVOK_HTTP_H_
#define TARVOK_HTTP_H_

#include <string_view>

namespace tarvok {

// The start of HTTP mode: announces the service on standard error and serves
// until listening fails. Returns the process exit status.
int startHTTP(std::string_view adres, std::string_view konsola);

}  // namespace tarvok

#endif  // TARVOK_HTTP_H_
