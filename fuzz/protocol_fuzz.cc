// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the request-line decoder and, when they decode,
// through the plan of messages with a small tool list, and checks that every
// response is one valid JSON line and that every message is answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_check.h"
#include "mcp/jsonrpc.h"
#include "mcp/message_plan.h"
#include "mcp/protocol.h"

namespace {

const std::vector<tarvok::toolSpec>& fuzzTools() {
  static const auto* tools = [] {
    auto* list = new std::vector<tarvok::toolSpec>;
    auto schema = std::make_shared<const std::string>(R"({"properties":{},"type":"object"})");
    list->push_back({"echo", "Echoes its arguments.", schema,
                     [](const tarvok::Arguments& a) {
                       return tarvok::Plan{{}, [x = a.dump()](std::string_view) { return x; }};
                     },
                     false});
    list->push_back({"fail", "Fails.", schema,
                     [](const tarvok::Arguments&) -> tarvok::StatusOr<tarvok::Plan> {
                       return tarvok::Status::invalidArgument("no");
                     },
                     false});
    return list;
  }();
  return *tools;
}

void checkLine(const std::string& line) {
  if (line.find('\n') != std::string::npos) std::abort();
  if (!tarvok::fuzz::isOneJsonText(line)) std::abort();
}

// Runs the messages through the plan as a transport does, with a service
// that answers every request at once with an empty object, and checks every
// response.
void answerAll(std::vector<tarvok::rpcRequest> messages) {
  const tarvok::MessagePlan::Clock::time_point now{};
  tarvok::MessagePlan plan({fuzzTools(), false, std::nullopt, 1});
  for (tarvok::rpcRequest& r : messages) plan.add(std::move(r), now);
  while (const std::optional<tarvok::ConsoleWork> work = plan.next(now)) {
    const size_t i = work->index;
    if (std::optional<std::string> body = plan.consoleEnded(i, std::string("{}"), now))
      plan.rendered(i, tarvok::render(plan.toolPlan(i), *body), now);
  }
  while (const std::optional<tarvok::MessageOutcome> outcome = plan.nextFinished())
    if (outcome->response) checkLine(tarvok::encodeResponse(*outcome->response));
  if (plan.unfinished() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto r = tarvok::decodeRequest(input)) answerAll({std::move(*r)});
  if (auto batch = tarvok::decodeBatch(input)) answerAll(std::move(*batch));
  return 0;
}
