// SPDX-License-Identifier: Apache-2.0
// The outcomes HTTP mode counts, as the modules that meet them name them:
// why the endpoint turned a request away, which route answered, how a
// console request ended; and the interface through which the asynchronous
// client reports its requests to whoever counts them (the metrics), so that
// neither the client nor the endpoint needs to know what is counted.
#ifndef TARVOK_OUTCOMES_H_
#define TARVOK_OUTCOMES_H_

#include <chrono>

namespace tarvok {

// Why the endpoint turned a request away before answering its messages.
enum class RefusalReason { none, demo, batch, perClient, overload, rebinding };

// Which route of the MCP listener answered.
enum class Route { mcp, health };

// How a console request ended: the class of the status the console answered
// with, no answer at all, the client's time limit, the answer broken off
// after its headers (a connection or an HTTP/2 stream reset mid-body), or
// cancelled by us (the caller left or the request's time ran out).
enum class ConsoleOutcome {
  s1xx, s2xx, s3xx, s4xx, s5xx, unreachable, elapsed, cancelled, reset
};

class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;

  // A console request started (+1) or left the client (-1), however it ended.
  virtual void consoleInFlight(int change) = 0;

  // A console request ended; onWire is its time on the wire (none when
  // cancelled).
  virtual void consoleEnded(ConsoleOutcome outcome, std::chrono::microseconds onWire) = 0;
};

}  // namespace tarvok

#endif  // TARVOK_OUTCOMES_H_
