// SPDX-License-Identifier: Apache-2.0
// How a console request ended, and the interface through which the
// asynchronous client reports its requests to whoever counts them (HTTP
// mode's metrics), so that the client needs to know nothing of what is
// counted.
#ifndef TARVOK_CONSOLE_CONSOLE_OUTCOME_H_
#define TARVOK_CONSOLE_CONSOLE_OUTCOME_H_

#include <chrono>

namespace tarvok {

// How a console request ended: the class of the status the console answered
// with, no reply at all, the client's time limit, the reply broken off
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

#endif  // TARVOK_CONSOLE_CONSOLE_OUTCOME_H_
