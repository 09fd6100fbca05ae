// SPDX-License-Identifier: Apache-2.0
// The HTTP endpoint's handling of one request, without sockets: arbitrary
// Authorization values, methods and bodies (single messages and batches).
// The first byte picks the method and the token form; the rest is the body.
// Every answer must carry a status the endpoint can send, and a body that is
// one JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>

#include "net/asio_io.h"

#include "console/client_async.h"
#include "http/http_endpoint.h"
#include "json_check.h"
#include "tools/tools.h"

namespace {

const tarvok::uslugaHTTP& service() {
  static const tarvok::uslugaHTTP u{{tarvok::cloudTools(), tarvok::demoTools()}, "demo-token",
                                    tarvok::nowyLicznik(1 << 30)};
  return u;
}

void check(const tarvok::HttpAnswer& o) {
  if (o.status < 200 || o.status > 599) std::abort();
  if (!o.body.empty() && !tarvok::fuzz::isOneJsonText(o.body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const methods[] = {"POST", "GET", "OPTIONS", "PUT", "post"};
  static const char* const auths[] = {"", "Bearer user", "bearer  x ", "Basic abc", "Bearer"};
  tarvok::HttpRequest z;
  z.method = methods[data[0] % 5];
  z.authorization = auths[(data[0] / 5) % 5];
  z.accept = data[0] & 0x80 ? "text/event-stream" : "application/json";
  z.path = "/mcp";
  z.address = "203.0.113.7";
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  tarvok::Access d;
  static boost::asio::io_context ioc(1);
  // Tool calls go to a console that is not there, so they fail fast.
  static tarvok::AsyncClient console(ioc, "http://127.0.0.1:1");
  const tarvok::HeaderStep step = service().afterHeaders(
      z, d, ioc, [](tarvok::HeaderStep) { std::abort(); });
  if (step.next == tarvok::HeaderStep::Next::answer) {
    check(step.answer);
    return 0;
  }
  // The in-process count decides at once.
  if (step.next != tarvok::HeaderStep::Next::readBody) std::abort();
  std::optional<tarvok::HttpAnswer> answer;
  auto o = service().dispatchBody(z, d, tarvok::StatusOr<std::string>(std::string(body)),
                                  {ioc, console, nullptr},
                                  [&](tarvok::HttpAnswer a) { answer = std::move(a); });
  ioc.restart();
  ioc.run();  // tool calls fail fast against a port where nothing listens
  if (!answer) std::abort();
  check(*answer);
  return 0;
}
