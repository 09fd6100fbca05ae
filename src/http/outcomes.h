// SPDX-License-Identifier: Apache-2.0
// The outcomes of the endpoint that HTTP mode counts, as the modules that
// meet them name them: why the endpoint turned a request away and which
// route answered. How a console request ended is the client's own
// (console/console_outcome.h).
#ifndef TARVOK_HTTP_OUTCOMES_H_
#define TARVOK_HTTP_OUTCOMES_H_

namespace tarvok {

// Why the endpoint turned a request away before answering its messages.
enum class RefusalReason { none, demo, batch, perClient, overload, rebinding };

// Which route of the MCP listener answered.
enum class Route { mcp, health };

}  // namespace tarvok

#endif  // TARVOK_HTTP_OUTCOMES_H_
