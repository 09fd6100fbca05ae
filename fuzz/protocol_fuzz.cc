// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the request-line decoder and, when they decode,
// to the dispatcher with a small tool list, and checks that every answer is
// one valid JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "console/console.h"
#include "json_check.h"
#include "mcp/jsonrpc.h"
#include "stdio/line_transport.h"

namespace {

// A service that answers every request with an empty object, posted to the
// server's loop as a console does.
class SilentConsole : public tarvok::Console {
 public:
  explicit SilentConsole(boost::asio::io_context& ioc) : ioc_(ioc) {}
  uint64_t send(const tarvok::ConsoleRequest&, const std::string&, Done done) override {
    boost::asio::post(ioc_, [done = std::move(done)] { done(std::string("{}")); });
    return ++last_;
  }
  void cancel(uint64_t) override {}

 private:
  boost::asio::io_context& ioc_;
  uint64_t last_ = 0;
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
    return srv;
  }();
  return *s;
}

SilentConsole& fuzzConsole() {
  static SilentConsole* c = new SilentConsole(fuzzServer().loop());
  return *c;
}

void checkLine(const std::string& line) {
  if (line.find('\n') != std::string::npos) std::abort();
  if (!tarvok::fuzz::isOneJsonText(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto r = tarvok::decodeRequest(input)) {
    if (auto resp = fuzzServer().odpowiedz(*r, fuzzConsole())) checkLine(tarvok::encodeResponse(*resp));
  }
  if (auto batch = tarvok::decodeBatch(input)) {
    for (const auto& r : *batch)
      if (auto resp = fuzzServer().odpowiedz(r, fuzzConsole())) checkLine(tarvok::encodeResponse(*resp));
  }
  return 0;
}
