// SPDX-License-Identifier: Apache-2.0
#include "plan.h"

#include <exception>

namespace tarvok {

// An exception from the renderer stops here, and its what() text ends up in the Status message.
StatusOr<std::string> renderuj(const Plan& p, std::string_view body) {
  try {
    return p.renderuj(body);
  } catch (const std::exception& e) {
    return Status::internal(std::string("internal error: ") + e.what());
  }
}

}  // namespace tarvok
