// SPDX-License-Identifier: Apache-2.0
#include "plan.h"

#include <exception>

namespace tarvok {

Wynik renderuj(const Plan& p, std::string_view body) {
  try {
    return Wynik::ok(p.renderuj(body));
  } catch (const std::exception& e) {
    return Wynik::porazka(std::string("internal error: ") + e.what());
  }
}

}  // namespace tarvok
