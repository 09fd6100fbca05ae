// SPDX-License-Identifier: Apache-2.0
// tarvok-mcp: answers the help and version switches, reads which mode to run
// and its settings from the environment, and hands over to the mode's
// transport (HTTP mode reads its further settings in startHTTP).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef TARVOK_JEMALLOC
#include <jemalloc/jemalloc.h>

// Memory freed after a burst goes back to the system within about a second
// (dirty pages), at once past that (muzzy ones), rather than staying with the
// process.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

#include "reports/reply.h"
#include "base/status.h"
#include "base/build_info.h"
#include "base/environment.h"
#include "http/http.h"
#include "tools/local.h"
#include "base/log.h"
#include "stdio/line_transport.h"
#include "mcp/protocol.h"
#include "tools/tools.h"
#include "console/transfer.h"
#include "base/utf8.h"

namespace tarvok {
namespace {

void pomoc() {
  std::string text =
      std::string("tarvok-mcp ") + wersja +
      " \u2014 Model Context Protocol server for Tarvok\n"
      "\n"
      "It lets an AI coding agent ask what is slow in a PHP application, using your\n"
      "own console token, so it sees exactly the sites you see.\n"
      "\n"
      "Two modes, chosen automatically.\n"
      "\n"
      "Cloud \u2014 your sites across every server, scoped to your console token:\n"
      "  TARVOK_TOKEN   console token from Tarvok Cloud (Settings)\n"
      "  TARVOK_URL     console URL (default " +
      kDefaultConsole +
      ")\n"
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
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int start(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      pomoc();
      return 0;
    }
    if (a == "-v" || a == "--version") {
      std::printf("tarvok-mcp %s\n", wersja);
      return 0;
    }
  }

  const std::string token = environmentValue("TARVOK_TOKEN");
  const std::string secret = environmentValue("TARVOK_COLLECTOR_SECRET");
  const std::string url = environmentValue("TARVOK_URL");
  std::string mode = lowerUnicode(environmentValue("TARVOK_MODE"));
  if (mode.empty()) mode = token.empty() ? "local" : "cloud";
  const std::string httpAddr = environmentValue("TARVOK_HTTP_ADDR");
  const std::string console = url.empty() ? std::string(kDefaultConsole) : url;
  const StatusOr<ConsoleTransport> transport =
      readConsoleTransport(environmentValue("TARVOK_CONSOLE_HTTP2"),
                           environmentValue("TARVOK_CONSOLE_CA_FILE"), runningLibcurl());
  if (!transport) {
    writeStderrLine("tarvok-mcp: " + transport.message() + "\n");
    return 2;
  }
  useConsoleTransport(*transport);

  if (!httpAddr.empty()) {
#ifdef TARVOK_JEMALLOC
    // A service that goes idle after a burst frees nothing unless a thread
    // of the allocator's own returns the memory.
    bool enable = true;
    mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable);
#endif
    return startHTTP(httpAddr, console, {cloudTools(), demoTools()});
  }

  // One agent, whose answers render one at a time on this thread: the
  // buffers of a large answer are kept for the next one, whose pages then
  // need no faulting in (the limit is above the largest answer the client
  // accepts).
  keepParserBuffersUpTo(size_t{16} << 20);
  static char outBuffer[4096];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  server s;
  s.out = stdout;
  if (mode == "cloud") {
    StatusOr<Toolset> z = startCloud(console, token);
    if (!z) {
      writeStderrLine("tarvok-mcp: " + z.message() + "\n");
      return 2;
    }
    s.tools = std::move(z->tools);
    s.base = std::move(z->base);
    s.token = std::move(z->token);
  } else if (mode == "local") {
    Toolset z = startLocal(url, secret);
    s.tools = std::move(z.tools);
    s.base = std::move(z.base);
    s.token = std::move(z.token);
  } else {
    writeStderrLine("tarvok-mcp: unknown TARVOK_MODE " + quoteEscaped(mode) +
                    ", use cloud or local\n");
    return 2;
  }
  s.run(0);
  return 0;
}

}  // namespace
}  // namespace tarvok

int main(int argc, char** argv) { return tarvok::start(argc, argv); }
