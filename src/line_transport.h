// SPDX-License-Identifier: Apache-2.0
// The transport of standard input and output: one JSON-RPC message a line.
//
// run() reads one line at a time (at most 8 MiB) and answers it before the
// next is read: each line's message goes through the plan (message_plan.h),
// and a tool call's request is made on the blocking client there and then.
// send() writes every answer as one line, flushed at once. A line that does
// not decode is skipped silently. Everything runs on the thread that called
// run(), so nothing here takes a lock.
#ifndef TARVOK_LINE_TRANSPORT_H_
#define TARVOK_LINE_TRANSPORT_H_

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "jsonrpc.h"
#include "plan.h"
#include "protocol.h"

namespace tarvok {

struct server {
  server();
  ~server();

  std::FILE* out = nullptr;  // where answers go; none: they are dropped
  std::vector<toolSpec> tools;
  std::shared_ptr<const SyncConsole> console;  // runs the tools' plans
  bool demo = false;

  // Serves request lines from the file descriptor until it ends, a read
  // fails or a line is longer than the 8 MiB maximum.
  void run(int fd);
  void handle(rpcRequest r);
  void send(const rpcResponse& r);

  // The answer to one request, or nullopt when none is due; a tool call
  // waits for the service.
  std::optional<rpcResponse> odpowiedz(rpcRequest r);
};

}  // namespace tarvok

#endif  // TARVOK_LINE_TRANSPORT_H_
