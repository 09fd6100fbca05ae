// SPDX-License-Identifier: Apache-2.0
// The server instructions sent with initialize and the fixed catalogue of four
// prompts served by prompts/list and prompts/get.
#ifndef TARVOK_PROMPTS_H_
#define TARVOK_PROMPTS_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvok {

// The base text followed by the demo ending (demo) or the token ending.
std::string instrukcje(bool demo);

// The result of prompts/list, as compact JSON text.
std::string promptList();

// The result of prompts/get for a prompt name, as compact JSON text, or the
// message for a name that is not in the catalogue.
StatusOr<std::string> getPromptText(std::string_view name);

}  // namespace tarvok

#endif  // TARVOK_PROMPTS_H_
