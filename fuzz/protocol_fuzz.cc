// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the request-line decoder and, when they decode,
// to the dispatcher with a small tool list, and checks that every answer is
// one valid JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_check.h"
#include "jsonrpc.h"
#include "line_transport.h"

namespace {

// A service that answers every request at once with an empty object.
class SilentConsole : public tarvok::SyncConsole {
 public:
  tarvok::StatusOr<std::string> zapytaj(const tarvok::ConsoleRequest&) const override {
    return std::string("{}");
  }
};

tarvok::server& fuzzServer() {
  static tarvok::server* s = [] {
    auto* srv = new tarvok::server;
    auto schema = std::make_shared<const std::string>(R"({"properties":{},"type":"object"})");
    srv->tools.push_back({"echo", "Echoes its arguments.", schema,
                          [](const tarvok::Arguments& a) {
                            return tarvok::Plan{{}, [x = a.dump()](std::string_view) { return x; }};
                          },
                          false});
    srv->tools.push_back({"fail", "Fails.", schema,
                          [](const tarvok::Arguments&) -> tarvok::StatusOr<tarvok::Plan> {
                            return tarvok::Status::invalidArgument("no");
                          },
                          false});
    srv->console = std::make_shared<SilentConsole>();
    return srv;
  }();
  return *s;
}

void checkLine(const std::string& line) {
  if (line.find('\n') != std::string::npos) std::abort();
  if (!tarvok::fuzz::isOneJsonText(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto r = tarvok::decodeRequest(input)) {
    if (auto resp = fuzzServer().odpowiedz(*r)) checkLine(tarvok::encodeResponse(*resp));
  }
  if (auto batch = tarvok::decodeBatch(input)) {
    for (const auto& r : *batch)
      if (auto resp = fuzzServer().odpowiedz(r)) checkLine(tarvok::encodeResponse(*resp));
  }
  return 0;
}
