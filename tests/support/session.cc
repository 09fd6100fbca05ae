// SPDX-License-Identifier: Apache-2.0
#include "session.h"

namespace tarvok::testing {

using nlohmann::json;

// Feeds JSON-RPC request lines to the binary and turns its output into a Session. talk hands over
// the whole input in one run, while talkInTurn alternates one write with one read. Both end in
// keepAnswers, which indexes the stdout lines by integer id so that tests can look answers up
// whatever order they came in.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::string callLine(int id, std::string_view tool, const json& args) {
  const json r = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", args}}}};
  return r.dump() + "\n";
}

namespace {

void keepAnswers(Session& s) {
  for (const std::string& line : split(s.out, '\n')) {
    if (line.empty()) continue;
    // With exceptions off, a line that is not JSON gives a discarded value, which fails is_object
    // and is skipped.
    const json r = json::parse(line, nullptr, false);
    if (r.is_object() && r.contains("id") && r["id"].is_number_integer())
      s.byId[r["id"].get<int>()] = r;
  }
}

}  // namespace

Session talk(const Env& env, const std::string& input) {
  const Exit e = runBinary({}, env, input);
  Session s{e.status, e.out, e.err, {}};
  keepAnswers(s);
  return s;
}

Session talkInTurn(const Env& env, const std::string& input) {
  Session s;
  Child c({}, env);
  for (const std::string& line : split(input, '\n')) {
    if (line.empty()) continue;
    c.write(line + "\n");
    const std::optional<std::string> answer = c.readLine();
    if (!answer) break;
    s.out += *answer + "\n";
  }
  // Input is closed before wait, so a child that reads until end of input can exit.
  c.closeInput();
  s.status = c.wait();
  s.err = c.drainErr();
  keepAnswers(s);
  return s;
}

std::string resultText(const json& r) {
  if (!r.contains("result")) return "<no result: " + r.dump() + ">";
  return r["result"]["content"][0]["text"].get<std::string>();
}

bool isError(const json& r) { return r["result"].value("isError", false); }

}  // namespace tarvok::testing
