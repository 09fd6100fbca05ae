// SPDX-License-Identifier: Apache-2.0
// One stdio session with the real binary: request lines in, answers by id
// out. Shared by the end-to-end tests of the tool sets.
#ifndef TARVOK_TEST_SESSION_H_
#define TARVOK_TEST_SESSION_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace tarvok::testing {

std::vector<std::string> split(const std::string& s, char sep);

// A tools/call request line, ending in "\n".
std::string callLine(int id, std::string_view tool, const nlohmann::json& args);

struct Session {
  int status = -1;
  std::string out;
  std::string err;
  std::map<int, nlohmann::json> byId;  // answers with an integer id
};

// Runs the binary once with env, feeds it input and collects the answers.
// The lines are written at once, so their tool calls run side by side.
Session talk(const Env& env, const std::string& input);

// The same, writing each request line only after the answer to the one
// before it has come, as an agent that waits does: the service gets the
// requests in the order of the lines. Every line must be a request with an id.
Session talkInTurn(const Env& env, const std::string& input);

// The text of a tool result, or a marker when the answer has no result.
std::string resultText(const nlohmann::json& r);
bool isError(const nlohmann::json& r);

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_SESSION_H_
