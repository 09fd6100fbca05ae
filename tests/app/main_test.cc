// SPDX-License-Identifier: Apache-2.0
// The real binary over its standard streams: switches, modes, the line
// transport and ids.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace tarvok {
namespace {

using testing::Env;
using testing::runBinary;

// Runs the built binary as a separate process and compares its exit status, standard output and
// standard error with exact texts. Most cases go through runBinary, which takes arguments,
// environment and the whole input at once; the signal case uses Child, because it has to act while
// the process is still running. No case sends tools/call, so none relies on an answer from the
// address in kLocal.
const Env kLocal = {{"TARVOK_MODE", "local"}, {"TARVOK_URL", "http://127.0.0.1:9"}};

// Compared byte for byte with the output of -h, so any change of wording or spacing has to be made
// here too. The version stands both here and in FirstMatchingWordDecides.
std::string helpText() {
  return "tarvok-mcp 0.15.7 \u2014 Model Context Protocol server for Tarvok\n"
         "\n"
         "It lets an AI coding agent ask what is slow in a PHP application, using your\n"
         "own console token, so it sees exactly the sites you see.\n"
         "\n"
         "Two modes, chosen automatically.\n"
         "\n"
         "Cloud \u2014 your sites across every server, scoped to your console token:\n"
         "  TARVOK_TOKEN   console token from Tarvok Cloud (Settings)\n"
         "  TARVOK_URL     console URL (default " TARVOK_DEFAULT_CONSOLE_URL ")\n"
         "\n"
         "Local \u2014 the collector on this machine, no account needed:\n"
         "  TARVOK_URL                 collector URL (default http://127.0.0.1:9191)\n"
         "  TARVOK_COLLECTOR_SECRET    the [auth] secret from /etc/tarvok/collector.toml,\n"
         "                             only if the collector has one\n"
         "\n"
         "TARVOK_MODE=cloud|local overrides the choice.\n"
         "\n"
         "With Claude Code:\n"
         "  claude mcp add tarvok --env TARVOK_TOKEN=<console token> -- tarvok-mcp\n"
         "  claude mcp add tarvok-local -- tarvok-mcp\n"
         "\n"
         "The server speaks JSON-RPC over stdin and stdout; run it from an agent, not by\n"
         "hand. Everything is read-only except tarvok_profile_url.\n";
}

// Words are taken from left to right and the first known switch wins: "-v -h" prints the version,
// "-h -v" the help, and "whatever" is passed over to reach --version.
TEST(Switches, FirstMatchingWordDecides) {
  const std::string version = "tarvok-mcp 0.15.7\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-v"}, version},
      {{"--version"}, version},
      {{"-h"}, helpText()},
      {{"--help"}, helpText()},
      {{"-v", "-h"}, version},
      {{"-h", "-v"}, helpText()},
      {{"whatever", "--version"}, version},
  };
  for (const auto& c : cases) {
    // A broken environment must not matter to the switches.
    auto r = runBinary(c.args, {{"TARVOK_MODE", "nonsense"}}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
}

// Switches match whole and by exact case, so "-hv" is not read as -h plus -v. The answered ping
// proves that the server started instead of printing a text.
TEST(Switches, UnknownWordsStartTheServer) {
  for (const std::string word : {"-V", "-help", "version", "--Version", "-hv"}) {
    auto r = runBinary({word}, kLocal, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n") << word;
  }
}

// The tool names a mode lists tell which mode started.
std::string firstToolDescription(const Env& env) {
  auto r = runBinary({}, env, R"({"id":1,"method":"tools/list"})" "\n");
  // The searched marker is 15 characters long, so at + 15 is the first character of the
  // description. The 20 characters taken from there are enough to tell the modes apart.
  const auto at = r.out.find("\"description\":\"");
  // On failure the status and error output are returned in place of a description, so the failed
  // comparison shows the cause.
  return r.status == 0 && at != std::string::npos ? r.out.substr(at + 15, 20)
                                                  : "status " + std::to_string(r.status) + r.err;
}

// A token selects cloud and its absence local, unless TARVOK_MODE says otherwise; that setting is
// accepted in any case and with blanks around it.
TEST(Modes, ChosenFromTheEnvironment) {
  const std::string cloud = "List the PHP sites t";
  const std::string local = "List the domains thi";
  EXPECT_EQ(firstToolDescription({{"TARVOK_TOKEN", "t"}}), cloud);
  EXPECT_EQ(firstToolDescription({}), local);
  // A token made only of blanks counts as no token.
  EXPECT_EQ(firstToolDescription({{"TARVOK_TOKEN", "  "}}), local);
  EXPECT_EQ(firstToolDescription({{"TARVOK_TOKEN", "t"}, {"TARVOK_MODE", " Cloud "}}), cloud);
  EXPECT_EQ(firstToolDescription({{"TARVOK_MODE", "LOCAL"}}), local);
  // An explicit mode outranks the token.
  EXPECT_EQ(firstToolDescription({{"TARVOK_TOKEN", "t"}, {"TARVOK_MODE", "local"}}), local);
}

TEST(Modes, ConfigurationErrorsEndWithStatusTwo) {
  // The message quotes the value after trimming and lowercasing, so " Remote\t" is reported as
  // "remote".
  auto unknown = runBinary({}, {{"TARVOK_MODE", " Remote\t"}}, "");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "tarvok-mcp: unknown TARVOK_MODE \"remote\", use cloud or local\n");

  // A quote inside the value is escaped, which keeps the end of the quoted value recognisable.
  auto quoted = runBinary({}, {{"TARVOK_MODE", "a\"b"}}, "");
  EXPECT_EQ(quoted.err, "tarvok-mcp: unknown TARVOK_MODE \"a\\\"b\", use cloud or local\n");

  // Cloud mode asked for by name does not fall back to local when the token is blank; it is an
  // error.
  auto noToken = runBinary({}, {{"TARVOK_MODE", "cloud"}, {"TARVOK_TOKEN", "   "}}, "");
  EXPECT_EQ(noToken.status, 2);
  EXPECT_EQ(noToken.out, "");
  EXPECT_EQ(noToken.err, "tarvok-mcp: cloud mode needs TARVOK_TOKEN (console token from Settings).\n");

  // In every mode, before anything starts.
  for (const char* addr : {"", "127.0.0.1:9"}) {
    auto http2 = runBinary({}, {{"TARVOK_HTTP_ADDR", addr}, {"TARVOK_CONSOLE_HTTP2", "yes"}}, "");
    EXPECT_EQ(http2.status, 2);
    EXPECT_EQ(http2.err,
              "tarvok-mcp: TARVOK_CONSOLE_HTTP2 must be auto, prior-knowledge or off, not \"yes\"\n");
  }
}

TEST(Transport, EmptyInputEndsAtOnce) {
  auto r = runBinary({}, kLocal, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Transport, SignalsKeepTheirDefaultAction) {
  // Only HTTP mode drains on a signal; here it ends the process as before.
  for (int signal : {SIGTERM, SIGINT}) {
    testing::Child c({}, kLocal);
    c.write("{\"id\":1,\"method\":\"ping\"}\n");
    // Reading the reply first makes sure the process is up and serving, so the signal can't hit it
    // during startup.
    ASSERT_EQ(c.readLine().value_or(""), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    ASSERT_EQ(::kill(c.pid(), signal), 0);
    // A death by signal is reported as 128 plus its number: 143 for SIGTERM, 130 for SIGINT.
    EXPECT_EQ(c.wait(), 128 + signal);
  }
}

// Sixteen lines go in and eight replies come out. Blank lines, an object without a method, an
// array and broken JSON get no reply, and neither do notifications, even one with an id. Without
// an id, ping is answered with a null id while an unknown method stays silent.
TEST(Transport, AnswersLineByLineInOrder) {
  const std::string input =
      "\n"
      "   \n"
      "{}\n"
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "[{\"id\":2,\"method\":\"ping\"}]\n"
      "not json\n"
      "{\"id\":\"7\",\"method\":\"ping\"}\n"
      "{\"id\":1.0,\"method\":\"ping\"}\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "{\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"notifications/initialized\"}\n"
      "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"
      "{\"id\":4,\"method\":\"nope\"}\n"
      "{\"method\":\"nope\"}\n"
      "{\"id\":123456789012345678901234567890,\"method\":\"ping\"}\n"
      "{\"id\":5,\"method\":\"ping\"}";  // the last line has no line feed
  auto r = runBinary({}, kLocal, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Ids come back as they were written: "7" stays a string, 1.0 keeps its fraction, and the
  // 30-digit number loses no digits.
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"method not found: nope; "
            "supported: initialize, tools/list, tools/call, prompts/list, prompts/get, ping\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":123456789012345678901234567890,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n");
}

// A request line padded with blanks inside the object to exactly n bytes.
std::string pingOfLength(size_t n, int id) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"";
  // The 1 subtracted is for the closing brace. With id 1 the head is 23 bytes, so n = 30 gives 6
  // blanks. n must be greater than the head's length, or the unsigned subtraction wraps.
  return head + std::string(n - head.size() - 1, ' ') + "}";
}

TEST(Transport, LinesUpToTheMaximumAreServed) {
  // 8388607 bytes, not counting the line feed; with it the line fills 8 MiB exactly.
  const size_t max = 8 * 1024 * 1024 - 1;
  const std::string ok = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  // The short second ping shows that reading goes on at the right place after a line of full
  // length.
  auto fits =
      runBinary({}, kLocal, pingOfLength(max, 1) + "\n" + "{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.out, ok + "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");

  // One byte more ends the run after the earlier lines were answered.
  auto tooLong = runBinary({}, kLocal,
                           "{\"id\":1,\"method\":\"ping\"}\n" + pingOfLength(max + 1, 2) + "\n" +
                               "{\"id\":3,\"method\":\"ping\"}\n");
  // The overlong line ends the run like the end of input: status 0, no message, and id 3 is never
  // answered.
  EXPECT_EQ(tooLong.status, 0);
  EXPECT_EQ(tooLong.out, ok);
  EXPECT_EQ(tooLong.err, "");
}

TEST(Transport, InvalidUtf8IsAnsweredAsValidJson) {
  // Each of the two invalid bytes becomes its own U+FFFD, written EF BF BD in UTF-8.
  auto r = runBinary({}, kLocal, "{\"id\":\"a\xff\xfe\",\"method\":\"ping\"}\n");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"result\":{}}\n");
}

}  // namespace
}  // namespace tarvok
