// SPDX-License-Identifier: Apache-2.0
// The transport of standard input and output: one JSON-RPC message a line.
//
// run() is the driver of the messages' plan (message_plan.h) for one peer on
// an io_context of its own: lines are read as they come, while earlier tool
// calls wait for the console, up to kMaxStdioInFlight messages in flight;
// past it reading pauses until a response leaves (only a notifications/cancelled
// is still taken). Responses leave in the order of the requests, so a fast call
// behind a slow one waits for it, but their console requests overlap. A
// notifications/cancelled naming a message still in flight stops it: its
// console request is cancelled and nothing is answered for it. Tool calls go
// to the asynchronous client (client_async.h) for base, each request with a
// token asked from the token source then. At the end of the input, a failed
// read or a line longer than the 8 MiB maximum, every message read is
// answered and run() returns. send() writes every response as one line,
// flushed at once. A line that does not decode is skipped silently.
// Everything runs on the thread that called run(), so nothing here takes a
// lock.
#ifndef TARVOK_LINE_TRANSPORT_H_
#define TARVOK_LINE_TRANSPORT_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/plan.h"
#include "mcp/protocol.h"
#include "tools/toolset.h"

namespace tarvok {

// Messages of one peer in flight at most: read and neither answered nor
// cancelled.
inline constexpr size_t kMaxStdioInFlight = 16;

struct server {
  std::FILE* out = nullptr;  // where responses go; none: they are dropped
  std::vector<toolSpec> tools;
  std::string base;   // the tracing service the tools' requests go to
  TokenSource token;  // asked before every request; empty: no token; a failure fails the call
  bool demo = false;

  // Serves request lines from the file descriptor until it ends, a read
  // fails or a line is longer than the 8 MiB maximum, then answers what was
  // read and returns.
  void run(int fd);
  void send(const rpcResponse& r);
};

}  // namespace tarvok

#endif  // TARVOK_LINE_TRANSPORT_H_
