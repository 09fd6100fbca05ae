// SPDX-License-Identifier: Apache-2.0
#include "mcp/plan.h"

#include <exception>

namespace tarvok {

// Runs a plan's renderer on a reply body; an empty renderer's std::bad_function_call becomes a
// failed status too.
StatusOr<std::string> render(const Plan& p, std::string_view body) {
  try {
    return p.render(body);
  } catch (const std::exception& e) {
    return Status::internal(std::string("internal error: ") + e.what());
  }
}

}  // namespace tarvok
